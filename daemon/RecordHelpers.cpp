#include "daemon/RecordHelpers.h"

#include "common/LogManager.h"
#include "daemon/DaemonGlobals.h"
#include "policy/ServerSupportedFeatures.h"
#include "soap/client/Connection.h"

#include <array>
#include <ctime>
#include <exception>
#include <tuple>

std::unique_ptr<Connection> CreateConnection()
{
    return std::make_unique<Connection>();
}

bool ServerSupportsPingHistories()
{
    try
    {
        auto connection = CreateConnection();
        const std::optional<std::string> text = connection->getServerSupportedFeatures(ComputerId());
        if (!text || text->empty())
            return false;
        return GroupPolicy::ParseServerSupportedFeatures(*text)[ServerSupportedFeatures::GroupPolicyProfiles];
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::string LocalTimeText(std::time_t when)
{
    std::tm local{};
    if (!localtime_r(&when, &local))
        return {};
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y\n", &local) == 0)
        return {};
    return buffer;
}

std::string FirstIPv4Address(const std::vector<Types::NetworkAddress>& addresses)
{
    for (const Types::NetworkAddress& address : addresses)
        if (!address.isIPv6)
            return address.address;
    return {};
}

NetworkInterfacesPublisher::NetworkInterfacesPublisher(MacLookup macOf, Sender send)
    : m_macOf(std::move(macOf)), m_send(std::move(send))
{
}

void NetworkInterfacesPublisher::Publish(const std::vector<Types::NetworkAdapter>& adapters)
{
    std::string summary;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Types::NetworkAdapter& adapter : adapters)
    {
        if (adapter.addresses.empty())
            continue;
        const std::optional<std::string> mac = m_macOf(adapter.name);
        const std::string ipv4 = FirstIPv4Address(adapter.addresses);
        if (!mac || ipv4.empty())
            continue;
        if (!summary.empty())
            summary += "-";
        summary += *mac + "-" + ipv4;
        pairs.emplace_back(ipv4, *mac);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (summary == m_summary)
        return;
    // Kept only once the server took it, so a failed send is repeated next pass.
    if (m_send(pairs))
        m_summary = summary;
}

std::string NetworkInterfacesPublisher::Summary() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_summary;
}

void PublishNetworkInterfaces(const std::vector<Types::NetworkAdapter>& adapters)
{
    static NetworkInterfacesPublisher publisher(
        [](const std::string& name) -> std::optional<std::string>
        {
            const auto dataSource = std::atomic_load(&g_dataSource);
            if (!dataSource || !dataSource->GetNetworkCollector())
                return std::nullopt;
            return dataSource->GetNetworkCollector()->GetMacAddress(name);
        },
        [](const std::vector<std::pair<std::string, std::string>>& pairs)
        {
            try
            {
                auto connection = CreateConnection();
                return connection->registerNetworkInterfacesV2(ComputerId(), pairs);
            }
            catch (const std::exception& e)
            {
                OVIK_LOG(error) << "Failed to register network interfaces: " << e.what();
                return false;
            }
        });
    const auto dataSource = std::atomic_load(&g_dataSource);
    if (!dataSource || !dataSource->IsRunning())
        return;
    publisher.Publish(adapters);
}

namespace
{
std::mutex g_broadcastAddressesMutex;
std::vector<std::string> g_broadcastAddresses;
} // namespace

void UpdateBroadcastAddresses(const std::vector<Types::NetworkAdapter>& adapters)
{
    std::vector<std::string> addresses;
    for (const Types::NetworkAdapter& adapter : adapters)
        if (!adapter.broadcast.empty())
            addresses.push_back(adapter.broadcast);
    std::lock_guard<std::mutex> lock(g_broadcastAddressesMutex);
    g_broadcastAddresses = std::move(addresses);
}

std::vector<std::string> BroadcastAddresses()
{
    std::lock_guard<std::mutex> lock(g_broadcastAddressesMutex);
    return g_broadcastAddresses;
}

bool IsExcludedMountPoint(const std::string& path)
{
    static const std::array<std::string, 7> prefixes = {"/boot", "/dev",       "/run",          "/snap",
                                                        "/sys",  "/var/dhcpd", "/var/lib/lxcfs"};
    for (const std::string& prefix : prefixes)
        if (path.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

std::string MakeAlertKey(std::int32_t first, std::int32_t second, std::int64_t third)
{
    return std::to_string(first) + "_" + std::to_string(second) + "_" + std::to_string(third);
}
