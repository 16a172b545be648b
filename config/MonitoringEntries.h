#pragma once

// Orderings, keys and names of the configured monitoring targets, shared by the
// monitors that keep results per target and the alerts that read them.

#include "config/ConfigurationValues.h"

#include <string>

// Strict orderings, field by field, texts as byte strings: ports by number,
// type, address, name; web sites by URL, type, name; certificates by port,
// server.
bool MonitoredPortEntryLess(const MonitoredPortEntry& a, const MonitoredPortEntry& b);
bool WebSiteEntryLess(const WebSiteEntry& a, const WebSiteEntry& b);
bool CertificateEntryLess(const CertificateEntry& a, const CertificateEntry& b);

// "<address>_<milliseconds>_<minutes>".
std::string PingResponseEntryKey(const PingResponseEntry& entry);
// "<alias> (<address>)", or the address alone without an alias.
std::string PingResponseEntryDisplayName(const PingResponseEntry& entry);

struct MonitoredPortEntryOrder
{
    bool operator()(const MonitoredPortEntry& a, const MonitoredPortEntry& b) const
    {
        return MonitoredPortEntryLess(a, b);
    }
};
struct WebSiteEntryOrder
{
    bool operator()(const WebSiteEntry& a, const WebSiteEntry& b) const { return WebSiteEntryLess(a, b); }
};
struct CertificateEntryOrder
{
    bool operator()(const CertificateEntry& a, const CertificateEntry& b) const
    {
        return CertificateEntryLess(a, b);
    }
};
