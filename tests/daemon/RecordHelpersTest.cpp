#include "daemon/RecordHelpers.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace
{
Types::NetworkAddress V4(const std::string& address)
{
    return {address, false, "255.255.255.0"};
}
Types::NetworkAddress V6(const std::string& address)
{
    return {address, true, ""};
}
Types::NetworkAdapter Adapter(const std::string& name, std::vector<Types::NetworkAddress> addresses)
{
    Types::NetworkAdapter adapter;
    adapter.name = name;
    adapter.addresses = std::move(addresses);
    return adapter;
}
} // namespace

TEST(RecordHelpers, FirstIPv4Address)
{
    EXPECT_EQ(FirstIPv4Address({}), "");
    EXPECT_EQ(FirstIPv4Address({V6("fe80::1"), V6("::1")}), "");
    EXPECT_EQ(FirstIPv4Address({V6("fe80::1"), V4("10.0.0.5"), V4("10.0.0.6")}), "10.0.0.5");
}

TEST(RecordHelpers, ExcludedMountPointsArePlainPrefixes)
{
    const std::pair<const char*, bool> cases[] = {
        {"/boot/efi", true},
        {"/run/user/1000", true},
        {"/devices", true},
        {"/var/lib/lxcfs", true},
        {"/snap/core/1", true},
        {"/home", false},
        {"/var/lib/docker", false},
        {"/", false},
        {"", false},
    };
    for (const auto& [path, excluded] : cases)
        EXPECT_EQ(IsExcludedMountPoint(path), excluded) << path;
}

TEST(RecordHelpers, KeysAndNames)
{
    EXPECT_EQ(MakeAlertKey(80, 5, 3600), "80_5_3600");
    EXPECT_EQ(MakeAlertKey(-1, 0, -9000000000LL), "-1_0_-9000000000");
    EXPECT_EQ(NotificationPriorityName(0), "Low");
    EXPECT_EQ(NotificationPriorityName(NotificationPriority::Critical), "Critical");
    EXPECT_EQ(NotificationPriorityName(7), "Unknown");
    EXPECT_EQ(NotificationPriorityName(-1), "Unknown");

    PingResponseEntry entry;
    entry.Address = "10.0.0.1";
    entry.Milliseconds = 200;
    for (const auto& [seconds, key] : std::map<std::int64_t, std::string>{
             {300, "10.0.0.1_200_5"}, {90, "10.0.0.1_200_1"}, {30, "10.0.0.1_200_0"}})
    {
        entry.Seconds = seconds;
        EXPECT_EQ(PingResponseEntryKey(entry), key);
    }
    EXPECT_EQ(PingResponseEntryDisplayName(entry), "10.0.0.1");
    entry.Alias = "router";
    EXPECT_EQ(PingResponseEntryDisplayName(entry), "router (10.0.0.1)");
}

TEST(RecordHelpers, OrderingsCompareMemberByMember)
{
    const MonitoredPortEntry udp80{1, 80, "web", ""}, tcp443{0, 443, "tls", ""};
    EXPECT_TRUE(MonitoredPortEntryLess(udp80, tcp443)) << "port number first, whatever the type";
    const MonitoredPortEntry a{0, 80, "a", "h"}, b{0, 80, "b", "h"};
    EXPECT_TRUE(MonitoredPortEntryLess(a, b));
    EXPECT_FALSE(MonitoredPortEntryLess(b, a));
    EXPECT_FALSE(MonitoredPortEntryLess(a, a));
    // Bytes compare unsigned: a UTF-8 lead byte sorts after ASCII.
    const MonitoredPortEntry ascii{0, 80, "n", "z"}, utf8{0, 80, "n", "\xc3\xa9"};
    EXPECT_TRUE(MonitoredPortEntryLess(ascii, utf8));

    EXPECT_TRUE(WebSiteEntryLess({1, "http://a", "z"}, {0, "http://b", "a"}));
    EXPECT_TRUE(WebSiteEntryLess({0, "http://a", "z"}, {1, "http://a", "a"}));
    EXPECT_TRUE(WebSiteEntryLess({0, "http://a", "a"}, {0, "http://a", "b"}));
    EXPECT_TRUE(CertificateEntryLess({"zzz", 443}, {"aaa", 8443}));
    EXPECT_TRUE(CertificateEntryLess({"aaa", 443}, {"bbb", 443}));
}

TEST(RecordHelpers, NetworkInterfacesAreSentOnlyWhenTheyChange)
{
    std::vector<std::vector<std::pair<std::string, std::string>>> sent;
    bool accept = true;
    NetworkInterfacesPublisher publisher(
        [](const std::string& name) -> std::optional<std::string>
        {
            if (name == "eth0")
                return "00:11:22:33:44:55";
            if (name == "wlan0")
                return "66:77:88:99:aa:bb";
            return std::nullopt; // no MAC readable
        },
        [&](const auto& pairs)
        {
            sent.push_back(pairs);
            return accept;
        });
    const std::vector<Types::NetworkAdapter> adapters = {
        Adapter("eth0", {V6("fe80::1"), V4("192.168.1.20")}),
        Adapter("tun0", {V4("10.8.0.1")}), // MAC unreadable
        Adapter("wlan0", {V6("fe80::2")}), // no IPv4
        Adapter("lo", {}),                 // no address at all
        Adapter("wlan0", {V4("10.0.0.5")}),
    };
    publisher.Publish(adapters);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"192.168.1.20", "00:11:22:33:44:55"},
                                                                       {"10.0.0.5", "66:77:88:99:aa:bb"}};
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(publisher.Summary(), "00:11:22:33:44:55-192.168.1.20-66:77:88:99:aa:bb-10.0.0.5");

    publisher.Publish(adapters);
    EXPECT_EQ(sent.size(), 1u) << "unchanged list is not sent again";

    accept = false;
    publisher.Publish({adapters[0]});
    publisher.Publish({adapters[0]});
    EXPECT_EQ(sent.size(), 3u) << "a refused list is sent again next pass";

    accept = true;
    publisher.Publish({});
    publisher.Publish({});
    ASSERT_EQ(sent.size(), 4u) << "an empty list after a non-empty one is sent once";
    EXPECT_TRUE(sent.back().empty());
}

TEST(RecordHelpers, BroadcastAddressesKeepOrderAndSkipEmptyOnes)
{
    std::vector<Types::NetworkAdapter> adapters(3);
    adapters[0].broadcast = "192.168.1.255";
    adapters[2].broadcast = "10.0.0.255";
    UpdateBroadcastAddresses(adapters);
    EXPECT_EQ(BroadcastAddresses(), (std::vector<std::string>{"192.168.1.255", "10.0.0.255"}));
    UpdateBroadcastAddresses({});
    EXPECT_TRUE(BroadcastAddresses().empty());
}
