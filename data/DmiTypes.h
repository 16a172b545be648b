#pragma once

#include <string>

namespace Data
{
// The SMBIOS structure kinds the agent asks for. The value of each enumerator
// is not its structure number: SystemBoot is type 32 (see DmiTypeToString).
enum class DmiType
{
    Bios = 0,
    System = 1,
    BaseBoard = 2,
    Chassis = 3,
    Processor = 4,
    MemoryController = 5,
    SystemBoot = 6,
};

// The structure number as dmidecode takes it after "-t". Throws
// std::runtime_error("Bad dmi data type") for a value outside the enumeration.
std::string DmiTypeToString(DmiType type);
} // namespace Data
