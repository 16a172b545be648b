#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Types
{
// One address of an adapter.
struct NetworkAddress
{
    std::string address; // numeric text as inet_ntop writes it
    bool isIPv6 = false;
    std::string netmask; // dotted IPv4 mask; empty for IPv6 and when none is reported
};

// One interface that has at least one IPv4 or IPv6 address.
struct NetworkAdapter
{
    std::string name;
    // "eth", "wlan", "bridge", "bonding", "tap", "vlan", "ppp", "ipip", "lo", "gre",
    // "tun", "other", or empty when /sys does not tell.
    std::string type;
    std::vector<NetworkAddress> addresses; // in the order getifaddrs lists them
    std::string gateway;                   // from /proc/net/route, or empty
    std::string broadcast;                 // of the first IPv4 address that has one
    std::string dns1;                      // the computer's name servers, the same on every adapter
    std::string dns2;
    bool dhcpEnabled = false;
    bool isUp = false;
};

// Traffic of one interface over the last sampling period.
struct NetworkUsage
{
    std::string interfaceName; // as /proc/net/dev writes it, lower-cased
    std::uint64_t receivedBytesPerSecond = 0;
    std::uint64_t sentBytesPerSecond = 0;
};
} // namespace Types
