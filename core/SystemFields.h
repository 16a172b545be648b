#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Util
{
class IPackageManager;
class IUtilFactory;
} // namespace Util

namespace Data
{
class IDataSource;
class INetworkCollector;
class IOsCollector;
class ISystemCollector;
} // namespace Data

namespace Core
{
// The adapted system fields: one-line JSON texts about the sessions, a pending
// reboot, the interfaces that are up and a few asset values, each with its
// change kind (see SystemFieldsChangeKind.h), and a fingerprint of them all.
// A collection is kept for the cache lifetime so that a registration and the
// command that follows it see the same texts.
class SystemFields
{
  public:
    using Field = std::pair<std::int32_t, std::string>;

    // The data source must outlive the object.
    SystemFields(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                 const std::chrono::seconds& cacheLifetime);
    virtual ~SystemFields();
    SystemFields(const SystemFields&) = delete;
    SystemFields& operator=(const SystemFields&) = delete;

    // All sessions, then the reboot state, then the interfaces, then the assets.
    std::vector<Field> GetFields();
    // SHA-256 of the kind names and texts as 32 upper-case byte pairs joined by "-".
    std::string GetHash();

  private:
    void CollectLoggedInUsers(std::vector<Field>& fields);
    void CollectPendingReboot(std::vector<Field>& fields);
    void CollectNetworkInterfaces(std::vector<Field>& fields);
    void CollectAssets(std::vector<Field>& fields);

    std::unique_ptr<Util::IPackageManager> m_packageManager;
    std::unique_ptr<Data::INetworkCollector>& m_networkCollector;
    std::unique_ptr<Data::IOsCollector>& m_osCollector;
    std::unique_ptr<Data::ISystemCollector>& m_systemCollector;
    const std::chrono::seconds m_cacheLifetime;
    std::chrono::system_clock::time_point m_lastCollection;
    std::vector<Field> m_fields;
    std::mutex m_mutex;
};
} // namespace Core
