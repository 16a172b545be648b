#include "data/NetworkCollector.h"

#include "common/LogManager.h"
#include "data/DataFactory.h"
#include "tests/support/FakeSystemApiWrapper.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "util/UtilFactory.h"

#include <arpa/inet.h>
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <net/if.h>
#include <thread>

namespace
{
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct Fixture
{
    Fixture()
    {
        factory.makeSystemApiWrapper = [api = api] { return api->Share(); };
    }

    Data::NetworkCollector Make(std::chrono::seconds period = std::chrono::seconds(10))
    {
        return Data::NetworkCollector(factory, period);
    }

    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    std::shared_ptr<::Test::FakeSystemApiWrapper> api = std::make_shared<::Test::FakeSystemApiWrapper>();
    ::Test::FakeUtilFactory factory{system};
};

std::vector<std::string> Names(const std::vector<Types::NetworkUsage>& usage)
{
    std::vector<std::string> names;
    for (const auto& entry : usage)
        names.push_back(entry.interfaceName);
    return names;
}

std::vector<std::string> Names(const std::vector<Types::NetworkAdapter>& adapters)
{
    std::vector<std::string> names;
    for (const auto& adapter : adapters)
        names.push_back(adapter.name);
    return names;
}

void SetUsageFlags(::Test::FakeSystemApiWrapper& api)
{
    api.SetFlags("lo", IFF_UP | IFF_LOOPBACK);
    api.SetFlags("eth0", IFF_UP | IFF_BROADCAST | IFF_RUNNING);
    api.SetFlags("wlan0", IFF_UP);
    api.SetFlags("ppp0", IFF_UP | IFF_POINTOPOINT);
    api.SetFlags("docker0", IFF_BROADCAST); // down
    api.SetFlags("ETH1", IFF_UP);           // only under its real spelling
    api.SetFlags("new0", IFF_UP);
    api.SetFlags("vanish", IFF_UP);
}

TEST(NetworkCollector, TrafficRatesFromTwoSamples)
{
    Fixture f;
    SetUsageFlags(*f.api);
    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_1.txt"));
    auto collector = f.Make();

    // The timer runs every period; no rate exists before its first call.
    ASSERT_THAT(f.system->Timers(), SizeIs(1));
    EXPECT_EQ(f.system->Timers()[0].delay, std::chrono::milliseconds(10000));
    EXPECT_TRUE(f.system->Timers()[0].repeating);
    EXPECT_FALSE(collector.GetNetworkUsage().has_value());

    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_2.txt"));
    f.system->FireTimers();
    auto usage = collector.GetNetworkUsage();

    // lo, ppp0 and the down docker0 are left out; ETH1 is counted as eth1, whose
    // flags cannot be read; vanish and new0 are not in both samples; the cut-off
    // and garbled lines are not interfaces.
    ASSERT_TRUE(usage.has_value());
    ASSERT_THAT(Names(*usage), ElementsAre("eth0", "wlan0"));
    EXPECT_EQ((*usage)[0].receivedBytesPerSecond, 500u); // 1000 -> 6000 over 10 s
    EXPECT_EQ((*usage)[0].sentBytesPerSecond, 0u);       // 9 bytes over 10 s truncates
    EXPECT_EQ((*usage)[1].receivedBytesPerSecond, 0u);   // counter went back
    EXPECT_EQ((*usage)[1].sentBytesPerSecond, 12u);
    EXPECT_EQ(f.api->OpenSockets(), 0);

    // Every interface down: the rates exist, none qualifies.
    f.api->SetFlags("eth0", IFF_BROADCAST);
    f.api->SetFlags("wlan0", 0);
    usage = collector.GetNetworkUsage();
    ASSERT_TRUE(usage.has_value());
    EXPECT_THAT(*usage, IsEmpty());
}

TEST(NetworkCollector, BadCounterFileGivesNoRatesUntilTwoGoodSamples)
{
    Fixture f;
    SetUsageFlags(*f.api);
    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_1.txt"));
    auto collector = f.Make();
    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_2.txt"));
    f.system->FireTimers();
    ASSERT_TRUE(collector.GetNetworkUsage().has_value());

    ::Test::LogCapture log;
    const std::vector<std::string> badContents = {
        "",
        "Inter-|   Receive\n face |bytes    packets\n",
        "  eth0: 12 13 14\n",
        std::string("  eth0:\0\0\0 garbage \x01\x02", 21),
        "  eth0: " + std::string(100000, '7') + " 1 2 3 4 5 6 7 8 9\n",
    };
    for (const auto& content : badContents)
    {
        f.system->AddFile("/proc/net/dev", content);
        f.system->FireTimers();
        EXPECT_FALSE(collector.GetNetworkUsage().has_value());
    }
    // One line for the whole bad spell, not one per period.
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre(HasSubstr("Failed to read interface counters")));

    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_1.txt"));
    f.system->FireTimers();
    EXPECT_FALSE(collector.GetNetworkUsage().has_value()) << "the sample before was bad";
    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_2.txt"));
    f.system->FireTimers();
    auto usage = collector.GetNetworkUsage();
    ASSERT_TRUE(usage.has_value());
    EXPECT_THAT(Names(*usage), ElementsAre("eth0", "wlan0"));
}

TEST(NetworkCollector, StopEndsSamplingAndKeepsTheLastRates)
{
    Fixture f;
    SetUsageFlags(*f.api);
    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_1.txt"));
    auto collector = f.Make();
    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_2.txt"));
    f.system->FireTimers();

    collector.Stop();
    EXPECT_FALSE(f.system->Timers()[0].armed);
    EXPECT_EQ(f.system->FireTimers(), 0);
    ASSERT_TRUE(collector.GetNetworkUsage().has_value());
    EXPECT_THAT(Names(*collector.GetNetworkUsage()), ElementsAre("eth0", "wlan0"));
}

TEST(NetworkCollector, ZeroPeriodIsRaisedToOneSecond)
{
    Fixture f;
    f.api->SetFlags("eth0", IFF_UP);
    f.system->AddFile("/proc/net/dev", "eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    ::Test::LogCapture log;
    auto collector = f.Make(std::chrono::seconds(0));

    EXPECT_EQ(f.system->Timers()[0].delay, std::chrono::milliseconds(1000));
    EXPECT_THAT(log.Messages(boost::log::trivial::warning), ElementsAre(HasSubstr("raised to 1 s")));
    f.system->AddFile("/proc/net/dev", "eth0: 700 0 0 0 0 0 0 0 70 0 0 0 0 0 0 0\n");
    f.system->FireTimers();
    auto usage = collector.GetNetworkUsage();
    ASSERT_TRUE(usage.has_value());
    ASSERT_THAT(*usage, SizeIs(1));
    EXPECT_EQ((*usage)[0].receivedBytesPerSecond, 700u);
    EXPECT_EQ((*usage)[0].sentBytesPerSecond, 70u);
}

// A small host: eth0 with IPv6 before IPv4 and two IPv4 addresses, a wireless
// adapter, a bridge that is down, the loopback, a ppp link, an adapter whose
// flags cannot be read, and link-layer entries.
void AddHost(Fixture& f)
{
    auto& api = *f.api;
    api.AddEntry("lo", AF_PACKET);
    api.AddEntry("eth0", AF_PACKET);
    api.AddAddress("lo", "127.0.0.1", "255.0.0.0");
    api.AddAddress("wlan0", "10.10.10.20", "255.255.255.0", "10.10.10.255");
    api.AddAddress("eth0", "fe80::1c2b:3aff:fe4d:5e6f");
    api.AddAddress("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.255");
    api.AddAddress("eth0", "192.168.7.10", "255.255.255.0", "192.168.7.255");
    api.AddAddress("br0", "172.17.0.1", "255.255.0.0", "172.17.255.255");
    api.AddAddress("ppp0", "10.64.64.64", "255.255.255.255");
    api.AddAddress("gone0", "10.1.1.1", "255.0.0.0");
    api.AddAddress("eth1", "10.3.3.3", "255.255.255.0");
    api.AddAddress("ETH2", "10.2.2.2");
    api.AddEntry("noaddr0", 0);
    api.SetFlags("lo", IFF_UP | IFF_LOOPBACK);
    api.SetFlags("eth0", IFF_UP | IFF_BROADCAST);
    api.SetFlags("wlan0", IFF_UP | IFF_BROADCAST);
    api.SetFlags("br0", IFF_BROADCAST);
    api.SetFlags("ppp0", IFF_UP | IFF_POINTOPOINT);
    api.SetFlags("eth1", IFF_UP);
    api.SetFlags("ETH2", IFF_UP);
    api.SetFlags("noaddr0", IFF_UP);

    auto& system = *f.system;
    system.AddFile("/proc/net/route", ::Test::ReadFixture("data/route.txt"));
    system.AddFile("/etc/resolv.conf", ::Test::ReadFixture("data/resolv.conf"));
    system.AddDirectory("/var/lib/dhcp");
    system.AddFile("/var/lib/dhclient/dhclient.leases", ::Test::ReadFixture("data/dhclient.leases"));
    system.AddFile("/sys/class/net/eth0/type", "1\n");
    system.AddFile("/sys/class/net/wlan0/type", "1\n");
    system.AddDirectory("/sys/class/net/wlan0/wireless");
    system.AddDirectory("/sys/class/net/wlan0/phy80211");
    system.AddFile("/sys/class/net/br0/type", "1\n");
    system.AddDirectory("/sys/class/net/br0/bridge");
}

TEST(NetworkCollector, AdapterListFromInterfacesRoutesNameServersAndLeases)
{
    Fixture f;
    AddHost(f);
    auto collector = f.Make();

    auto adapters = collector.GetAdapterList();

    ASSERT_TRUE(adapters.has_value());
    // Byte order of the names; lo, ppp0, gone0 (no flags) and noaddr0 are left out.
    ASSERT_THAT(Names(*adapters), ElementsAre("ETH2", "br0", "eth0", "eth1", "wlan0"));
    const auto& eth2 = (*adapters)[0];
    const auto& br0 = (*adapters)[1];
    const auto& eth0 = (*adapters)[2];
    const auto& eth1 = (*adapters)[3];
    const auto& wlan0 = (*adapters)[4];

    ASSERT_THAT(eth0.addresses, SizeIs(3));
    EXPECT_EQ(eth0.addresses[0].address, "fe80::1c2b:3aff:fe4d:5e6f");
    EXPECT_TRUE(eth0.addresses[0].isIPv6);
    EXPECT_EQ(eth0.addresses[0].netmask, "");
    EXPECT_EQ(eth0.addresses[1].address, "192.168.1.10");
    EXPECT_FALSE(eth0.addresses[1].isIPv6);
    EXPECT_EQ(eth0.addresses[1].netmask, "255.255.255.0");
    EXPECT_EQ(eth0.addresses[2].address, "192.168.7.10");
    // The first IPv4 address with a broadcast gives it, though IPv6 came first.
    EXPECT_EQ(eth0.broadcast, "192.168.1.255");
    // The later of eth0's two routes through a gateway.
    EXPECT_EQ(eth0.gateway, "192.168.1.254");
    EXPECT_EQ(eth0.type, "eth");
    EXPECT_TRUE(eth0.isUp);
    // The lease file names only eth10, whose name contains eth1's.
    EXPECT_FALSE(eth0.dhcpEnabled);
    EXPECT_TRUE(eth1.dhcpEnabled);
    EXPECT_EQ(eth1.broadcast, "");

    EXPECT_EQ(wlan0.type, "wlan");
    EXPECT_EQ(wlan0.gateway, "10.10.10.1");
    EXPECT_EQ(br0.type, "bridge");
    EXPECT_FALSE(br0.isUp) << "a down adapter with addresses is listed";
    EXPECT_EQ(br0.gateway, "");

    // The route table is lower-cased, so ETH2's route is filed under eth2.
    EXPECT_EQ(eth2.gateway, "");
    EXPECT_EQ(eth2.type, "") << "no type file";
    EXPECT_EQ(eth2.addresses[0].netmask, "");

    for (const auto& adapter : *adapters)
    {
        EXPECT_EQ(adapter.dns1, "192.168.1.53") << adapter.name;
        EXPECT_EQ(adapter.dns2, "10.0.0.2") << adapter.name;
    }
    EXPECT_EQ(f.api->OpenSockets(), 0);
    EXPECT_EQ(f.api->OpenInterfaceLists(), 0);
}
TEST(NetworkCollector, KindOfInterfaceFromSys)
{
    struct Case
    {
        std::string typeFile; // empty: no file
        std::vector<std::string> entries;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1\n", {}, "eth"},
        {"  1  ", {"wireless", "phy80211"}, "wlan"},
        {"1", {"wireless"}, "eth"}, // both entries are needed
        {"1", {"phy80211", "bridge"}, "bridge"},
        {"1", {"bonding", "tap"}, "bonding"},
        {"1", {"tap"}, "tap"},
        {"1", {"/proc/net/vlan/"}, "vlan"},
        {"512", {}, "ppp"},
        {"768", {}, "ipip"},
        {"772", {}, "lo"},
        {"778", {}, "gre"},
        {"65534", {}, "tun"},
        {"801", {}, "other"},
        {"ether", {}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.api->AddAddress("if0", "10.0.0.1");
        f.api->SetFlags("if0", IFF_UP);
        if (!c.typeFile.empty())
            f.system->AddFile("/sys/class/net/if0/type", c.typeFile);
        for (const auto& entry : c.entries)
            f.system->AddDirectory(entry[0] == '/' ? entry + "if0" : "/sys/class/net/if0/" + entry);
        auto collector = f.Make();

        auto adapters = collector.GetAdapterList();

        ASSERT_TRUE(adapters.has_value());
        ASSERT_THAT(*adapters, SizeIs(1));
        EXPECT_EQ((*adapters)[0].type, c.expected) << "type file \"" << c.typeFile << "\"";
    }
}

TEST(NetworkCollector, NameServersOnlyWhenOneOrTwoMatch)
{
    struct Case
    {
        std::optional<std::string> resolvConf;
        std::string dns1;
        std::string dns2;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", ""},
        {"", "", ""},
        {"nameserver 8.8.8.8\n", "8.8.8.8", ""},
        {"nameserver 8.8.8.8\nnameserver 1.1.1.1", "8.8.8.8", "1.1.1.1"},
        {"nameserver 8.8.8.8\nnameserver 1.1.1.1\nnameserver 9.9.9.9\n", "", ""},
        {"#nameserver 8.8.8.8\n# nameserver 1.1.1.1\nnameserver 9.9.9.9\n", "9.9.9.9", ""},
        {"nameserver 2001:4860:4860::8888\nnameserver fd00::1\n", "", ""},
        // Any first word counts, and the address is the dotted prefix of the second.
        {"domain 10.1.2.3\nnameserver 10.0.0.1x\n", "10.1.2.3", "10.0.0.1"},
        {"name#server 8.8.8.8\nnameserver\t\t192.168.0.1\r\n", "192.168.0.1", ""},
        {"nameserver " + std::string(200000, '1') + ".1.1.1\n", "", ""},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.api->AddAddress("eth0", "10.0.0.5");
        f.api->SetFlags("eth0", IFF_UP);
        if (c.resolvConf)
            f.system->AddFile("/etc/resolv.conf", *c.resolvConf);
        auto collector = f.Make();

        auto adapters = collector.GetAdapterList();

        ASSERT_TRUE(adapters.has_value());
        ASSERT_THAT(*adapters, SizeIs(1));
        const auto shown = c.resolvConf ? c.resolvConf->substr(0, 80) : "(no file)";
        EXPECT_EQ((*adapters)[0].dns1, c.dns1) << shown;
        EXPECT_EQ((*adapters)[0].dns2, c.dns2) << shown;
    }
}

TEST(NetworkCollector, FirstReadableLeaseFileDecidesDhcp)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> files; // path, content
        std::vector<std::string> folders;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{}, {}, false},
        {{{"/var/lib/dhcp/dhclient.leases", "interface \"eth0\";"}}, {}, true},
        {{{"/var/state/dhcp/dhclient.leases", "interface \"eth0\";"}}, {}, true},
        // An empty folder is passed over; the next file decides.
        {{{"/var/lib/dhclient/dhclient.leases", "interface \"wlan0\";"}}, {"/var/lib/dhcp"}, false},
        // The first readable file decides even when a later one names the adapter.
        {{{"/var/lib/dhcp/dhclient.leases", "interface \"wlan0\";"},
          {"/var/lib/dhclient/dhclient.leases", "interface \"eth0\";"}},
         {},
         false},
        // Other file names are not leases.
        {{{"/var/lib/dhcp/dhclient.eth0.leases", "interface \"eth0\";"}}, {}, false},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.api->AddAddress("eth0", "10.0.0.5");
        f.api->SetFlags("eth0", IFF_UP);
        for (const auto& [path, content] : c.files)
            f.system->AddFile(path, content);
        for (const auto& folder : c.folders)
            f.system->AddDirectory(folder);
        auto collector = f.Make();

        auto adapters = collector.GetAdapterList();

        ASSERT_TRUE(adapters.has_value());
        ASSERT_THAT(*adapters, SizeIs(1));
        EXPECT_EQ((*adapters)[0].dhcpEnabled, c.expected)
            << (c.files.empty() ? std::string("(no file)") : c.files[0].first);
    }
}

TEST(NetworkCollector, AdapterListFailures)
{
    Fixture f;
    f.api->AddAddress("eth0", "10.0.0.5");
    f.api->SetFlags("eth0", IFF_UP);
    auto collector = f.Make();
    ::Test::LogCapture log;

    f.api->SetGetIfAddrsFails(true);
    EXPECT_FALSE(collector.GetAdapterList().has_value());
    EXPECT_FALSE(collector.GetAdapterList().has_value());
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre(HasSubstr("Failed to list the network interfaces")));

    // No socket for the flags query: every entry is left out, the list is still an answer.
    f.api->SetGetIfAddrsFails(false);
    f.api->SetSocketFails(true);
    auto adapters = collector.GetAdapterList();
    ASSERT_TRUE(adapters.has_value());
    EXPECT_THAT(*adapters, IsEmpty());
    EXPECT_EQ(f.api->OpenInterfaceLists(), 0);
}

TEST(NetworkCollector, MacAddressOfAnInterface)
{
    Fixture f;
    f.api->SetHardwareAddress("eth0", std::string("\x00\x1a\x2b\x3c\x4d\x5e\xff", 7));
    f.api->SetHardwareAddress("tun0", std::string(6, '\0'));
    f.api->SetHardwareAddress("high0", "\xff\xfe\x80\x7f\x10\x01");
    auto collector = f.Make();

    EXPECT_EQ(collector.GetMacAddress("eth0"), std::optional<std::string>("00:1a:2b:3c:4d:5e"));
    EXPECT_EQ(collector.GetMacAddress("tun0"), std::optional<std::string>("00:00:00:00:00:00"));
    EXPECT_EQ(collector.GetMacAddress("high0"), std::optional<std::string>("ff:fe:80:7f:10:01"));
    EXPECT_FALSE(collector.GetMacAddress("missing0").has_value());
    EXPECT_EQ(f.api->OpenSockets(), 0);

    // Names that cannot be interface names never reach the kernel.
    const auto queries = f.api->IoctlNames().size();
    EXPECT_FALSE(collector.GetMacAddress("").has_value());
    EXPECT_FALSE(collector.GetMacAddress("abcdefghijklmnop").has_value()); // 16 bytes
    EXPECT_FALSE(collector.GetMacAddress(std::string("eth0\0x", 6)).has_value());
    EXPECT_EQ(f.api->IoctlNames().size(), queries);

    f.api->SetSocketFails(true);
    EXPECT_FALSE(collector.GetMacAddress("eth0").has_value());
}

TEST(NetworkCollector, FactoryGivesNothingWithoutPlatformServices)
{
    Fixture f;
    f.factory.makeTimer = [] { return std::unique_ptr<Util::ITimer>(); };
    EXPECT_EQ(Data::DataFactory::Instance().CreateNetworkCollector(f.factory, std::chrono::seconds(10)),
              nullptr);

    Fixture g;
    EXPECT_NE(Data::DataFactory::Instance().CreateNetworkCollector(g.factory, std::chrono::seconds(10)),
              nullptr);
}

TEST(NetworkCollector, ConcurrentReadersDuringSampling)
{
    Fixture f;
    SetUsageFlags(*f.api);
    AddHost(f);
    f.system->AddFile("/proc/net/dev", ::Test::ReadFixture("data/net_dev_1.txt"));
    auto collector = f.Make();
    // Made on first use by the daemon's main thread before any other; see the drive collector's test.
    vantrel_logger::get();

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(
            [&]
            {
                while (!done)
                {
                    auto usage = collector.GetNetworkUsage();
                    // Whichever pair of samples it was, the same three qualify.
                    if (usage)
                    {
                        EXPECT_THAT(Names(*usage), ElementsAre("eth0", "eth1", "wlan0"));
                    }
                    auto adapters = collector.GetAdapterList();
                    EXPECT_TRUE(adapters.has_value());
                    collector.GetMacAddress("eth0");
                }
            });
    for (int i = 0; i < 200; ++i)
    {
        f.system->AddFile("/proc/net/dev",
                          ::Test::ReadFixture(i % 2 ? "data/net_dev_1.txt" : "data/net_dev_2.txt"));
        f.system->FireTimers();
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(f.api->OpenSockets(), 0);
}

// This machine, through the real platform services.
TEST(NetworkCollector, ThisMachinesAdaptersAndTraffic)
{
    Util::UtilFactory factory;
    auto collector = Data::DataFactory::Instance().CreateNetworkCollector(factory, std::chrono::seconds(1));
    ASSERT_NE(collector, nullptr);

    auto adapters = collector->GetAdapterList();
    ASSERT_TRUE(adapters.has_value());
    for (const auto& adapter : *adapters)
    {
        std::cout << "adapter " << adapter.name << " type=" << adapter.type << " up=" << adapter.isUp
                  << " gateway=" << adapter.gateway << " broadcast=" << adapter.broadcast
                  << " dns=" << adapter.dns1 << "," << adapter.dns2 << " dhcp=" << adapter.dhcpEnabled
                  << "\n";
        for (const auto& address : adapter.addresses)
            std::cout << "    " << address.address << " " << address.netmask << "\n";
        EXPECT_FALSE(adapter.name.empty());
        EXPECT_NE(adapter.type, "lo");
        ASSERT_FALSE(adapter.addresses.empty()) << adapter.name;
        for (const auto& address : adapter.addresses)
        {
            unsigned char buffer[16];
            EXPECT_EQ(inet_pton(address.isIPv6 ? AF_INET6 : AF_INET, address.address.c_str(), buffer), 1)
                << address.address;
        }
        // The hardware address agrees with the kernel's own text.
        const auto fromSys = ::Test::ReadAll("/sys/class/net/" + adapter.name + "/address");
        if (!fromSys.empty())
        {
            EXPECT_EQ(collector->GetMacAddress(adapter.name).value_or("?") + "\n", fromSys) << adapter.name;
        }
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto usage = collector->GetNetworkUsage();
    collector->Stop();
    ASSERT_TRUE(usage.has_value());
    for (const auto& entry : *usage)
    {
        std::cout << "traffic " << entry.interfaceName << " in=" << entry.receivedBytesPerSecond
                  << " B/s out=" << entry.sentBytesPerSecond << " B/s\n";
        EXPECT_NE(entry.interfaceName, "lo");
    }
}

// Each file's worst line at the longest length read, beside a good line that
// fills it; the results are all that is checked.
TEST(NetworkCollector, WorstLinesAtTheLineLimit)
{
    constexpr std::size_t limit = 4096;
    const std::string blank(limit, ' ');
    const auto padded = [](std::string line)
    {
        while (line.size() + 2 <= limit)
            line += " 0";
        return line;
    };
    const auto counters = [&](const std::string& received, const std::string& sent)
    {
        return blank + "\n" + std::string(limit, ':') + "\n" + padded(std::string(limit / 2, 'x') + ":") +
               "\n" + padded("eth0: " + received + " 0 0 0 0 0 0 0 " + sent) + "\n";
    };
    Fixture f;
    AddHost(f);
    f.system->AddFile("/proc/net/dev", counters("1000", "2000"));
    f.system->AddFile("/proc/net/route", blank + "\n" + padded("eth0\t00000000") + "\n" +
                                             padded("eth0\t00000000\tFE01A8C0") + "\n");
    f.system->AddFile("/etc/resolv.conf", blank + "\n" + padded("nameserver 1.2.3") + "\n" + "nameserver" +
                                              std::string(limit - 18, ' ') + "10.0.0.1\n");
    auto collector = f.Make();
    f.system->AddFile("/proc/net/dev", counters("11000", "22000"));
    f.system->FireTimers();

    const auto usage = collector.GetNetworkUsage();
    ASSERT_TRUE(usage);
    ASSERT_THAT(Names(*usage), ElementsAre("eth0"));
    EXPECT_EQ((*usage)[0].receivedBytesPerSecond, 1000u);
    EXPECT_EQ((*usage)[0].sentBytesPerSecond, 2000u);
    const auto adapters = collector.GetAdapterList();
    ASSERT_TRUE(adapters);
    ASSERT_THAT(Names(*adapters), ElementsAre("ETH2", "br0", "eth0", "eth1", "wlan0"));
    EXPECT_EQ((*adapters)[2].gateway, "192.168.1.254");
    EXPECT_EQ((*adapters)[2].dns1, "10.0.0.1");
    EXPECT_EQ((*adapters)[2].dns2, "");
}
} // namespace
