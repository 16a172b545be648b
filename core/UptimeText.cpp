#include "core/UptimeText.h"

#include "data/IDataSource.h"
#include "data/IOsCollector.h"

#include <algorithm>

namespace
{
std::string Count(long long number, const char* unit)
{
    return std::to_string(number) + " " + unit + (number == 1 ? "" : "s");
}
} // namespace

std::string FormatUptime(std::chrono::system_clock::duration elapsed)
{
    using namespace std::chrono;
    const long long seconds = std::max<long long>(duration_cast<std::chrono::seconds>(elapsed).count(), 0);
    return Count(seconds / 86400, "day") + ", " + Count(seconds % 86400 / 3600, "hour") + ", " +
           Count(seconds % 3600 / 60, "minute");
}

std::string GetUptimeText(Data::IDataSource* dataSource)
{
    if (!dataSource || !dataSource->IsRunning())
        return "";
    auto& os = dataSource->GetOsCollector();
    auto bootTime = os ? os->GetBootTime() : std::nullopt;
    if (!bootTime)
        return "-";
    return FormatUptime(std::chrono::system_clock::now() - *bootTime);
}
