#pragma once

#include <chrono>
#include <string>

namespace Data
{
class IDataSource;
}

// "2 days, 3 hours, 1 minute": whole days, hours and minutes, each unit plural
// unless its number is exactly 1. A negative span (a boot time ahead of the
// clock) counts as none.
std::string FormatUptime(std::chrono::system_clock::duration elapsed);

// The time since boot as FormatUptime writes it; "-" when the boot time is
// unknown; "" without a running data source. The daemon's no-argument form
// passes its process-wide data source.
std::string GetUptimeText(Data::IDataSource* dataSource);
