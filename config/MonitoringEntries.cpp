#include "config/MonitoringEntries.h"

#include <tuple>

bool MonitoredPortEntryLess(const MonitoredPortEntry& a, const MonitoredPortEntry& b)
{
    return std::tie(a.Number, a.Type, a.Address, a.Name) < std::tie(b.Number, b.Type, b.Address, b.Name);
}

bool WebSiteEntryLess(const WebSiteEntry& a, const WebSiteEntry& b)
{
    return std::tie(a.Url, a.Type, a.Name) < std::tie(b.Url, b.Type, b.Name);
}

bool CertificateEntryLess(const CertificateEntry& a, const CertificateEntry& b)
{
    return std::tie(a.Port, a.Server) < std::tie(b.Port, b.Server);
}

std::string PingResponseEntryKey(const PingResponseEntry& entry)
{
    return entry.Address + "_" + std::to_string(entry.Milliseconds) + "_" +
           std::to_string(entry.Seconds / 60);
}

std::string PingResponseEntryDisplayName(const PingResponseEntry& entry)
{
    if (entry.Alias.empty())
        return entry.Address;
    return entry.Alias + " (" + entry.Address + ")";
}
