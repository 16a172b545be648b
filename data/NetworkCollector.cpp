#include "data/NetworkCollector.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "util/IFileSystem.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"
#include "util/ScopeGuard.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <net/if.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace Data
{
namespace
{
const char* const NetDevPath = "/proc/net/dev";
const char* const RoutePath = "/proc/net/route";
const char* const ResolvConfPath = "/etc/resolv.conf";

const Util::TextPattern& CountersPattern()
{
    static const Util::TextPattern pattern(
        R"(^(\S+):\s+(\d+)\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+(\d+)\s+)");
    return pattern;
}

const Util::TextPattern& RoutePattern()
{
    static const Util::TextPattern pattern(R"(^(\S+)\s+[0-9a-f]+\s+([0-9a-f]+))");
    return pattern;
}

const Util::TextPattern& NameServerPattern()
{
    static const Util::TextPattern pattern(R"(^[^#\s]+\s+(\d+\.\d+\.\d+\.\d+))");
    return pattern;
}

std::optional<Util::TextPattern::Groups> SearchLine(const std::string& line, const Util::TextPattern& pattern)
{
    if (line.size() > MaxLineLength)
        return std::nullopt;
    return pattern.Search(line);
}

// A request for one interface, or nothing when the name cannot be one: the
// kernel's names are shorter than IFNAMSIZ and hold no NUL byte.
std::optional<struct ifreq> MakeRequest(const std::string& interfaceName)
{
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ ||
        interfaceName.find('\0') != std::string::npos)
        return std::nullopt;
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
    return request;
}

std::optional<std::string> AddressText(int family, const void* address, socklen_t size)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, buffer, size) == nullptr)
        return std::nullopt;
    return std::string(buffer);
}

// A netmask or broadcast address of an IPv4 entry, as dotted text.
std::optional<std::string> Ipv4Text(const struct sockaddr* address)
{
    const auto* ipv4 = reinterpret_cast<const struct sockaddr_in*>(address);
    return AddressText(AF_INET, &ipv4->sin_addr, INET_ADDRSTRLEN);
}
} // namespace

NetworkCollector::NetworkCollector(const Util::IUtilFactory& utilFactory, const std::chrono::seconds& period)
    : m_fileSystem(utilFactory.CreateFileSystem()), m_systemApi(utilFactory.CreateSystemApiWrapper()),
      m_timer(utilFactory.CreateTimer()), m_period(period)
{
    if (!m_fileSystem || !m_systemApi || !m_timer)
    {
        OVIK_LOG(error) << "Failed to create the network collector: a platform service is unavailable";
        throw std::runtime_error("network collector: platform service unavailable");
    }
    // The rates are divided by the period.
    if (m_period < std::chrono::seconds(1))
    {
        OVIK_LOG(warning) << "Network sampling period of " << m_period.count() << " s raised to 1 s";
        m_period = std::chrono::seconds(1);
    }
    m_previousSample = ReadInterfaceCounters();
    m_timer->FireRepeatedly(std::chrono::duration_cast<std::chrono::milliseconds>(m_period),
                            [this] { UpdateNetworkUsage(); });
}

NetworkCollector::~NetworkCollector()
{
    // The callback uses the maps, so its thread must end before they go.
    m_timer->Stop();
}

void NetworkCollector::Stop()
{
    m_timer->Stop();
}

std::optional<std::string> NetworkCollector::GetMacAddress(const std::string& interfaceName) const
{
    auto request = MakeRequest(interfaceName);
    if (!request)
        return std::nullopt;
    const int descriptor = m_systemApi->Socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor < 0)
        return std::nullopt;
    auto closer = Util::MakeScopeGuard([&] { m_systemApi->Close(descriptor); });
    if (m_systemApi->Ioctl(descriptor, SIOCGIFHWADDR, &*request) == -1)
        return std::nullopt;
    try
    {
        return FormatMacAddress(std::string(request->ifr_hwaddr.sa_data, 6));
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::optional<std::vector<Types::NetworkAdapter>> NetworkCollector::GetAdapterList() const
{
    try
    {
        const auto [dns1, dns2] = ReadDnsServers();
        const auto gateways = ReadGateways();

        struct ifaddrs* list = m_systemApi->GetIfAddrs();
        if (list == nullptr)
        {
            ReportOnce(m_interfaceListFailureLogged,
                       std::string("Failed to list the network interfaces: ") + std::strerror(errno));
            return std::nullopt;
        }
        m_interfaceListFailureLogged = false;
        auto release = Util::MakeScopeGuard([&] { m_systemApi->FreeIfAddrs(list); });

        std::map<std::string, Types::NetworkAdapter> adapters;
        for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
        {
            if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || entry->ifa_name[0] == '\0')
                continue;
            const int family = entry->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6)
                continue;
            const std::string name = entry->ifa_name;
            const int flags = GetAdapterFlags(name);
            if (flags == -1 || (flags & IFF_LOOPBACK) != 0 || (flags & IFF_POINTOPOINT) != 0)
                continue;

            std::optional<std::string> address;
            std::string netmask;
            std::string broadcast;
            if (family == AF_INET)
            {
                address = Ipv4Text(entry->ifa_addr);
                if (!address)
                    continue;
                if (entry->ifa_netmask != nullptr)
                {
                    auto text = Ipv4Text(entry->ifa_netmask);
                    if (!text)
                        continue;
                    netmask = *text;
                }
                if (entry->ifa_broadaddr != nullptr)
                {
                    auto text = Ipv4Text(entry->ifa_broadaddr);
                    if (!text)
                        continue;
                    broadcast = *text;
                }
            }
            else
            {
                const auto* ipv6 = reinterpret_cast<const struct sockaddr_in6*>(entry->ifa_addr);
                address = AddressText(AF_INET6, &ipv6->sin6_addr, INET6_ADDRSTRLEN);
                if (!address)
                    continue;
            }

            const auto gateway = gateways.find(name);
            const Types::NetworkAddress record{*address, family == AF_INET6, netmask};
            auto known = adapters.find(name);
            if (known != adapters.end())
            {
                known->second.addresses.push_back(record);
                if (known->second.broadcast.empty())
                    known->second.broadcast = broadcast;
                continue;
            }
            Types::NetworkAdapter adapter;
            adapter.name = name;
            adapter.type = GetInterfaceType(name);
            adapter.addresses.push_back(record);
            adapter.gateway = gateway != gateways.end() ? gateway->second : std::string();
            adapter.broadcast = broadcast;
            adapter.dns1 = dns1;
            adapter.dns2 = dns2;
            adapter.dhcpEnabled = IsDhcpEnabled(name);
            adapter.isUp = (flags & IFF_UP) != 0;
            adapters.emplace(name, std::move(adapter));
        }

        std::vector<Types::NetworkAdapter> result;
        result.reserve(adapters.size());
        for (auto& [name, adapter] : adapters)
            result.push_back(std::move(adapter));
        return result;
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Failed to list the network adapters: " << error.what();
        return std::nullopt;
    }
}

std::optional<std::vector<Types::NetworkUsage>> NetworkCollector::GetNetworkUsage()
{
    try
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_currentUsage.empty())
            return std::nullopt;
        std::vector<Types::NetworkUsage> result;
        for (const auto& [name, usage] : m_currentUsage)
        {
            const int flags = GetAdapterFlags(name);
            if (flags == -1 || (flags & IFF_LOOPBACK) != 0 || (flags & IFF_POINTOPOINT) != 0 ||
                (flags & IFF_UP) == 0)
                continue;
            result.push_back(usage);
        }
        return result;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

int NetworkCollector::GetAdapterFlags(const std::string& interfaceName) const
{
    auto request = MakeRequest(interfaceName);
    if (!request)
        return -1;
    const int descriptor = m_systemApi->Socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor < 0)
        return -1;
    auto closer = Util::MakeScopeGuard([&] { m_systemApi->Close(descriptor); });
    if (m_systemApi->Ioctl(descriptor, SIOCGIFFLAGS, &*request) == -1)
        return -1;
    // Zero-extended, so that a flag word with every bit set is not mistaken for -1.
    return static_cast<int>(static_cast<unsigned short>(request->ifr_flags));
}

std::map<std::string, NetworkCollector::Counters> NetworkCollector::ReadInterfaceCounters() const
{
    std::map<std::string, Counters> counters;
    const auto content = m_fileSystem->ReadFile(NetDevPath);
    if (!content)
    {
        ReportOnce(m_countersFailureLogged,
                   std::string("Failed to read interface counters: ") + NetDevPath + " cannot be read");
        return counters;
    }
    try
    {
        for (const auto& rawLine : Util::SplitString(*content, '\n'))
        {
            const std::string line = Util::ToLower(Util::Trim(rawLine));
            const auto match = SearchLine(line, CountersPattern());
            if (!match)
                continue;
            const auto received = Util::ParseUInt64((*match)[2]);
            const auto sent = Util::ParseUInt64((*match)[3]);
            if (!received || !sent)
                continue;
            counters[(*match)[1]] = Counters(*received, *sent);
        }
    }
    catch (const std::exception&)
    {
        // Out of memory: what was read so far is the sample.
    }
    if (counters.empty())
        ReportOnce(m_countersFailureLogged,
                   std::string("Failed to read interface counters: no interface line in ") + NetDevPath);
    else
        m_countersFailureLogged = false;
    return counters;
}

void NetworkCollector::UpdateNetworkUsage()
{
    try
    {
        auto sample = ReadInterfaceCounters();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_currentUsage.clear();
        if (sample.empty())
        {
            m_previousSample.clear();
            return;
        }
        const auto seconds = static_cast<std::uint64_t>(m_period.count());
        for (const auto& [name, counters] : sample)
        {
            const auto previous = m_previousSample.find(name);
            if (previous == m_previousSample.end())
                continue;
            // A counter that went back (interface reset or re-created) gives 0, not a wrapped difference.
            const auto& [oldReceived, oldSent] = previous->second;
            Types::NetworkUsage usage;
            usage.interfaceName = name;
            usage.receivedBytesPerSecond =
                counters.first > oldReceived ? (counters.first - oldReceived) / seconds : 0;
            usage.sentBytesPerSecond = counters.second > oldSent ? (counters.second - oldSent) / seconds : 0;
            m_currentUsage.emplace(name, std::move(usage));
        }
        m_previousSample = std::move(sample);
    }
    catch (const std::exception&)
    {
        // Out of memory on the timer thread: keep what is stored; the next period tries again.
    }
}

std::map<std::string, std::string> NetworkCollector::ReadGateways() const
{
    std::map<std::string, std::string> gateways;
    const auto content = m_fileSystem->ReadFile(RoutePath);
    if (!content)
        return gateways;
    try
    {
        for (const auto& rawLine : Util::SplitString(*content, '\n'))
        {
            // The kernel writes upper-case digits; the pattern takes lower case.
            const std::string line = Util::ToLower(Util::Trim(rawLine));
            const auto match = SearchLine(line, RoutePattern());
            if (!match)
                continue;
            const std::string field = (*match)[2];
            const unsigned long value = std::strtoul(field.c_str(), nullptr, 16);
            if (value == 0)
                continue;
            // The field is the address in network byte order printed as a host-order number.
            const auto address = static_cast<std::uint32_t>(value);
            char buffer[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &address, buffer, sizeof(buffer)) == nullptr)
                continue;
            gateways[(*match)[1]] = buffer;
        }
    }
    catch (const std::exception&)
    {
    }
    return gateways;
}

std::pair<std::string, std::string> NetworkCollector::ReadDnsServers() const
{
    const auto content = m_fileSystem->ReadFile(ResolvConfPath);
    if (!content)
        return {};
    std::vector<std::string> servers;
    try
    {
        for (const auto& rawLine : Util::SplitString(*content, '\n'))
        {
            const std::string line = Util::Trim(rawLine);
            if (const auto match = SearchLine(line, NameServerPattern()))
                servers.push_back((*match)[1]);
        }
    }
    catch (const std::exception&)
    {
    }
    // Only one or two servers are reported; three or more give none.
    if (servers.size() == 1)
        return {servers[0], std::string()};
    if (servers.size() == 2)
        return {servers[0], servers[1]};
    return {};
}

bool NetworkCollector::IsDhcpEnabled(const std::string& interfaceName) const
{
    for (const char* folder : {"/var/lib/dhcp", "/var/lib/dhclient", "/var/state/dhcp"})
    {
        if (!m_fileSystem->Exists(folder))
            continue;
        const auto leases = m_fileSystem->ReadFile(std::filesystem::path(folder) / "dhclient.leases");
        if (!leases)
            continue;
        return leases->find(interfaceName) != std::string::npos;
    }
    return false;
}

std::string NetworkCollector::GetInterfaceType(const std::string& interfaceName) const
{
    const auto content =
        m_fileSystem->ReadFile(std::filesystem::path("/sys/class/net") / interfaceName / "type");
    if (!content)
        return std::string();
    const auto value = Util::ParseUInt64(Util::Trim(*content));
    if (!value)
        return std::string();
    switch (*value)
    {
    case 1:
        break;
    case 512:
        return "ppp";
    case 768:
        return "ipip";
    case 772:
        return "lo";
    case 778:
        return "gre";
    case 65534:
        return "tun";
    default:
        return "other";
    }
    const std::string base = "/sys/class/net/" + interfaceName;
    if (m_fileSystem->Exists(base + "/wireless") && m_fileSystem->Exists(base + "/phy80211"))
        return "wlan";
    if (m_fileSystem->Exists(base + "/bridge"))
        return "bridge";
    if (m_fileSystem->Exists(base + "/bonding"))
        return "bonding";
    if (m_fileSystem->Exists(base + "/tap"))
        return "tap";
    if (m_fileSystem->Exists("/proc/net/vlan/" + interfaceName))
        return "vlan";
    return "eth";
}

std::string NetworkCollector::FormatMacAddress(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i > 0)
            text += ':';
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}
} // namespace Data
