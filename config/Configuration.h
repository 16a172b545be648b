#pragma once

#include "config/ConfigurationValues.h"
#include "policy/PolicySettings.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Util
{
class IFileSystem;
class IUtilFactory;
} // namespace Util

// Identity of one version of the configuration file: any edit in place or a
// replacement of the file changes at least one member.
struct ConfigFileStamp
{
    std::int64_t ModificationTimeNs = 0;
    std::int64_t ChangeTimeNs = 0;
    std::int64_t Size = 0;
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;

    bool operator==(const ConfigFileStamp& other) const;
    bool operator!=(const ConfigFileStamp& other) const { return !(*this == other); }
};

// The parsed content of config.xml for the whole process. Getters copy one value
// under a shared lock; Load swaps in a complete new set or nothing; setters store
// one value and write that one setting back to the file.
class Configuration
{
  public:
    static constexpr const char* DefaultPath = "/etc/ovik/config.xml";
    // Files bigger than this are refused rather than parsed.
    static constexpr std::size_t MaxFileSize = 4 * 1024 * 1024;

    static Configuration& Instance();

    Configuration(const Util::IUtilFactory& factory, std::string path);
    ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Reads the file into the store. False (after a log line) leaves the previous
    // values in place.
    bool Load();
    // The file's status-change time in whole seconds; empty when the file is gone.
    std::optional<std::chrono::system_clock::time_point> GetFileTime();
    // The precise identity of the file's current version; empty when the file is
    // gone. Compare with the stamp of the last load to see whether to reload.
    std::optional<ConfigFileStamp> GetFileStamp();
    // At start, under the single-instance lock: removes what a killed rewrite
    // left beside the file and narrows the file to its owner (it holds the
    // token and passwords in clear). Only logs what it did or could not do.
    void SecureFile();
    // Deletes the file and returns every value to its default.
    void RemoveAndReset();

    std::string GetToken() const;
    std::string GetUsername() const;
    std::string GetPassword() const;
    bool GetUseCustomServer() const;
    std::string GetCustomServerAddress() const;
    std::string GetComputerName() const;
    std::string GetComputerGroup() const;
    bool GetProxyEnabled() const;
    std::string GetProxyHost() const;
    std::uint16_t GetProxyPort() const;
    std::string GetProxyUser() const;
    std::string GetProxyPassword() const;
    bool GetDebug() const;
    bool GetLogTraffic() const;
    bool GetMaintenanceMode() const;
    bool GetAutoUpdate() const;
    bool GetFileBrowsing() const;
    bool GetWoWANEnabled() const;
    std::uint16_t GetWoWANPort() const;
    bool GetSSLCertificateExpirationEnabled() const;
    std::int64_t GetSSLCertificateExpirationHours() const;
    NotificationPriority GetSSLCertificateExpirationPriority() const;
    bool GetWebSiteNotAvailableEnabled() const;
    std::int64_t GetWebSiteNotAvailableMinutes() const;
    NotificationPriority GetWebSiteNotAvailablePriority() const;
    bool GetServiceStoppedEnabled() const;
    std::int64_t GetServiceStoppedMinutes() const;
    NotificationPriority GetServiceStoppedPriority() const;
    std::vector<std::string> GetNetworkInterfaces() const;
    std::vector<PingResponseEntry> GetPingResponses() const;
    std::vector<MonitoredPortEntry> GetMonitoredPorts() const;
    std::vector<HddEntry> GetLowHDDSpace() const;
    std::vector<WebSiteEntry> GetWebSites() const;
    std::vector<CertificateEntry> GetCertificates() const;
    std::vector<MonitoredService> GetMonitoredServices() const;
    PolicySettings GetPolicySettings() const;

    // Each setter stores the value in memory and then writes it to the file; the
    // result says whether the file now holds it. On false the memory keeps the
    // new value until the next Load.
    bool SetComputerName(const std::string& name);
    bool TruncateComputerName();
    bool SetComputerGroup(const std::string& group);
    bool SetToken(const std::string& token);
    bool SetMaintenanceMode(bool enabled);
    bool RemoveAccount();
    bool SetPassword(const std::string& password);

    // The two readers of Load; they throw std::runtime_error (or the XML parser's
    // error) on the first bad value. ReadValues rewrites the file when it had to
    // normalise it.
    void ReadValues(ConfigurationValues& out);
    void ReadPolicySettings(PolicySettings& out);

  private:
    template <typename T> T Get(T ConfigurationValues::*field) const
    {
        std::shared_lock<std::shared_mutex> lock(m_valuesLock);
        return m_values.*field;
    }

    bool WriteComputerName(const std::string& name);
    bool WriteGroupName(const std::string& group);
    bool WriteToken(const std::string& token);
    bool WriteMaintenanceMode(bool enabled);
    bool RemoveAccountFromConfig();
    bool WritePassword(const std::string& password);

    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::string m_path;
    ConfigurationValues m_values;
    PolicySettings m_policySettings;
    mutable std::shared_mutex m_valuesLock;
    // Serialises every read and write of the file; always taken before m_valuesLock.
    std::mutex m_fileMutex;
};
