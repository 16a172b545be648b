#pragma once

#include "common/NotificationPriority.h"

#include <cstdint>
#include <string>
#include <vector>

struct PingResponseEntry
{
    std::string Alias;
    std::string Address;
    std::int64_t Milliseconds = 0;
    std::int64_t Seconds = 0;
    NotificationPriority PriorityOnSlowResponse = NotificationPriority::Low;
    NotificationPriority PriorityOnNoResponse = NotificationPriority::Low;
};

struct MonitoredPortEntry
{
    std::int32_t Type = 0; // 0 tcp, 1 udp
    std::uint16_t Number = 0;
    std::string Name;
    std::string Address;
};

struct HddEntry
{
    std::string Path;
    double Percentage = 0.0;
    NotificationPriority Priority = NotificationPriority::Low;
};

struct WebSiteEntry
{
    std::int32_t Type = 0; // 0 get, 1 head
    std::string Url;
    std::string Name;
};

struct CertificateEntry
{
    std::string Server;
    std::uint16_t Port = 443;
};

// One configured service; shared with the service monitor, which fills Pids on
// its own copies.
struct MonitoredService
{
    std::string Name;
    std::string DisplayName;
    std::string Path;
    std::string StartParameters;
    std::int32_t DaemonType = 0; // 0 none, 1 sysvinit, 2 upstart, 3 systemd, 4 bsd
    bool IsDaemon = false;
    std::vector<std::int32_t> Pids;
    bool CanBeStopped = false;
};
using MonitoredServiceEntry = MonitoredService;

// The file's own settings. Password is always plain text in memory; the file
// holds its protected form.
struct ConfigurationValues
{
    std::string Token;
    std::string Username;
    std::string Password;
    bool UseCustomServer = false;
    std::string CustomServerAddress;
    std::string ComputerName;
    std::string ComputerGroup;
    bool ProxyEnabled = false;
    std::string ProxyHost;
    std::uint16_t ProxyPort = 8080;
    std::string ProxyUser;
    std::string ProxyPassword;
    bool Debug = false;
    bool LogTraffic = false;
    bool MaintenanceMode = false;
    bool AutoUpdate = false;
    bool FileBrowsing = false;
    bool WoWANEnabled = false;
    std::uint16_t WoWANPort = 0;
    bool SSLCertificateExpirationEnabled = false;
    std::int64_t SSLCertificateExpirationHours = 0;
    NotificationPriority SSLCertificateExpirationPriority = NotificationPriority::Low;
    bool WebSiteNotAvailableEnabled = false;
    std::int64_t WebSiteNotAvailableMinutes = 0;
    NotificationPriority WebSiteNotAvailablePriority = NotificationPriority::Low;
    bool ServiceStoppedEnabled = false;
    std::int64_t ServiceStoppedMinutes = 0;
    NotificationPriority ServiceStoppedPriority = NotificationPriority::Low;
    std::vector<std::string> NetworkInterfaces;
    std::vector<PingResponseEntry> PingResponses;
    std::vector<MonitoredPortEntry> MonitoredPorts;
    std::vector<HddEntry> LowHDDSpace;
    std::vector<WebSiteEntry> WebSites;
    std::vector<CertificateEntry> Certificates;
    std::vector<MonitoredService> MonitoredServices;
};
