// The config.xml format: the value rules and the reading of the file into
// ConfigurationValues and PolicySettings, with the normalising rewrite.
#include "common/LogManager.h"
#include "config/Configuration.h"
#include "config/ConfigurationXml.h"
#include "util/StringUtils.h"
#include "util/ValueProtection.h"

#include <cstring>
#include <stdexcept>

namespace ConfigXml
{
namespace
{
std::string Text(const char* data, std::size_t size)
{
    return std::string(data, size);
}

std::optional<bool> ParseBoolText(const Node* node)
{
    std::string text = Util::ToLower(Text(node->value(), node->value_size()));
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return std::nullopt;
}

// Strict: exactly "true" or "false", anything else is "not set".
std::optional<bool> GetBoolAttribute(const Node* node, const char* name)
{
    auto value = GetAttribute(node, name);
    if (value && *value == "true")
        return true;
    if (value && *value == "false")
        return false;
    return std::nullopt;
}
} // namespace

const char* Intern(Document& document, const std::string& text)
{
    return document.allocate_string(text.c_str(), text.size() + 1);
}

Node* FindChild(Node* parent, const char* name)
{
    if (parent == nullptr)
        return nullptr;
    for (Node* child = parent->first_node(); child != nullptr; child = child->next_sibling())
    {
        if (child->type() == rapidxml::node_element && std::strcmp(child->name(), name) == 0)
            return child;
    }
    return nullptr;
}

Node* RequireChild(Node* parent, const char* name)
{
    Node* child = FindChild(parent, name);
    if (child == nullptr)
        throw std::runtime_error(std::string("No '") + name + "' node found");
    return child;
}

std::optional<std::string> GetAttribute(const Node* node, const char* name)
{
    const Attribute* attribute = node->first_attribute(name);
    if (attribute == nullptr)
        return std::nullopt;
    return Text(attribute->value(), attribute->value_size());
}

void ReadSwitchElement(Node* config, const char* name, bool& field)
{
    Node* element = FindChild(config, name);
    if (element == nullptr)
        return;
    if (auto value = ParseBoolText(element))
        field = *value;
    if (auto value = GetBoolAttribute(element, "Enabled"))
        field = *value;
}
} // namespace ConfigXml

namespace
{
using namespace ConfigXml;

void ReadBoolChild(Node* parent, const char* name, bool& field)
{
    Node* child = FindChild(parent, name);
    if (child == nullptr)
        return;
    if (auto value = ParseBoolText(child))
        field = *value;
}

std::string GetNonEmptyAttribute(const Node* node, const char* name, const std::string& fallback = {})
{
    auto value = GetAttribute(node, name);
    return value && !value->empty() ? *value : fallback;
}

Node* ReadBoolAttributeOfChild(Node* parent, const char* childName, const char* attribute, bool& target)
{
    Node* child = FindChild(parent, childName);
    if (child == nullptr)
        return nullptr;
    if (auto value = GetAttribute(child, attribute))
    {
        std::string lowered = Util::ToLower(*value);
        if (lowered == "true")
            target = true;
        else if (lowered == "false")
            target = false;
    }
    return child;
}

Node* ReadOptionalBoolAttributeOfChild(Node* parent, const char* childName, const char* attribute,
                                       std::optional<bool>& target)
{
    Node* child = FindChild(parent, childName);
    if (child == nullptr)
        return nullptr;
    if (auto value = GetAttribute(child, attribute))
    {
        std::string lowered = Util::ToLower(*value);
        if (lowered == "true")
            target = true;
        else if (lowered == "false")
            target = false;
    }
    return child;
}

std::string RequireAttribute(const Node* node, const char* name, const char* element)
{
    auto value = GetAttribute(node, name);
    if (!value)
        throw std::runtime_error(std::string("No '") + name + "' attribute found for '" + element + "' node");
    if (value->empty())
        throw std::runtime_error(std::string("Attribute '") + name + "' for '" + element +
                                 "' node is invalid");
    return *value;
}

bool RequireBoolAttribute(const Node* node, const char* name, const char* element)
{
    auto value = Util::ParseBool(RequireAttribute(node, name, element));
    if (!value)
        throw std::runtime_error(std::string("Value for '") + name + "' attribute '" + element +
                                 "' node is invalid");
    return *value;
}

std::int32_t RequireIntAttribute(const Node* node, const char* name, const char* element, std::int32_t low,
                                 std::int32_t high)
{
    auto value = Util::ParseInt(RequireAttribute(node, name, element));
    if (!value)
        throw std::runtime_error(std::string("Value for '") + name + "' attribute '" + element +
                                 "' node is not a valid number");
    if (*value < low || *value > high)
        throw std::runtime_error(std::string("Values for '") + name + "' attribute '" + element +
                                 "' node should be between " + std::to_string(low) + " and " +
                                 std::to_string(high));
    return *value;
}

// A bad or missing port keeps the default without an error.
bool ReadPortAttribute(const Node* node, const char* name, const char* element, std::uint16_t& port)
{
    try
    {
        port = static_cast<std::uint16_t>(RequireIntAttribute(node, name, element, 1, 65535));
        return true;
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
}

std::optional<NotificationPriority> ReadPriority(const Node* node, const char* name, const char* element)
{
    if (node->first_attribute(name) == nullptr)
        return std::nullopt;
    return NotificationPriorityFromConfig(RequireIntAttribute(node, name, element, 0, 3));
}

// List items run from the first item to the end of the parent or the first
// comment, whatever the siblings are called; only enabled ones count.
template <typename Visit> void ForEachEnabledItem(Node* container, const char* itemName, Visit visit)
{
    for (Node* node = FindChild(container, itemName); node != nullptr; node = node->next_sibling())
    {
        if (node->type() == rapidxml::node_comment)
            break;
        if (node->type() != rapidxml::node_element)
            continue;
        if (GetBoolAttribute(node, "Enabled") == true)
            visit(node);
    }
}

// A text of the protected form's shape: even hex cipher blocks plus the marker.
// Such a text is never taken as a plain password.
bool LooksProtected(const std::string& text)
{
    return Util::HasProtectedValueShape(text);
}

void ReadAccount(Document& document, Node* config, ConfigurationValues& values, bool& changed)
{
    Node* account = RequireChild(config, "Account");
    auto token = GetAttribute(account, "Token");
    if (!token)
    {
        account->append_attribute(document.allocate_attribute("Token", ""));
        changed = true;
    }
    else if (!token->empty())
    {
        // With a token the credentials and the custom server are not used.
        values.Token = *token;
        return;
    }
    else if (account->first_attribute("Username") == nullptr &&
             account->first_attribute("Password") == nullptr)
    {
        throw std::runtime_error("Invalid Token found in configuration");
    }

    if (auto username = GetAttribute(account, "Username"))
    {
        if (username->size() < 6)
            throw std::runtime_error("Invalid Username found in configuration");
        values.Username = *username;
    }

    if (Attribute* password = account->first_attribute("Password"))
    {
        std::string stored = Text(password->value(), password->value_size());
        if (stored.size() < 6)
            throw std::runtime_error("Invalid Password found in configuration");
        if (Util::IsEncryptedValue(stored, values.Username))
        {
            std::string plain;
            if (Util::DecryptValue(plain, stored, values.Username))
                values.Password = plain;
            else
                OVIK_LOG(error) << "The stored password could not be decrypted; it is left as it is";
        }
        else if (LooksProtected(stored))
        {
            // Most likely protected under another user name: taking it as plain text
            // would protect the protected text and lose the password for good.
            OVIK_LOG(error)
                << "The stored password is protected but does not match the configured user name; "
                   "it is left as it is";
        }
        else
        {
            values.Password = stored;
            std::string protectedText;
            if (Util::EncryptValue(protectedText, stored, values.Username))
            {
                password->value(Intern(document, protectedText));
                changed = true;
            }
        }
    }

    values.UseCustomServer = GetBoolAttribute(account, "UseCustomServer").value_or(false);
    if (values.UseCustomServer)
        values.CustomServerAddress = RequireAttribute(account, "CustomServerAddress", "Account");
}

void ReadComputerInformation(Node* config, ConfigurationValues& values)
{
    Node* information = FindChild(config, "ComputerInformation");
    if (information == nullptr)
        return;
    values.ComputerName = GetNonEmptyAttribute(information, "Name");
    values.ComputerGroup = GetNonEmptyAttribute(information, "Group");
}

void ReadProxy(Node* config, ConfigurationValues& values)
{
    Node* proxy = FindChild(config, "Proxy");
    if (proxy == nullptr || GetBoolAttribute(proxy, "Enabled") != true)
        return;
    values.ProxyEnabled = true;
    values.ProxyHost = RequireAttribute(proxy, "Host", "Proxy");
    ReadPortAttribute(proxy, "Port", "Proxy", values.ProxyPort);
    values.ProxyUser = GetNonEmptyAttribute(proxy, "User");
    values.ProxyPassword = GetNonEmptyAttribute(proxy, "Password");
}

void ReadFileBrowsing(Document& document, Node* config, ConfigurationValues& values, bool& changed)
{
    if (Node* fileBrowsing = FindChild(config, "FileBrowsing"))
    {
        values.FileBrowsing = GetBoolAttribute(fileBrowsing, "Enabled").value_or(false);
        return;
    }
    config->append_node(document.allocate_node(rapidxml::node_comment, nullptr, "File Browsing"));
    Node* element = document.allocate_node(rapidxml::node_element, "FileBrowsing");
    element->append_attribute(document.allocate_attribute("Enabled", "false"));
    config->append_node(element);
    values.FileBrowsing = false;
    changed = true;
}

void ReadMonitoredServices(Node* config, ConfigurationValues& values)
{
    ForEachEnabledItem(
        FindChild(config, "MonitoredServices"), "Service",
        [&](Node* node)
        {
            MonitoredService service;
            service.Name = RequireAttribute(node, "Name", "Service");
            service.DisplayName = GetNonEmptyAttribute(node, "DisplayName", service.Name);
            service.IsDaemon = RequireBoolAttribute(node, "IsDaemon", "Service");
            service.Path = GetNonEmptyAttribute(node, "Path");
            service.StartParameters = GetNonEmptyAttribute(node, "StartParameters");
            service.CanBeStopped = RequireBoolAttribute(node, "CanBeStopped", "Service");
            std::string type = Util::ToLower(GetNonEmptyAttribute(node, "DaemonType"));
            static const char* const types[] = {"none", "sysvinit", "upstart", "systemd", "bsd"};
            service.DaemonType = -1;
            if (type.empty())
                service.DaemonType = 0;
            for (int i = 0; i < 5 && service.DaemonType < 0; ++i)
            {
                if (type == types[i])
                    service.DaemonType = i;
            }
            if (service.DaemonType < 0)
                throw std::runtime_error("Value 'DaemonType' attribute found for 'Service' node " +
                                         service.Name +
                                         " is invalid. Should be NONE, SYSVINIT, BSD, UPSTART or SYSTEMD");
            values.MonitoredServices.push_back(std::move(service));
        });
}

void ReadNetwork(Node* config, ConfigurationValues& values)
{
    Node* network = FindChild(config, "Network");
    ForEachEnabledItem(
        FindChild(network, "MonitoredPorts"), "Port",
        [&](Node* node)
        {
            MonitoredPortEntry port;
            port.Number = static_cast<std::uint16_t>(RequireIntAttribute(node, "Number", "Port", 1, 65535));
            std::string type = Util::ToLower(RequireAttribute(node, "Type", "Port"));
            if (type == "tcp")
                port.Type = 0;
            else if (type == "udp")
                port.Type = 1;
            else
                throw std::runtime_error("Value 'Type' attribute found for 'Port' node " +
                                         std::to_string(port.Number) + " is invalid. Should be TCP or UDP");
            port.Name = GetNonEmptyAttribute(node, "Name", "Port " + std::to_string(port.Number));
            port.Address = GetNonEmptyAttribute(node, "Address");
            values.MonitoredPorts.push_back(std::move(port));
        });
    ForEachEnabledItem(FindChild(network, "NetworkInterfaces"), "Interface",
                       [&](Node* node)
                       { values.NetworkInterfaces.push_back(RequireAttribute(node, "Name", "Interface")); });
    values.WoWANEnabled = false;
    if (Node* wowan = FindChild(network, "WoWAN");
        wowan != nullptr && GetBoolAttribute(wowan, "Enabled") == true)
    {
        values.WoWANEnabled = true;
        values.WoWANPort = static_cast<std::uint16_t>(RequireIntAttribute(wowan, "Port", "WoWAN", 1, 65535));
    }
}

void ReadWeb(Node* config, ConfigurationValues& values)
{
    Node* web = FindChild(config, "Web");
    ForEachEnabledItem(FindChild(web, "Certificates"), "Certificate",
                       [&](Node* node)
                       {
                           CertificateEntry certificate;
                           certificate.Server = RequireAttribute(node, "Server", "Certificate");
                           ReadPortAttribute(node, "Port", "Certificate", certificate.Port);
                           values.Certificates.push_back(std::move(certificate));
                       });
    ForEachEnabledItem(FindChild(web, "WebSites"), "WebSite",
                       [&](Node* node)
                       {
                           WebSiteEntry site;
                           site.Url = Util::Trim(RequireAttribute(node, "Url", "WebSite"));
                           std::string type = Util::ToLower(RequireAttribute(node, "Type", "WebSite"));
                           if (type == "get")
                               site.Type = 0;
                           else if (type == "head")
                               site.Type = 1;
                           else
                               throw std::runtime_error(
                                   "Value 'Type' attribute found for 'WebSite' node is invalid: '" +
                                   site.Url + "'. Should be GET or HEAD");
                           site.Name = GetNonEmptyAttribute(node, "Name", site.Url);
                           values.WebSites.push_back(std::move(site));
                       });
}

// Enabled switch, then a count in a range and a priority, for the three single
// notification settings.
void ReadNotificationSetting(Node* notifications, const char* name, const char* countAttribute,
                             std::int32_t high, bool& enabled, std::int64_t& count,
                             NotificationPriority& priority)
{
    Node* node = ReadBoolAttributeOfChild(notifications, name, "Enabled", enabled);
    if (node == nullptr || !enabled)
        return;
    count = RequireIntAttribute(node, countAttribute, name, 1, high);
    if (auto value = ReadPriority(node, "Priority", name))
        priority = *value;
}

void ReadNotifications(Node* config, ConfigurationValues& values)
{
    Node* notifications = FindChild(config, "Notifications");
    ForEachEnabledItem(FindChild(notifications, "LowHDDSpace"), "Hdd",
                       [&](Node* node)
                       {
                           HddEntry hdd;
                           hdd.Path = RequireAttribute(node, "Path", "Hdd");
                           hdd.Percentage = RequireIntAttribute(node, "Percentage", "Hdd", 1, 90);
                           hdd.Priority =
                               ReadPriority(node, "Priority", "Hdd").value_or(NotificationPriority::Low);
                           values.LowHDDSpace.push_back(std::move(hdd));
                       });
    ForEachEnabledItem(
        FindChild(notifications, "PingResponses"), "PingResponse",
        [&](Node* node)
        {
            PingResponseEntry ping;
            ping.Address = RequireAttribute(node, "Address", "PingResponse");
            ping.Alias = GetNonEmptyAttribute(node, "Alias");
            try
            {
                // The old misspelt name wins when it holds a good value.
                ping.Milliseconds = RequireIntAttribute(node, "Miliseconds", "PingResponse", 1, 1000);
            }
            catch (const std::runtime_error&)
            {
                ping.Milliseconds = RequireIntAttribute(node, "Milliseconds", "PingResponse", 1, 1000);
            }
            ping.Seconds = std::int64_t{RequireIntAttribute(node, "Minutes", "PingResponse", 1, 120)} * 60;
            ping.PriorityOnNoResponse = ReadPriority(node, "PriorityOnNoResponse", "PingResponse")
                                            .value_or(NotificationPriority::Low);
            ping.PriorityOnSlowResponse = ReadPriority(node, "PriorityOnSlowResponse", "PingResponse")
                                              .value_or(NotificationPriority::Low);
            values.PingResponses.push_back(std::move(ping));
        });

    std::int64_t days = 0;
    ReadNotificationSetting(notifications, "SSLCertificateExpiration", "Days", 365,
                            values.SSLCertificateExpirationEnabled, days,
                            values.SSLCertificateExpirationPriority);
    if (days > 0)
        values.SSLCertificateExpirationHours = days * 24;
    ReadNotificationSetting(notifications, "WebSiteNotAvailable", "Minutes", 120,
                            values.WebSiteNotAvailableEnabled, values.WebSiteNotAvailableMinutes,
                            values.WebSiteNotAvailablePriority);
    ReadNotificationSetting(notifications, "ServiceStopped", "Minutes", 120, values.ServiceStoppedEnabled,
                            values.ServiceStoppedMinutes, values.ServiceStoppedPriority);
}

void ReadAllowedCommands(Node* config, GeneralProfile& general)
{
    Node* allowed = FindChild(config, "AllowedCommands");
    ReadOptionalBoolAttributeOfChild(allowed, "Restart", "Allowed", general.AllowRestart);
    ReadOptionalBoolAttributeOfChild(allowed, "ShutDown", "Allowed", general.AllowShutDown);
    ReadOptionalBoolAttributeOfChild(allowed, "Suspend", "Allowed", general.AllowSuspend);
    ReadOptionalBoolAttributeOfChild(allowed, "Hibernate", "Allowed", general.AllowHibernate);
    ReadOptionalBoolAttributeOfChild(allowed, "PowerOff", "Allowed", general.AllowPowerOff);
}

void ReadPing(Node* config, NetworkProfile& network)
{
    Node* ping = ReadOptionalBoolAttributeOfChild(FindChild(config, "Network"), "Ping", "Enabled",
                                                  network.MonitorPing);
    if (ping != nullptr && network.MonitorPing == true)
        network.PingServer = RequireAttribute(ping, "Server", "Ping");
}

void ReadSyslog(Node* config, SyslogProfile& syslog)
{
    Node* server = FindChild(config, "SyslogServer");
    if (server == nullptr)
        return;
    if (auto enabled = GetBoolAttribute(server, "Enabled"))
    {
        syslog.EnableSyslog = *enabled;
        if (*enabled)
        {
            syslog.SyslogServer = RequireAttribute(server, "Server", "SyslogServer");
            syslog.SyslogPort =
                static_cast<std::uint16_t>(RequireIntAttribute(server, "Port", "SyslogServer", 1, 65535));
        }
    }
    if (syslog.EnableSyslog != true)
        return;

    Node* report = FindChild(server, "SendStatusReport");
    if (report == nullptr)
        return;
    if (auto enabled = GetBoolAttribute(report, "Enabled"))
    {
        syslog.EnableSyslogReport = *enabled;
        if (*enabled)
            syslog.SyslogReportIntervalMinutes =
                RequireIntAttribute(report, "ReportInterval", "SendStatusReport", 5, 43200);
    }
    if (!syslog.EnableSyslogReport)
        return;

    ReadBoolAttributeOfChild(report, "IncludeProcessorUsage", "Enabled", syslog.EnableSyslogProcessorReport);
    ReadBoolAttributeOfChild(report, "IncludeMemoryUsage", "Enabled", syslog.EnableSyslogMemoryReport);
    ReadBoolAttributeOfChild(report, "IncludeDiskSpaceUsage", "Enabled", syslog.EnableSyslogDiskReport);
    ReadBoolAttributeOfChild(report, "IncludeLoggedInUsersCount", "Enabled", syslog.EnableSyslogUsersReport);
    ReadBoolAttributeOfChild(report, "IncludeNetworkSpeed", "Enabled", syslog.EnableSyslogNetworkReport);
    ReadBoolAttributeOfChild(report, "IncludePingRoundtripTime", "Enabled", syslog.EnableSyslogPingReport);
    ReadBoolAttributeOfChild(report, "IncludePingResponses", "Enabled",
                             syslog.EnableSyslogPingResponseReport);

    Node* custom = FindChild(report, "StatusReportUseCustomServer");
    if (custom == nullptr)
        return;
    if (auto enabled = GetBoolAttribute(custom, "Enabled"))
    {
        syslog.SyslogReportUseCustomServer = *enabled;
        if (*enabled)
        {
            syslog.SyslogReportCustomServer =
                RequireAttribute(custom, "Server", "StatusReportUseCustomServer");
            syslog.SyslogReportCustomServerPort = static_cast<std::uint16_t>(
                RequireIntAttribute(custom, "Port", "StatusReportUseCustomServer", 1, 65535));
        }
    }
}

void ReadStatusSwitch(Node* notifications, const char* name, std::optional<bool>& target,
                      std::optional<NotificationPriority>& priority)
{
    Node* node = ReadOptionalBoolAttributeOfChild(notifications, name, "Enabled", target);
    if (node != nullptr && target == true)
    {
        if (auto value = ReadPriority(node, "Priority", name))
            priority = value;
    }
}

template <typename Percentage, typename Interval>
void ReadPerformanceRule(Node* notifications, const char* name, std::int32_t low, std::int32_t high,
                         std::optional<bool>& target, std::optional<Percentage>* percentage,
                         std::optional<Interval>& minutes, std::optional<NotificationPriority>& priority)
{
    Node* node = ReadOptionalBoolAttributeOfChild(notifications, name, "Enabled", target);
    if (node == nullptr || target != true)
        return;
    if (percentage != nullptr)
        *percentage = RequireIntAttribute(node, "Percentage", name, low, high);
    minutes = RequireIntAttribute(node, "Minutes", name, 1, 120);
    if (auto value = ReadPriority(node, "Priority", name))
        priority = value;
}

void ReadPolicyNotifications(Node* config, PolicySettings& policy)
{
    Node* notifications = FindChild(config, "Notifications");
    StatusProfile& status = policy.Status();
    ReadStatusSwitch(notifications, "OnOnline", status.SendNotificationOnStartUp,
                     status.PrioritySendNotificationOnStartUp);
    ReadStatusSwitch(notifications, "OnShutdown", status.SendNotificationOnShutDown,
                     status.PrioritySendNotificationOnShutDown);
    ReadStatusSwitch(notifications, "UserLogsIn", status.SendNotificationOnUserLogin,
                     status.PrioritySendNotificationOnUserLogin);
    ReadStatusSwitch(notifications, "UserLogsOut", status.SendNotificationOnUserLogout,
                     status.PrioritySendNotificationOnUserLogout);
    ReadStatusSwitch(notifications, "IpChange", status.SendNotificationWhenIPChanged,
                     status.PrioritySendNotificationWhenIPChanged);

    PerformanceProfile& performance = policy.Performance();
    ReadPerformanceRule(notifications, "MemoryLow", 1, 90, performance.SendNotificationOnLowMemory,
                        &performance.LowMemoryPercentage, performance.LowMemoryTimeInterval,
                        performance.PrioritySendNotificationOnLowMemory);
    ReadPerformanceRule(notifications, "LowCpuUsage", 1, 90, performance.SendNotificationOnBelowCPUUsage,
                        &performance.BelowCPUUsagePercentage, performance.BelowCPUUsageTimeInterval,
                        performance.PrioritySendNotificationOnBelowCPUUsage);
    ReadPerformanceRule(notifications, "HighCpuUsage", 10, 99, performance.SendNotificationOnCPUUsage,
                        &performance.CPUUsagePercentage, performance.CPUUsageTimeInterval,
                        performance.PrioritySendNotificationOnCPUUsage);
    ReadPerformanceRule<std::int32_t>(
        notifications, "PortClosed", 1, 120, performance.SendNotificationOnPortNotAccessible, nullptr,
        performance.PortInterval, performance.PrioritySendNotificationOnPortNotAccessible);
}
} // namespace

void Configuration::ReadValues(ConfigurationValues& out)
{
    auto parsed = ParseConfigFile(m_path);
    Document& document = parsed->document;
    bool changed = false;

    ConfigurationValues values;
    Node* config = RequireChild(&document, "config");
    ReadBoolChild(config, "debug", values.Debug);
    ReadBoolChild(config, "logTraffic", values.LogTraffic);
    ReadSwitchElement(config, "MaintenanceMode", values.MaintenanceMode);
    ReadAccount(document, config, values, changed);
    ReadComputerInformation(config, values);
    ReadProxy(config, values);
    ReadFileBrowsing(document, config, values, changed);
    values.AutoUpdate = true;
    ReadSwitchElement(config, "AutoUpdate", values.AutoUpdate);
    ReadMonitoredServices(config, values);
    ReadNetwork(config, values);
    ReadWeb(config, values);
    ReadNotifications(config, values);

    if (changed)
    {
        if (WriteDocument(document, m_path))
            OVIK_LOG(info) << "Config file updated successfully!";
        else
            OVIK_LOG(error) << "Can't write updated config file";
    }
    out = std::move(values);
}

void Configuration::ReadPolicySettings(PolicySettings& out)
{
    auto parsed = ParseConfigFile(m_path);
    Node* config = RequireChild(&parsed->document, "config");

    PolicySettings policy;
    ReadAllowedCommands(config, policy.General());
    ReadPing(config, policy.Network());
    ReadSyslog(config, policy.Syslog());
    ReadPolicyNotifications(config, policy);
    out = std::move(policy);
}
