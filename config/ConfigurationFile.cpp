// The config.xml format: reading it into ConfigurationValues and PolicySettings,
// the normalising rewrite, and the writers that change one node of the file.
#include "common/LogManager.h"
#include "config/Configuration.h"
#include "util/StringUtils.h"
#include "util/ValueProtection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Node = rapidxml::xml_node<char>;
using Document = rapidxml::xml_document<char>;
using Attribute = rapidxml::xml_attribute<char>;

// The real file is a few levels deep; the parser recurses once per level, so a
// hostile file must not get to it with thousands.
constexpr int MaxNestingDepth = 64;

struct ParsedFile
{
    std::vector<char> text;
    Document document;
};

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

class FileDescriptor
{
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

// Whole file, zero-terminated for the in-place parser. Refuses what is not a
// plain file of sane size rather than following it.
std::vector<char> ReadConfigFile(const std::string& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0)
    {
        if (errno == ELOOP)
            throw std::runtime_error("config file is a symbolic link: " + path);
        throw std::runtime_error("cannot open file " + path);
    }
    struct stat status
    {
    };
    if (::fstat(fd.Get(), &status) != 0)
        throw std::runtime_error("cannot open file " + path + ": " + ErrnoText(errno));
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("config file is not a regular file: " + path);
    if (static_cast<std::uint64_t>(status.st_size) > Configuration::MaxFileSize)
        throw std::runtime_error("config file is too large (" + std::to_string(status.st_size) +
                                 " bytes): " + path);

    std::vector<char> text;
    text.reserve(static_cast<std::size_t>(status.st_size) + 1);
    char buffer[16384];
    for (;;)
    {
        ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("cannot read file " + path + ": " + ErrnoText(errno));
        if (got == 0)
            break;
        if (text.size() + static_cast<std::size_t>(got) > Configuration::MaxFileSize)
            throw std::runtime_error("config file is too large: " + path);
        text.insert(text.end(), buffer, buffer + got);
    }
    text.push_back('\0');
    return text;
}

// Element depth as the parser will see it, without recursion.
void CheckNestingDepth(const std::vector<char>& text)
{
    const char* p = text.data();
    const char* end = p + text.size() - 1;
    auto skipPast = [&](const char* marker)
    {
        const char* found = std::search(p, end, marker, marker + std::strlen(marker));
        p = found == end ? end : found + std::strlen(marker);
    };
    int depth = 0;
    while (p < end)
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }
        if (std::strncmp(p, "<!--", 4) == 0)
            skipPast("-->");
        else if (std::strncmp(p, "<![CDATA[", 9) == 0)
            skipPast("]]>");
        else if (p[1] == '?')
            skipPast("?>");
        else if (p[1] == '!')
        {
            // Document type: may hold an internal subset in brackets.
            int brackets = 0;
            for (++p; p < end; ++p)
            {
                if (*p == '[')
                    ++brackets;
                else if (*p == ']')
                    --brackets;
                else if (*p == '>' && brackets <= 0)
                    break;
            }
            if (p < end)
                ++p;
        }
        else if (p[1] == '/')
        {
            --depth;
            skipPast(">");
        }
        else
        {
            char quote = 0;
            const char* q = p + 1;
            for (; q < end; ++q)
            {
                if (quote != 0)
                {
                    if (*q == quote)
                        quote = 0;
                }
                else if (*q == '"' || *q == '\'')
                    quote = *q;
                else if (*q == '>')
                    break;
            }
            if (q >= end || q[-1] != '/')
                ++depth;
            if (depth > MaxNestingDepth)
                throw std::runtime_error("config file nests elements deeper than " +
                                         std::to_string(MaxNestingDepth) + " levels");
            p = q < end ? q + 1 : end;
        }
    }
}

std::unique_ptr<ParsedFile> ParseConfigFile(const std::string& path)
{
    auto parsed = std::make_unique<ParsedFile>();
    parsed->text = ReadConfigFile(path);
    CheckNestingDepth(parsed->text);
    parsed->document.parse<rapidxml::parse_comment_nodes>(parsed->text.data());
    return parsed;
}

const char* Intern(Document& document, const std::string& text)
{
    return document.allocate_string(text.c_str(), text.size() + 1);
}

std::string Text(const char* data, std::size_t size)
{
    return std::string(data, size);
}

// Rule: the first child element of exactly that name; comments never match.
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

std::optional<bool> ParseBoolText(const Node* node)
{
    std::string text = Util::ToLower(Text(node->value(), node->value_size()));
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return std::nullopt;
}

void ReadBoolChild(Node* parent, const char* name, bool& field)
{
    Node* child = FindChild(parent, name);
    if (child == nullptr)
        return;
    if (auto value = ParseBoolText(child))
        field = *value;
}

std::optional<std::string> GetAttribute(const Node* node, const char* name)
{
    const Attribute* attribute = node->first_attribute(name);
    if (attribute == nullptr)
        return std::nullopt;
    return Text(attribute->value(), attribute->value_size());
}

std::string GetNonEmptyAttribute(const Node* node, const char* name, const std::string& fallback = {})
{
    auto value = GetAttribute(node, name);
    return value && !value->empty() ? *value : fallback;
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

void WriteAll(int fd, const std::string& data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0)
    {
        ssize_t written = ::write(fd, p, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            throw std::runtime_error(ErrnoText(errno));
        p += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Replaces the file as a whole: a crash or a full disk leaves the old file or
// the new one, never a mix.
bool WriteDocument(const Document& document, const std::string& path)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    rapidxml::print(std::back_inserter(text), document, 0);

    std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    try
    {
        FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (fd.Get() < 0)
        {
            temporary.clear();
            throw std::runtime_error(ErrnoText(errno));
        }
        if (::fchmod(fd.Get(), 0600) != 0)
            throw std::runtime_error(ErrnoText(errno));
        WriteAll(fd.Get(), text);
        if (::fsync(fd.Get()) != 0)
            throw std::runtime_error(ErrnoText(errno));
        if (::close(fd.Release()) != 0)
            throw std::runtime_error(ErrnoText(errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error(ErrnoText(errno));
        temporary.clear();
        FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.Get() >= 0)
            ::fsync(directory.Get());
    }
    catch (const std::exception& e)
    {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        OVIK_LOG(error) << "Could not write to configuration file " << path << ": " << e.what();
        return false;
    }
    OVIK_LOG(debug) << "Configuration file successfully updated";
    return true;
}

void SetAttribute(Document& document, Node* node, const char* name, const std::string& value)
{
    if (Attribute* attribute = node->first_attribute(name))
        attribute->value(Intern(document, value));
    else
        node->append_attribute(document.allocate_attribute(name, Intern(document, value)));
}

// The element's own text: its data child when it has one, else a new one.
void SetElementText(Document& document, Node* node, const std::string& value)
{
    const char* text = Intern(document, value);
    node->value(text, value.size());
    for (Node* child = node->first_node(); child != nullptr; child = child->next_sibling())
    {
        if (child->type() == rapidxml::node_data)
        {
            child->value(text, value.size());
            return;
        }
    }
    if (node->first_node() != nullptr)
        node->append_node(document.allocate_node(rapidxml::node_data, nullptr, text, 0, value.size()));
}

template <typename Change>
bool ChangeFile(std::mutex& fileMutex, const std::string& path, const char* writer, const char* target,
                const char* done, Change change)
{
    std::lock_guard<std::mutex> lock(fileMutex);
    try
    {
        auto parsed = ParseConfigFile(path);
        Node* config = RequireChild(&parsed->document, "config");
        Node* node = RequireChild(config, target);
        change(parsed->document, config, node);
        if (!WriteDocument(parsed->document, path))
            throw std::runtime_error("Can't write updated config file");
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Exception during " << writer << ": " << e.what();
        return false;
    }
    OVIK_LOG(debug) << done;
    return true;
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

bool Configuration::WriteComputerName(const std::string& name)
{
    return ChangeFile(m_fileMutex, m_path, "WriteComputerName", "ComputerInformation",
                      "Updated configuration file with the new computer name.",
                      [&](Document& document, Node*, Node* node)
                      {
                          if (node->first_attribute("Name") == nullptr)
                              throw std::runtime_error("No 'Name' attribute found in 'ComputerInformation'");
                          SetAttribute(document, node, "Name", name);
                      });
}

bool Configuration::WriteGroupName(const std::string& group)
{
    return ChangeFile(m_fileMutex, m_path, "WriteGroupName", "ComputerInformation",
                      "Updated configuration file with the new group.",
                      [&](Document& document, Node*, Node* node)
                      {
                          if (node->first_attribute("Group") == nullptr)
                              throw std::runtime_error("No 'Group' attribute found in 'ComputerInformation'");
                          SetAttribute(document, node, "Group", group);
                      });
}

bool Configuration::WriteToken(const std::string& token)
{
    return ChangeFile(m_fileMutex, m_path, "WriteToken", "Account",
                      "Updated configuration file with the new token.",
                      [&](Document& document, Node*, Node* node)
                      {
                          SetAttribute(document, node, "Token", token);
                          for (const char* name : {"Username", "Password", "CustomServerAddress"})
                          {
                              if (Attribute* attribute = node->first_attribute(name))
                                  attribute->value("");
                          }
                          if (Attribute* attribute = node->first_attribute("UseCustomServer"))
                              attribute->value("false");
                      });
}

bool Configuration::WriteMaintenanceMode(bool enabled)
{
    return ChangeFile(m_fileMutex, m_path, "WriteMaintenanceMode", "MaintenanceMode",
                      "Updated configuration file with the new maintenance mode.",
                      [&](Document& document, Node*, Node* node)
                      {
                          const char* text = enabled ? "true" : "false";
                          if (Attribute* attribute = node->first_attribute("Enabled"))
                              attribute->value(text);
                          else
                              SetElementText(document, node, text);
                      });
}

bool Configuration::RemoveAccountFromConfig()
{
    {
        std::error_code error;
        std::lock_guard<std::mutex> lock(m_fileMutex);
        if (!std::filesystem::exists(std::filesystem::symlink_status(m_path, error)))
        {
            OVIK_LOG(error) << "Remove account: No file " << m_path;
            return true;
        }
    }
    return ChangeFile(m_fileMutex, m_path, "RemoveAccountFromConfig", "Account",
                      "Updated configuration file with removed Account.",
                      [&](Document&, Node* config, Node* node) { config->remove_node(node); });
}

bool Configuration::WritePassword(const std::string& password)
{
    return ChangeFile(m_fileMutex, m_path, "WritePassword", "Account",
                      "Updated configuration file with the new password.",
                      [&](Document& document, Node*, Node* node)
                      {
                          Attribute* attribute = node->first_attribute("Password");
                          if (attribute == nullptr)
                              throw std::runtime_error("No 'Password' attribute found in 'Account'");
                          // Protected as the reader would protect it, so the plain text
                          // never reaches the disk when the user name allows otherwise.
                          std::string stored = password;
                          std::string username = GetAttribute(node, "Username").value_or("");
                          std::string protectedText;
                          if (!username.empty() && Util::EncryptValue(protectedText, password, username))
                              stored = protectedText;
                          attribute->value(Intern(document, stored));
                      });
}
