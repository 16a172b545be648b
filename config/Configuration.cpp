#include "config/Configuration.h"

#include "common/LogManager.h"
#include "util/AtomicFile.h"
#include "util/FileSystem.h"
#include "util/IUtilFactory.h"
#include "util/StringUtils.h"
#include "util/UtilFactory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

bool ConfigFileStamp::operator==(const ConfigFileStamp& other) const
{
    return ModificationTimeNs == other.ModificationTimeNs && ChangeTimeNs == other.ChangeTimeNs &&
           Size == other.Size && Device == other.Device && Inode == other.Inode;
}

Configuration& Configuration::Instance()
{
    static const Util::UtilFactory factory;
    static Configuration instance(factory, DefaultPath);
    return instance;
}

Configuration::Configuration(const Util::IUtilFactory& factory, std::string path)
    : m_fileSystem(factory.CreateFileSystem()), m_path(std::move(path))
{
}

Configuration::~Configuration() = default;

bool Configuration::Load()
{
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(m_path, error)))
    {
        OVIK_LOG(error) << "Agent is not registered. Config doesn't exist " << m_path;
        return false;
    }
    try
    {
        ConfigurationValues values;
        PolicySettings policy;
        ReadValues(values);
        ReadPolicySettings(policy);
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        m_values = std::move(values);
        m_policySettings = std::move(policy);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Error reading config: " << e.what();
        return false;
    }
    return true;
}

void Configuration::SecureFile()
{
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    if (const std::size_t removed =
            Util::RemoveReplacementLeftovers(m_path) + Util::RemoveEarlierReplacementLeftovers(m_path))
        OVIK_LOG(info) << "Removed " << removed << " unfinished rewrite(s) of " << m_path;

    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return; // a missing file or a link: Load says what is wrong
    struct stat status
    {
    };
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0)
    {
        if (::fchmod(fd, 0600) == 0)
            OVIK_LOG(info) << "Narrowed the access to " << m_path << " to its owner (mode 0600)";
        else
            OVIK_LOG(warning) << "Could not narrow the access to " << m_path << ": " << std::strerror(errno);
    }
    ::close(fd);
}

std::optional<std::chrono::system_clock::time_point> Configuration::GetFileTime()
{
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    if (!m_fileSystem || !m_fileSystem->Exists(m_path))
        return std::nullopt;
    // The change time moves with every edit and every replacement of the file;
    // the access time moves with our own reads and so tells nothing.
    return m_fileSystem->GetChangeTime(m_path);
}

std::optional<ConfigFileStamp> Configuration::GetFileStamp()
{
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    struct stat status
    {
    };
    if (::stat(m_path.c_str(), &status) != 0)
        return std::nullopt;
    ConfigFileStamp stamp;
    stamp.ModificationTimeNs = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    stamp.ChangeTimeNs = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    stamp.Size = status.st_size;
    stamp.Device = status.st_dev;
    stamp.Inode = status.st_ino;
    return stamp;
}

void Configuration::RemoveAndReset()
{
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    std::unique_lock<std::shared_mutex> lock(m_valuesLock);
    if (m_fileSystem)
        m_fileSystem->Remove(m_path, true);
    m_values = ConfigurationValues{};
    m_policySettings = PolicySettings{};
}

std::string Configuration::GetToken() const
{
    return Get(&ConfigurationValues::Token);
}
std::string Configuration::GetUsername() const
{
    return Get(&ConfigurationValues::Username);
}
std::string Configuration::GetPassword() const
{
    return Get(&ConfigurationValues::Password);
}
bool Configuration::GetUseCustomServer() const
{
    return Get(&ConfigurationValues::UseCustomServer);
}
std::string Configuration::GetCustomServerAddress() const
{
    return Get(&ConfigurationValues::CustomServerAddress);
}
std::string Configuration::GetComputerName() const
{
    return Get(&ConfigurationValues::ComputerName);
}
std::string Configuration::GetComputerGroup() const
{
    return Get(&ConfigurationValues::ComputerGroup);
}
bool Configuration::GetProxyEnabled() const
{
    return Get(&ConfigurationValues::ProxyEnabled);
}
std::string Configuration::GetProxyHost() const
{
    return Get(&ConfigurationValues::ProxyHost);
}
std::uint16_t Configuration::GetProxyPort() const
{
    return Get(&ConfigurationValues::ProxyPort);
}
std::string Configuration::GetProxyUser() const
{
    return Get(&ConfigurationValues::ProxyUser);
}
std::string Configuration::GetProxyPassword() const
{
    return Get(&ConfigurationValues::ProxyPassword);
}
bool Configuration::GetDebug() const
{
    return Get(&ConfigurationValues::Debug);
}
bool Configuration::GetLogTraffic() const
{
    return Get(&ConfigurationValues::LogTraffic);
}
bool Configuration::GetMaintenanceMode() const
{
    return Get(&ConfigurationValues::MaintenanceMode);
}
bool Configuration::GetAutoUpdate() const
{
    return Get(&ConfigurationValues::AutoUpdate);
}
bool Configuration::GetFileBrowsing() const
{
    return Get(&ConfigurationValues::FileBrowsing);
}
bool Configuration::GetWoWANEnabled() const
{
    return Get(&ConfigurationValues::WoWANEnabled);
}
std::uint16_t Configuration::GetWoWANPort() const
{
    return Get(&ConfigurationValues::WoWANPort);
}
bool Configuration::GetSSLCertificateExpirationEnabled() const
{
    return Get(&ConfigurationValues::SSLCertificateExpirationEnabled);
}
std::int64_t Configuration::GetSSLCertificateExpirationHours() const
{
    return Get(&ConfigurationValues::SSLCertificateExpirationHours);
}
NotificationPriority Configuration::GetSSLCertificateExpirationPriority() const
{
    return Get(&ConfigurationValues::SSLCertificateExpirationPriority);
}
bool Configuration::GetWebSiteNotAvailableEnabled() const
{
    return Get(&ConfigurationValues::WebSiteNotAvailableEnabled);
}
std::int64_t Configuration::GetWebSiteNotAvailableMinutes() const
{
    return Get(&ConfigurationValues::WebSiteNotAvailableMinutes);
}
NotificationPriority Configuration::GetWebSiteNotAvailablePriority() const
{
    return Get(&ConfigurationValues::WebSiteNotAvailablePriority);
}
bool Configuration::GetServiceStoppedEnabled() const
{
    return Get(&ConfigurationValues::ServiceStoppedEnabled);
}
std::int64_t Configuration::GetServiceStoppedMinutes() const
{
    return Get(&ConfigurationValues::ServiceStoppedMinutes);
}
NotificationPriority Configuration::GetServiceStoppedPriority() const
{
    return Get(&ConfigurationValues::ServiceStoppedPriority);
}
std::vector<std::string> Configuration::GetNetworkInterfaces() const
{
    return Get(&ConfigurationValues::NetworkInterfaces);
}
std::vector<PingResponseEntry> Configuration::GetPingResponses() const
{
    return Get(&ConfigurationValues::PingResponses);
}
std::vector<MonitoredPortEntry> Configuration::GetMonitoredPorts() const
{
    return Get(&ConfigurationValues::MonitoredPorts);
}
std::vector<HddEntry> Configuration::GetLowHDDSpace() const
{
    return Get(&ConfigurationValues::LowHDDSpace);
}
std::vector<WebSiteEntry> Configuration::GetWebSites() const
{
    return Get(&ConfigurationValues::WebSites);
}
std::vector<CertificateEntry> Configuration::GetCertificates() const
{
    return Get(&ConfigurationValues::Certificates);
}
std::vector<MonitoredService> Configuration::GetMonitoredServices() const
{
    return Get(&ConfigurationValues::MonitoredServices);
}
PolicySettings Configuration::GetPolicySettings() const
{
    std::shared_lock<std::shared_mutex> lock(m_valuesLock);
    return m_policySettings;
}

// Setters store under the write lock and release it before the writer takes
// the file mutex, so no one holds the values lock while waiting for the file.
bool Configuration::SetComputerName(const std::string& name)
{
    std::string cut = Util::TruncateUtf8(name, 100);
    {
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        m_values.ComputerName = cut;
    }
    return WriteComputerName(cut);
}

bool Configuration::TruncateComputerName()
{
    std::string cut;
    {
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        if (Util::Utf8Length(m_values.ComputerName) <= 100)
            return true;
        m_values.ComputerName = Util::TruncateUtf8(m_values.ComputerName, 100);
        cut = m_values.ComputerName;
    }
    return WriteComputerName(cut);
}

bool Configuration::SetComputerGroup(const std::string& group)
{
    {
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        m_values.ComputerGroup = group;
    }
    return WriteGroupName(group);
}

bool Configuration::SetToken(const std::string& token)
{
    {
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        m_values.Token = token;
    }
    return WriteToken(token);
}

bool Configuration::SetMaintenanceMode(bool enabled)
{
    {
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        m_values.MaintenanceMode = enabled;
    }
    return WriteMaintenanceMode(enabled);
}

bool Configuration::RemoveAccount()
{
    {
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        m_values.Token.clear();
        m_values.Username.clear();
        m_values.Password.clear();
        m_values.CustomServerAddress.clear();
        m_values.UseCustomServer = false;
    }
    return RemoveAccountFromConfig();
}

bool Configuration::SetPassword(const std::string& password)
{
    {
        std::unique_lock<std::shared_mutex> lock(m_valuesLock);
        m_values.Password = password;
    }
    return WritePassword(password);
}
