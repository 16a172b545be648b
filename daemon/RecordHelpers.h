#pragma once

// Small routines of the daemon that many threads share: short-lived server
// connections, the network interface publication, and the keys, names and
// orderings of the monitoring records.

#include "common/NotificationPriority.h"
#include "config/ConfigurationValues.h"
#include "config/MonitoringEntries.h"
#include "data/NetworkTypes.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Connection;

// A new connection with the settings of the current configuration.
std::unique_ptr<Connection> CreateConnection();

// Whether the server keeps ping histories per host (its eighth feature flag);
// false when it cannot be asked.
bool ServerSupportsPingHistories();

// The local time in asctime's form, with its line feed, as the debug lines
// print it; safe from any thread. Empty when it cannot be broken down.
std::string LocalTimeText(std::time_t when);

// The address of the first IPv4 entry, or empty.
std::string FirstIPv4Address(const std::vector<Types::NetworkAddress>& addresses);

// Sends the list of (IPv4 address, MAC address) pairs of the adapters when it
// differs from the last list the server accepted.
class NetworkInterfacesPublisher
{
  public:
    using MacLookup = std::function<std::optional<std::string>(const std::string& interfaceName)>;
    using Sender = std::function<bool(const std::vector<std::pair<std::string, std::string>>& pairs)>;

    NetworkInterfacesPublisher(MacLookup macOf, Sender send);
    void Publish(const std::vector<Types::NetworkAdapter>& adapters);
    std::string Summary() const;

  private:
    MacLookup m_macOf;
    Sender m_send;
    mutable std::mutex m_mutex;
    std::string m_summary;
};

// The publication of the data collection thread, through the data source's
// network collector and a new connection.
void PublishNetworkInterfaces(const std::vector<Types::NetworkAdapter>& adapters);

// The broadcast addresses of the adapters, for Wake-on-LAN.
void UpdateBroadcastAddresses(const std::vector<Types::NetworkAdapter>& adapters);
std::vector<std::string> BroadcastAddresses();

bool IsExcludedMountPoint(const std::string& path);
std::string MakeAlertKey(std::int32_t first, std::int32_t second, std::int64_t third);
