#pragma once

// The value wrappers of the reporting messages and the arithmetic every
// module shares: rounding halves away from zero and the min/max/average folds.

#include "protobuf/reporting/BaseReportDataTypes.pb.h"

#include <cstdint>
#include <string>

namespace Data
{
namespace Report = ::ZN::Monitor::Types::Reporting::Data;

// Texts of the system (interface, user and package names) need not be UTF-8,
// but a proto3 string must be, or the stored data no longer parses: every text
// enters a message through Util::ToValidUtf8, as here.
Report::StringValue MakeStringValue(const std::string& value);
Report::LongValue MakeLongValue(std::int64_t value);
Report::BoolValue MakeBoolValue(bool value);
Report::MinMaxAverageIntValue MakeMinMaxAverageIntValue(std::int32_t value);
// The value as a 32-bit float in all three fields.
Report::MinMaxAverageFloatValue MakeMinMaxAverageFloatValue(std::uint64_t value);

// Nearest integer, halves away from zero; clamped to the int32 range, and 0
// for a value that is not a number.
std::int32_t RoundToInt32(double value);

// min and max follow the value; the average is (average + value) / 2 with the
// fraction dropped, so each step halves the weight of all earlier samples.
void FoldSample(Report::MinMaxAverageIntValue& into, std::int32_t value);
// The same in single precision: average = (value + average) * 0.5.
void FoldSample(Report::MinMaxAverageFloatValue& into, float value);
} // namespace Data
