#pragma once

namespace Data
{
// The kinds of reporting module; 6 is not used.
enum class ReportingModuleType
{
    Core = 0,
    Drive = 1,
    Network = 2,
    Ip = 3,
    Assets = 4,
    Applications = 5,
    UserAccount = 7,
};
} // namespace Data
