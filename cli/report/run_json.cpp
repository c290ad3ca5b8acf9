// The JSON writer of a run's report: the fields of inspect --json's
// "convert" object, from the report alone.
#include "report/run_report.h"

namespace zembrel::cli {

void WouldJson(JsonWriter& json, const RunReport& report) { json.Fields(report.json); }

}  // namespace zembrel::cli
