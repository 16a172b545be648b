#include "policy/GroupPolicyConversion.h"

#include "protobuf/GroupPolicyData.pb.h"

#include <functional>
#include <gtest/gtest.h>

using namespace GroupPolicy;
using ZN::Monitor::Types::GroupPolicies::GroupPolicyData;
using ZN::Monitor::Types::GroupPolicies::GroupPolicyService;
using ZN::Monitor::Types::ProtobufGenerics::NullableBoolean;

namespace
{
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Encoded by hand as the server's serializer writes it, so that field numbers
// and wire types are checked independently of the generated code:
// 6 AllowRestart {true}, 7 AllowShutDown {} (present, false), 19 UnitOfMeasure 2,
// 28 PingServer "gw.example", 33 SendNotificationOnWakeUp {true},
// 62 LowStorageSpaceSystem {10, 500000000}, 126 SyslogPort 70000,
// 140 PagerDutyServiceKey "secret-key", 207 storage system priority 3,
// 209 Services {"sshd", action 1} and {"cron", "Cron daemon", action 2},
// 205 port priority -1, and field 999, which the schema does not know.
const char* const ServerBytes = "320208013a00980102e2010a67772e6578616d706c658a02020801f20308080a1080cab5ee01"
                                "f007f0a204e2080a7365637265742d6b"
                                "6579f80c038a0d080a047373686418018a0d150a0463726f6e120b43726f6e206461656d6f6e"
                                "1802e80cffffffffffffffffff01b83e"
                                "07";

TEST(GroupPolicyConversion, ServerEncodedMessage)
{
    PolicySettings settings;
    ASSERT_TRUE(ParseGroupPolicyData(settings, FromHex(ServerBytes)));
    EXPECT_EQ(settings.General().AllowRestart, true);
    EXPECT_EQ(settings.General().AllowShutDown, false);
    EXPECT_EQ(settings.General().AllowLogin, std::nullopt);
    EXPECT_EQ(settings.General().UnitOfMeasure, 2);
    EXPECT_EQ(settings.Network().PingServer, "gw.example");
    EXPECT_EQ(settings.Status().SendNotificationOnWakeUp, true);
    EXPECT_EQ(settings.Storage().LowStorageSpaceSystem, 10.5);
    EXPECT_EQ(settings.Syslog().SyslogPort, 4464);
    EXPECT_EQ(settings.Storage().PrioritySendNotificationOnLowStorageSpaceSystem,
              NotificationPriority::Critical);
    EXPECT_EQ(settings.Performance().PrioritySendNotificationOnPortNotAccessible, std::nullopt);
    ASSERT_EQ(settings.MonitoredServices().Services.size(), 2u);
    EXPECT_EQ(settings.MonitoredServices().Services[0].Name, "sshd");
    EXPECT_EQ(settings.MonitoredServices().Services[0].NotStartedAction, NotStartedAction::Alert);
    EXPECT_EQ(settings.MonitoredServices().Services[1].Name, "cron");
    EXPECT_EQ(settings.MonitoredServices().Services[1].Description, "Cron daemon");
    EXPECT_EQ(settings.MonitoredServices().Services[1].NotStartedAction, NotStartedAction::Ignore);
}

TEST(GroupPolicyConversion, EmptyMessage)
{
    PolicySettings settings;
    settings.General().AllowLock = true;
    settings.MonitoredServices().Services.push_back({"old", "", NotStartedAction::Alert});
    settings.MonitoredServices().SendNotificationOnServiceMissed = true;
    ASSERT_TRUE(ParseGroupPolicyData(settings, ""));

    EXPECT_EQ(settings.General().AllowLock, std::nullopt); // an absent wrapper empties
    EXPECT_EQ(settings.General().EventLogEventsPerPage, std::nullopt);
    EXPECT_EQ(settings.General().UnitOfMeasure, 0);
    EXPECT_EQ(settings.Performance().LowMemoryPercentage, 0);
    EXPECT_EQ(settings.Performance().PortInterval, 0);
    EXPECT_EQ(settings.MonitoredServices().NotificationOnServiceStopMinutes, 0);
    EXPECT_EQ(settings.Performance().PrioritySendNotificationOnCPUUsage, NotificationPriority::Low);
    EXPECT_EQ(settings.Status().PrioritySendNotificationOnStartUp, NotificationPriority::Low);
    EXPECT_EQ(settings.Storage().PrioritySendNotificationOnLowStorageSpaceSystem, NotificationPriority::Low);
    EXPECT_EQ(settings.Storage().PrioritySendNotificationOnLowStorageSpaceOther, NotificationPriority::Low);
    EXPECT_EQ(settings.MonitoredServices().AutomaticallyStartedServicesNotStartedAction,
              NotStartedAction::Ignore);
    EXPECT_EQ(settings.Syslog().SyslogPort, 0);
    EXPECT_EQ(settings.Syslog().SyslogReportCustomServerPort, 0);
    EXPECT_EQ(settings.Storage().LowStorageSpaceOther, 0.0);
    EXPECT_TRUE(settings.MonitoredServices().Services.empty());
    // Targets the message has no field for keep their values.
    EXPECT_EQ(settings.MonitoredServices().SendNotificationOnServiceMissed, true);
    EXPECT_EQ(settings.General().ProfileId, -1);
}

// Every optional switch the message carries as a NullableBoolean, with the
// target it must reach.
struct SwitchCase
{
    std::string field;
    std::function<std::optional<bool>&(PolicySettings&)> target;
};

std::vector<SwitchCase> AllSwitches()
{
    std::vector<SwitchCase> cases;
#define X(name)                                                                                              \
    cases.push_back({#name, [](PolicySettings& s) -> std::optional<bool>& { return s.General().name; }});
    OVIK_GENERAL_PROFILE_SWITCHES(X)
#undef X
#define X(name)                                                                                              \
    cases.push_back(                                                                                         \
        {#name, [](PolicySettings& s) -> std::optional<bool>& { return s.SystemDetails().name; }});
    OVIK_SYSTEM_DETAILS_SWITCHES(X)
#undef X
#define X(name)                                                                                              \
    cases.push_back({"SendNotification" #name, [](PolicySettings& s) -> std::optional<bool>& {               \
                         return s.Status().SendNotification##name;                                           \
                     }});
    OVIK_STATUS_PRIORITISED_SWITCHES(X)
#undef X
    cases.push_back({"SendNotificationWhenOffline", [](PolicySettings& s) -> std::optional<bool>& {
                         return s.Status().SendNotificationWhenOffline;
                     }});
    cases.push_back({"SendNotificationOnWindowsUpdatesIgnoreImportant",
                     [](PolicySettings& s) -> std::optional<bool>&
                     { return s.Status().SendNotificationOnWindowsUpdatesIgnoreImportant; }});
    cases.push_back(
        {"MonitorPing", [](PolicySettings& s) -> std::optional<bool>& { return s.Network().MonitorPing; }});
    cases.push_back({"SendNotificationOnPortNotAccessible", [](PolicySettings& s) -> std::optional<bool>& {
                         return s.Performance().SendNotificationOnPortNotAccessible;
                     }});
    cases.push_back({"SendNotificationOnLowMemory", [](PolicySettings& s) -> std::optional<bool>& {
                         return s.Performance().SendNotificationOnLowMemory;
                     }});
    cases.push_back({"SendNotificationOnCPUUsage", [](PolicySettings& s) -> std::optional<bool>& {
                         return s.Performance().SendNotificationOnCPUUsage;
                     }});
    cases.push_back({"SendNotificationOnBelowCPUUsage", [](PolicySettings& s) -> std::optional<bool>& {
                         return s.Performance().SendNotificationOnBelowCPUUsage;
                     }});
    cases.push_back({"SendNotificationOnServiceStop", [](PolicySettings& s) -> std::optional<bool>& {
                         return s.MonitoredServices().SendNotificationOnServiceStop;
                     }});
    cases.push_back(
        {"EnableSyslog", [](PolicySettings& s) -> std::optional<bool>& { return s.Syslog().EnableSyslog; }});
    return cases;
}

// Sets one wrapper field by its schema name, so that the table above checks
// the wiring of each name to its target.
void SetWrapper(GroupPolicyData& data, const std::string& name, bool value)
{
    const auto* field = data.GetDescriptor()->FindFieldByName(name);
    ASSERT_NE(field, nullptr) << name;
    auto* wrapper = dynamic_cast<NullableBoolean*>(data.GetReflection()->MutableMessage(&data, field));
    ASSERT_NE(wrapper, nullptr) << name;
    wrapper->set_value(value);
}

TEST(GroupPolicyConversion, EachSwitchReachesItsOwnTargetOnly)
{
    const auto cases = AllSwitches();
    for (const auto& c : cases)
    {
        // These exist in the records but not in the message.
        if (c.field == "DisplayLocalIPAddresses" || c.field == "SendNotificationOnRebootRequired")
            continue;
        for (bool value : {true, false})
        {
            GroupPolicyData data;
            SetWrapper(data, c.field, value);
            PolicySettings settings;
            ConvertGroupPolicyData(settings, data);
            EXPECT_EQ(c.target(settings), value) << c.field;
            for (const auto& other : cases)
            {
                if (other.field != c.field)
                {
                    EXPECT_EQ(other.target(settings), std::nullopt) << c.field << " reached " << other.field;
                }
            }
        }
    }
}

TEST(GroupPolicyConversion, NumbersPrioritiesAndPorts)
{
    const struct
    {
        std::int32_t priority;
        std::optional<NotificationPriority> optionalTarget;
        NotificationPriority keptTarget; // from the constructor's Elevated
    } priorities[] = {
        {0, NotificationPriority::Low, NotificationPriority::Low},
        {3, NotificationPriority::Critical, NotificationPriority::Critical},
        {4, std::nullopt, NotificationPriority::Elevated},
        {-1, std::nullopt, NotificationPriority::Elevated},
    };
    for (const auto& p : priorities)
    {
        GroupPolicyData data;
        data.set_prioritysendnotificationonlowmemory(p.priority);
        data.set_prioritysendnotificationonlowstoragespaceother(p.priority);
        PolicySettings settings;
        settings.Performance().PrioritySendNotificationOnLowMemory = NotificationPriority::Normal;
        ConvertGroupPolicyData(settings, data);
        EXPECT_EQ(settings.Performance().PrioritySendNotificationOnLowMemory, p.optionalTarget) << p.priority;
        EXPECT_EQ(settings.Storage().PrioritySendNotificationOnLowStorageSpaceOther, p.keptTarget)
            << p.priority;
    }

    GroupPolicyData data;
    data.set_syslogport(-1);
    data.set_syslogreportcustomserverport(65536 + 514);
    data.set_lowmemorytimeinterval(-7);
    data.set_cpuusagepercentage(250);
    data.set_syslogreportintervalminutes(-1);
    data.mutable_eventlogeventsperpage()->set_value(0);
    data.mutable_lowstoragespaceother()->set_units(-2);
    data.mutable_lowstoragespaceother()->set_nanos(-250000000);
    data.set_automaticallystartedservicesnotstartedaction(1);
    PolicySettings settings;
    ConvertGroupPolicyData(settings, data);
    EXPECT_EQ(settings.Syslog().SyslogPort, 65535);
    EXPECT_EQ(settings.Syslog().SyslogReportCustomServerPort, 514);
    EXPECT_EQ(settings.Performance().LowMemoryTimeInterval, -7); // copied without clamping
    EXPECT_EQ(settings.Performance().CPUUsagePercentage, 250);
    EXPECT_EQ(settings.Syslog().SyslogReportIntervalMinutes, -1);
    EXPECT_EQ(settings.General().EventLogEventsPerPage, 0); // present wrapper holding 0
    EXPECT_EQ(settings.Storage().LowStorageSpaceOther, -2.25);
    EXPECT_EQ(settings.MonitoredServices().AutomaticallyStartedServicesNotStartedAction,
              NotStartedAction::Alert);
}

TEST(GroupPolicyConversion, MalformedBytesLeaveTheSettingsAlone)
{
    const std::string good = FromHex(ServerBytes);
    const struct
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut inside a field", good.substr(0, good.size() / 2 + 1)},
        {"cut inside a varint", good.substr(0, 3) + "\xf2"},
        {"wire type 7", std::string("\x0f\x01", 2)},
        {"length past the end", std::string("\xe2\x01\x7f"
                                            "abc",
                                            6)},
        {"wrapper sent as a number", std::string("\x30\x01", 2)},    // field 6 as varint
        {"string sent as a number", std::string("\xe0\x01\x05", 3)}, // field 28 as varint
        {"number sent as a string", std::string("\x9a\x01\x01"
                                                "2",
                                                4)}, // field 19 length-delimited
        {"nested value of the wrong type", std::string("\x32\x03\x0a\x01\x01", 5)}, // {value: bytes}
        {"service action as a string", std::string("\x8a\x0d\x03\x1a\x01\x01", 6)}, // 209 {3: bytes}
        {"invalid UTF-8 in a string", std::string("\xe2\x01\x02\xc3\x28", 5)},
        {"gzip, not a message", std::string("\x1f\x8b\x08\x00", 4)},
    };
    for (const auto& c : cases)
    {
        PolicySettings settings;
        settings.Network().PingServer = "kept";
        EXPECT_FALSE(ParseGroupPolicyData(settings, c.bytes)) << c.what;
        EXPECT_EQ(settings.Network().PingServer, "kept") << c.what;
    }
}

TEST(GroupPolicyConversion, WireFormsTheServerMayUse)
{
    // A repeated int32 sent unpacked parses like the packed form.
    const std::string packed("\xc2\x0a\x03\x01\x02\x03", 6);               // 168 [1,2,3]
    const std::string unpacked("\xc0\x0a\x01\xc0\x0a\x02\xc0\x0a\x03", 9); // 168 1, 168 2, 168 3
    GroupPolicyData a;
    GroupPolicyData b;
    ASSERT_TRUE(a.ParseFromString(packed));
    ASSERT_TRUE(b.ParseFromString(unpacked));
    ASSERT_EQ(a.maintenanceschedule_size(), 3);
    EXPECT_EQ(b.maintenanceschedule_size(), 3);
    EXPECT_EQ(b.maintenanceschedule(2), 3);
    PolicySettings settings;
    EXPECT_TRUE(ParseGroupPolicyData(settings, unpacked));

    // A field of a later schema, of any wire type, is skipped.
    const std::string later = std::string("\xe2\x01\x01h", 4) + std::string("\xd2\x0f\x02xy", 5) +
                              std::string("\xd5\x0f\x01\x02\x03\x04", 6);
    ASSERT_TRUE(ParseGroupPolicyData(settings, later));
    EXPECT_EQ(settings.Network().PingServer, "h");
}

TEST(GroupPolicyConversion, ServicesReplaceThoseBefore)
{
    GroupPolicyData data;
    for (const char* name : {"b", "a", "c"})
    {
        GroupPolicyService* service = data.add_services();
        service->set_name(name);
        service->set_notstartedaction(-3);
    }
    PolicySettings settings;
    settings.MonitoredServices().Services.assign(5, PolicyService{"old", "", NotStartedAction::Alert});
    ConvertGroupPolicyData(settings, data);
    ASSERT_EQ(settings.MonitoredServices().Services.size(), 3u);
    EXPECT_EQ(settings.MonitoredServices().Services[0].Name, "b");
    EXPECT_EQ(settings.MonitoredServices().Services[1].Name, "a");
    EXPECT_EQ(settings.MonitoredServices().Services[2].Name, "c");
    EXPECT_EQ(settings.MonitoredServices().Services[2].NotStartedAction, NotStartedAction::Ignore);
}
} // namespace
