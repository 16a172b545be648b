#include "policy/ProfileParsers.h"

#include "policy/GroupPolicyLoading.h"
#include "util/StringUtils.h"

#include <jansson.h>
#include <memory>
#include <stdexcept>

namespace GroupPolicy
{
namespace
{
struct JsonDeleter
{
    void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

[[noreturn]] void Fail(const char* prefix, const std::string& what)
{
    throw std::runtime_error(std::string(prefix) + ": Bad JSON" + what);
}

// Objects and arrays outside strings: a cheap bound on what the parser would
// allocate, taken before it runs.
std::size_t CountContainers(const std::string& text)
{
    std::size_t count = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '{' || c == '[')
        {
            ++count;
        }
    }
    return count;
}

JsonPtr LoadProfileArray(const std::string& text, const char* prefix)
{
    if (text.size() > MaxProfileTextSize || CountContainers(text) > MaxProfileJsonContainers)
        Fail(prefix, " - text too large");
    JsonPtr root(Util::ParseJson(text));
    if (!root || !json_is_array(root.get()))
        Fail(prefix, "");
    return root;
}

// The common frame of every profile: its identifier and its settings object,
// whose keys `readKeys` takes into the record.
template <typename Profile, typename ReadKeys>
void ReadProfile(const json_t* element, const char* prefix, Profile& record, const ReadKeys& readKeys)
{
    if (!ReadJsonInt(element, "ProfileId", record.ProfileId))
        Fail(prefix, " - no ProfileId field");
    const json_t* settings = json_object_get(element, "Settings");
    if (settings == nullptr)
        Fail(prefix, " - no Settings field. ProfileID:" + std::to_string(record.ProfileId));
    readKeys(settings, record);
}

template <typename Profile, typename ReadKeys>
void ParseSingle(const std::string& text, const char* prefix, Profile& record, const ReadKeys& readKeys)
{
    JsonPtr root = LoadProfileArray(text, prefix);
    for (std::size_t i = 0; i < json_array_size(root.get()); ++i)
        ReadProfile(json_array_get(root.get(), i), prefix, record, readKeys);
}

template <typename Profile, typename ReadKeys>
std::vector<Profile> ParseList(const std::string& text, const char* prefix, const ReadKeys& readKeys)
{
    JsonPtr root = LoadProfileArray(text, prefix);
    std::vector<Profile> profiles;
    profiles.reserve(json_array_size(root.get()));
    for (std::size_t i = 0; i < json_array_size(root.get()); ++i)
    {
        Profile record;
        ReadProfile(json_array_get(root.get(), i), prefix, record, readKeys);
        profiles.push_back(std::move(record));
    }
    return profiles;
}

void ReadNotStartedAction(const json_t* object, const char* key, NotStartedAction& target)
{
    std::int32_t value = -1;
    ReadJsonInt(object, key, value);
    if (auto action = NotStartedActionFromInt(value))
        target = *action;
}

void ReadGeneralKeys(const json_t* settings, GeneralProfile& profile)
{
#define X(name) ReadJsonOptionalBool(settings, #name, profile.name);
    OVIK_GENERAL_PROFILE_SWITCHES(X)
#undef X
    ReadJsonOptionalInt(settings, "EventLogEventsPerPage", profile.EventLogEventsPerPage);
    ReadJsonOptionalInt(settings, "UnitOfMeasure", profile.UnitOfMeasure);
}

void ReadSystemDetailsKeys(const json_t* settings, SystemDetailsProfile& profile)
{
#define X(name) ReadJsonOptionalBool(settings, #name, profile.name);
    OVIK_SYSTEM_DETAILS_SWITCHES(X)
#undef X
}

void ReadSyslogKeys(const json_t* settings, SyslogProfile& profile)
{
    ReadJsonOptionalBool(settings, "EnableSyslog", profile.EnableSyslog);
    ReadJsonString(settings, "SyslogServer", profile.SyslogServer);
    ReadJsonOptionalPort(settings, "SyslogPort", profile.SyslogPort);
    ReadJsonBool(settings, "EnableSyslogReport", profile.EnableSyslogReport);
    std::int32_t interval = -1;
    if (ReadJsonInt(settings, "SyslogReportIntervalMinutes", interval) && interval >= 0)
        profile.SyslogReportIntervalMinutes = interval;
    ReadJsonBool(settings, "EnableSyslogProcessorReport", profile.EnableSyslogProcessorReport);
    ReadJsonBool(settings, "EnableSyslogMemoryReport", profile.EnableSyslogMemoryReport);
    ReadJsonBool(settings, "EnableSyslogDiskReport", profile.EnableSyslogDiskReport);
    ReadJsonBool(settings, "EnableSyslogUsersReport", profile.EnableSyslogUsersReport);
    ReadJsonBool(settings, "EnableSyslogNetworkReport", profile.EnableSyslogNetworkReport);
    ReadJsonBool(settings, "EnableSyslogPingReport", profile.EnableSyslogPingReport);
    ReadJsonBool(settings, "EnableSyslogPingResponseReport", profile.EnableSyslogPingResponseReport);
    ReadJsonBool(settings, "SyslogReportUseCustomServer", profile.SyslogReportUseCustomServer);
    ReadJsonString(settings, "SyslogReportCustomServer", profile.SyslogReportCustomServer);
    ReadJsonOptionalPort(settings, "SyslogReportCustomServerPort", profile.SyslogReportCustomServerPort);
}

void ReadNetworkKeys(const json_t* settings, NetworkProfile& profile)
{
    ReadJsonOptionalBool(settings, "MonitorPing", profile.MonitorPing);
    ReadJsonString(settings, "PingServer", profile.PingServer);
}

void ReadPerformanceKeys(const json_t* settings, PerformanceProfile& profile)
{
    ReadJsonOptionalBool(settings, "SendNotificationOnPortNotAccessible",
                         profile.SendNotificationOnPortNotAccessible);
    ReadJsonOptionalCount(settings, "PortInterval", profile.PortInterval);
    ReadJsonOptionalPriority(settings, "PrioritySendNotificationOnPortNotAccessible",
                             profile.PrioritySendNotificationOnPortNotAccessible);
    ReadJsonOptionalBool(settings, "SendNotificationOnLowMemory", profile.SendNotificationOnLowMemory);
    ReadJsonOptionalInt(settings, "LowMemoryPercentage", profile.LowMemoryPercentage);
    ReadJsonOptionalCount(settings, "LowMemoryTimeInterval", profile.LowMemoryTimeInterval);
    ReadJsonOptionalPriority(settings, "PrioritySendNotificationOnLowMemory",
                             profile.PrioritySendNotificationOnLowMemory);
    ReadJsonOptionalBool(settings, "SendNotificationOnCPUUsage", profile.SendNotificationOnCPUUsage);
    ReadJsonOptionalInt(settings, "CPUUsagePercentage", profile.CPUUsagePercentage);
    ReadJsonOptionalCount(settings, "CPUUsageTimeInterval", profile.CPUUsageTimeInterval);
    ReadJsonOptionalPriority(settings, "PrioritySendNotificationOnCPUUsage",
                             profile.PrioritySendNotificationOnCPUUsage);
    ReadJsonOptionalBool(settings, "SendNotificationOnBelowCPUUsage",
                         profile.SendNotificationOnBelowCPUUsage);
    ReadJsonOptionalInt(settings, "BelowCPUUsagePercentage", profile.BelowCPUUsagePercentage);
    ReadJsonOptionalCount(settings, "BelowCPUUsageTimeInterval", profile.BelowCPUUsageTimeInterval);
    ReadJsonOptionalPriority(settings, "PrioritySendNotificationOnBelowCPUUsage",
                             profile.PrioritySendNotificationOnBelowCPUUsage);
}

void ReadMonitoredServicesKeys(const json_t* settings, MonitoredServicesProfile& profile)
{
    ReadJsonOptionalBool(settings, "SendNotificationOnServiceStop", profile.SendNotificationOnServiceStop);
    ReadJsonOptionalCount(settings, "NotificationOnServiceStopMinutes",
                          profile.NotificationOnServiceStopMinutes);
    ReadJsonOptionalPriority(settings, "PrioritySendNotificationOnServiceStop",
                             profile.PrioritySendNotificationOnServiceStop);
    ReadNotStartedAction(settings, "AutomaticallyStartedServicesNotStartedAction",
                         profile.AutomaticallyStartedServicesNotStartedAction);
    ReadJsonOptionalBool(settings, "SendNotificationOnServiceMissed",
                         profile.SendNotificationOnServiceMissed);
    ReadJsonOptionalPriority(settings, "PrioritySendNotificationOnServiceMissed",
                             profile.PrioritySendNotificationOnServiceMissed);
    const json_t* services = json_object_get(settings, "Services");
    if (!json_is_array(services))
        return;
    for (std::size_t i = 0; i < json_array_size(services); ++i)
    {
        const json_t* element = json_array_get(services, i);
        PolicyService service;
        ReadJsonString(element, "Name", service.Name);
        ReadJsonString(element, "Description", service.Description);
        ReadNotStartedAction(element, "NotStartedAction", service.NotStartedAction);
        profile.Services.push_back(std::move(service));
    }
}

void ReadStatusKeys(const json_t* settings, StatusProfile& profile)
{
    ReadJsonOptionalBool(settings, "SendNotificationWhenOffline", profile.SendNotificationWhenOffline);
    ReadJsonOptionalBool(settings, "SendNotificationOnWindowsUpdatesIgnoreImportant",
                         profile.SendNotificationOnWindowsUpdatesIgnoreImportant);
#define X(name)                                                                                              \
    ReadJsonOptionalBool(settings, "SendNotification" #name, profile.SendNotification##name);                \
    ReadJsonOptionalPriority(settings, "PrioritySendNotification" #name,                                     \
                             profile.PrioritySendNotification##name);
    OVIK_STATUS_PRIORITISED_SWITCHES(X)
#undef X
}

void ReadStorageKeys(const json_t* settings, StorageProfile& profile)
{
    ReadJsonBool(settings, "SendNotificationOnLowStorageSpaceSystem",
                 profile.SendNotificationOnLowStorageSpaceSystem);
    ReadJsonReal(settings, "LowStorageSpaceSystem", profile.LowStorageSpaceSystem);
    ReadJsonBool(settings, "LowStorageSpaceSystemPercentage", profile.LowStorageSpaceSystemPercentage);
    ReadJsonPriority(settings, "PrioritySendNotificationOnLowStorageSpaceSystem",
                     profile.PrioritySendNotificationOnLowStorageSpaceSystem);
    ReadJsonBool(settings, "SendNotificationOnLowStorageSpaceOther",
                 profile.SendNotificationOnLowStorageSpaceOther);
    ReadJsonReal(settings, "LowStorageSpaceOther", profile.LowStorageSpaceOther);
    ReadJsonBool(settings, "LowStorageSpaceOtherPercentage", profile.LowStorageSpaceOtherPercentage);
    ReadJsonPriority(settings, "PrioritySendNotificationOnLowStorageSpaceOther",
                     profile.PrioritySendNotificationOnLowStorageSpaceOther);
    ReadJsonBool(settings, "DisableLocalStorageNotifications", profile.DisableLocalStorageNotifications);
    const json_t* disks = json_object_get(settings, "Disks");
    if (!json_is_array(disks))
        return;
    for (std::size_t i = 0; i < json_array_size(disks); ++i)
    {
        const json_t* element = json_array_get(disks, i);
        PolicyDisk disk;
        ReadJsonString(element, "Disk", disk.Disk);
        ReadJsonBool(element, "UsePercentage", disk.UsePercentage);
        ReadJsonReal(element, "Value", disk.Value);
        ReadJsonPriority(element, "Priority", disk.Priority);
        profile.Disks.push_back(std::move(disk));
    }
}
} // namespace

void ReadJsonBool(const json_t* object, const char* key, bool& target)
{
    const json_t* value = json_object_get(object, key);
    if (json_is_boolean(value))
        target = json_is_true(value);
}

void ReadJsonOptionalBool(const json_t* object, const char* key, std::optional<bool>& target)
{
    const json_t* value = json_object_get(object, key);
    if (json_is_boolean(value))
        target = json_is_true(value);
}

bool ReadJsonInt(const json_t* object, const char* key, std::int32_t& target)
{
    const json_t* value = json_object_get(object, key);
    if (!json_is_integer(value))
        return false;
    target = static_cast<std::int32_t>(static_cast<std::uint32_t>(json_integer_value(value)));
    return true;
}

void ReadJsonOptionalInt(const json_t* object, const char* key, std::optional<std::int32_t>& target)
{
    std::int32_t value = 0;
    if (ReadJsonInt(object, key, value))
        target = value;
}

void ReadJsonOptionalCount(const json_t* object, const char* key, std::optional<std::int64_t>& target)
{
    std::int32_t value = -1;
    ReadJsonInt(object, key, value);
    if (value >= 0)
        target = value;
}

void ReadJsonOptionalPort(const json_t* object, const char* key, std::optional<std::uint16_t>& target)
{
    const json_t* value = json_object_get(object, key);
    if (json_is_integer(value))
        target = static_cast<std::uint16_t>(json_integer_value(value));
}

void ReadJsonPriority(const json_t* object, const char* key, NotificationPriority& target)
{
    std::int32_t value = -1;
    ReadJsonInt(object, key, value);
    if (auto priority = NotificationPriorityFromInt(value))
        target = *priority;
}

void ReadJsonOptionalPriority(const json_t* object, const char* key,
                              std::optional<NotificationPriority>& target)
{
    std::int32_t value = -1;
    ReadJsonInt(object, key, value);
    if (auto priority = NotificationPriorityFromInt(value))
        target = priority;
}

void ReadJsonReal(const json_t* object, const char* key, double& target)
{
    const json_t* value = json_object_get(object, key);
    if (json_is_real(value))
        target = json_real_value(value);
}

void ReadJsonString(const json_t* object, const char* key, std::string& target)
{
    const json_t* value = json_object_get(object, key);
    if (json_is_string(value))
        target.assign(json_string_value(value), json_string_length(value));
}

void ParseGeneralProfile(const std::string& text, GeneralProfile& profile)
{
    ParseSingle(text, "GeneralProfile", profile, ReadGeneralKeys);
}

void ParseSystemDetailsProfile(const std::string& text, SystemDetailsProfile& profile)
{
    ParseSingle(text, "SystemDetails", profile, ReadSystemDetailsKeys);
}

void ParseSyslogProfile(const std::string& text, SyslogProfile& profile)
{
    ParseSingle(text, "Syslog", profile, ReadSyslogKeys);
}

std::vector<NetworkProfile> ParseNetworkProfiles(const std::string& text)
{
    return ParseList<NetworkProfile>(text, "Network", ReadNetworkKeys);
}

std::vector<PerformanceProfile> ParsePerformanceProfiles(const std::string& text)
{
    return ParseList<PerformanceProfile>(text, "Performance", ReadPerformanceKeys);
}

std::vector<MonitoredServicesProfile> ParseMonitoredServicesProfiles(const std::string& text)
{
    // The policy bytes' bound, counted over all profiles before any service is
    // built: a megabyte of "1," names half a million.
    std::size_t services = 0;
    return ParseList<MonitoredServicesProfile>(
        text, "MonitoredServices",
        [&services](const json_t* settings, MonitoredServicesProfile& profile)
        {
            services += json_array_size(json_object_get(settings, "Services"));
            if (services > MaxPolicyServices)
                Fail("MonitoredServices", " - more than " + std::to_string(MaxPolicyServices) + " services");
            ReadMonitoredServicesKeys(settings, profile);
        });
}

std::vector<StatusProfile> ParseStatusProfiles(const std::string& text)
{
    return ParseList<StatusProfile>(text, "Status", ReadStatusKeys);
}

std::vector<StorageProfile> ParseStorageProfiles(const std::string& text)
{
    return ParseList<StorageProfile>(text, "Storage", ReadStorageKeys);
}
} // namespace GroupPolicy
