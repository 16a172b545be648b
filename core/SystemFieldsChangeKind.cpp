#include "core/SystemFieldsChangeKind.h"

std::string SystemFieldsChangeKindName(std::int32_t kind)
{
    switch (kind)
    {
    case SystemFieldsLoggedInUsers:
        return "Logged in users";
    case SystemFieldsPendingReboot:
        return "Pending OS reboot";
    case SystemFieldsNetworkInterfaces:
        return "Network interfaces";
    case SystemFieldsAssets:
        return "Assets";
    default:
        return "";
    }
}
