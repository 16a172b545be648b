#pragma once

#include <cstdint>
#include <string>

// The kind of one adapted system field, as the server numbers it.
enum SystemFieldsChangeKind : std::int32_t
{
    SystemFieldsLoggedInUsers = 1,
    SystemFieldsPendingReboot = 2,
    SystemFieldsNetworkInterfaces = 3,
    SystemFieldsAssets = 4,
};

// "Logged in users", "Pending OS reboot", "Network interfaces", "Assets"; "" for
// any other value. These texts enter the system fields hash.
std::string SystemFieldsChangeKindName(std::int32_t kind);
