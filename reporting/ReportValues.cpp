#include "reporting/ReportValues.h"

#include "util/TextSanitizer.h"

#include <cmath>
#include <limits>

namespace Data
{
Report::StringValue MakeStringValue(const std::string& value)
{
    Report::StringValue result;
    result.set_value(Util::ToValidUtf8(value));
    return result;
}

Report::LongValue MakeLongValue(std::int64_t value)
{
    Report::LongValue result;
    result.set_value(value);
    return result;
}

Report::BoolValue MakeBoolValue(bool value)
{
    Report::BoolValue result;
    result.set_value(value);
    return result;
}

Report::MinMaxAverageIntValue MakeMinMaxAverageIntValue(std::int32_t value)
{
    Report::MinMaxAverageIntValue result;
    result.set_min(value);
    result.set_max(value);
    result.set_average(value);
    return result;
}

Report::MinMaxAverageFloatValue MakeMinMaxAverageFloatValue(std::uint64_t value)
{
    const auto single = static_cast<float>(value);
    Report::MinMaxAverageFloatValue result;
    result.set_min(single);
    result.set_max(single);
    result.set_average(single);
    return result;
}

std::int32_t RoundToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    const double rounded = std::round(value);
    if (rounded <= low)
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= high)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

void FoldSample(Report::MinMaxAverageIntValue& into, std::int32_t value)
{
    if (value < into.min())
        into.set_min(value);
    if (value > into.max())
        into.set_max(value);
    // Stored values come from a file: the sum must not overflow.
    const std::int64_t sum = static_cast<std::int64_t>(into.average()) + value;
    into.set_average(static_cast<std::int32_t>(sum / 2));
}

void FoldSample(Report::MinMaxAverageFloatValue& into, float value)
{
    if (value < into.min())
        into.set_min(value);
    if (value > into.max())
        into.set_max(value);
    into.set_average((value + into.average()) * 0.5f);
}
} // namespace Data
