// The class identifier of the TS Zembrel filter; it lives in the header
// that hosts include, with the status interface.
#pragma once

#include "zembrel_status.h"
