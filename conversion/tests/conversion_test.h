// What the converter's tests share beyond the stream-building kit: changing
// part of a converter's state, printing a state in a failure message, and
// naming the cases of a parameterised test.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "stride_converter.h"
#include "stride_record.h"
#include "transport_stream.h"

namespace zembrel {

// How gtest shows a state that differs from the one expected.
inline void PrintTo(const ConversionState& s, std::ostream* os) {
    *os << "{cycle " << s.dwCycleCount << ", offset " << s.dwCycleOffset << ", second " << s.dwSecondCount
        << ", packets " << s.dwPacketCount << ", packets at PCR " << s.dwPacketCountAtPcr << ", pace "
        << s.dTicksPerPacket << ", last PCR " << s.llLastPcr << " at " << s.llLastPcrPosition << ", PMT PID "
        << s.wPmtPid << ", PCR PID " << s.wPcrPid << ", program " << s.wProgramNumber << "}";
}

namespace test {

using namespace zembrel::testkit;

// Changes the fields that edit sets and leaves the rest of the state as it is.
template <class TEdit>
void EditState(CStrideConverter& converter, TEdit edit) {
    ConversionState state = converter.GetConversionState();
    edit(state);
    converter.SetConversionState(state);
}

// Names each case of a parameterised test after the `name` of its row.
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& row) const {
        return row.param.name;
    }
};

}  // namespace test
}  // namespace zembrel
