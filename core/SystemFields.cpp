#include "core/SystemFields.h"

#include "common/LogManager.h"
#include "core/SystemFieldsChangeKind.h"
#include "data/IDataSource.h"
#include "data/INetworkCollector.h"
#include "data/IOsCollector.h"
#include "data/ISystemCollector.h"
#include "data/NetworkTypes.h"
#include "data/OsTypes.h"
#include "data/SystemTypes.h"
#include "util/Encoding.h"
#include "util/IPackageManager.h"
#include "util/IUtilFactory.h"
#include "util/StringUtils.h"

#include <cstdlib>
#include <jansson.h>
#include <optional>

namespace Core
{
namespace
{
struct JsonDeleter
{
    void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

// A text that is not valid UTF-8 cannot be a JSON string: the member is left out.
void SetString(json_t* object, const char* name, const std::string& value)
{
    if (json_t* text = json_stringn(value.data(), value.size()))
        json_object_set_new(object, name, text);
}

void AppendString(json_t* array, const std::string& value)
{
    if (json_t* text = json_stringn(value.data(), value.size()))
        json_array_append_new(array, text);
}

void SetTime(json_t* object, const char* name,
             const std::optional<std::chrono::system_clock::time_point>& time)
{
    if (time)
        SetString(object, name, Util::FormatTime(*time, "%FT%T%z"));
    else
        json_object_set_new(object, name, json_null());
}

// One line, members in insertion order, ", " and ": " between them: the hash
// is taken over exactly these bytes.
std::string Dump(const Json& value)
{
    char* text = value ? json_dumps(value.get(), JSON_PRESERVE_ORDER) : nullptr;
    if (!text)
        return "{}";
    std::string result(text);
    std::free(text);
    return result;
}
} // namespace

SystemFields::SystemFields(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                           const std::chrono::seconds& cacheLifetime)
    : m_packageManager(utilFactory.CreatePackageManager()),
      m_networkCollector(dataSource.GetNetworkCollector()), m_osCollector(dataSource.GetOsCollector()),
      m_systemCollector(dataSource.GetSystemCollector()), m_cacheLifetime(cacheLifetime)
{
}

SystemFields::~SystemFields() = default;

std::vector<SystemFields::Field> SystemFields::GetFields()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::chrono::system_clock::now() < m_lastCollection + m_cacheLifetime)
        return m_fields;
    std::vector<Field> fields;
    try
    {
        CollectLoggedInUsers(fields);
        CollectPendingReboot(fields);
        CollectNetworkInterfaces(fields);
        CollectAssets(fields);
    }
    catch (const std::exception& e)
    {
        // Only memory exhaustion gets here; the previous list stays valid.
        OVIK_LOG(error) << "Failed to collect the system fields: " << e.what();
        return m_fields;
    }
    m_fields = fields;
    m_lastCollection = std::chrono::system_clock::now();
    return fields;
}

std::string SystemFields::GetHash()
{
    const auto fields = GetFields();
    std::string text;
    for (const auto& [kind, content] : fields)
    {
        if (!text.empty())
            text += ", ";
        text += SystemFieldsChangeKindName(kind) + ", " + content;
    }
    const auto digest = Util::Sha256Hex(text);
    std::string hash;
    for (std::size_t i = 0; i + 1 < digest.size(); i += 2)
    {
        if (!hash.empty())
            hash += '-';
        hash += Util::ToUpper(digest.substr(i, 2));
    }
    return hash;
}

void SystemFields::CollectLoggedInUsers(std::vector<Field>& fields)
{
    if (!m_osCollector)
        return;
    auto sessions = m_osCollector->GetLoggedInUsers();
    if (!sessions)
        return;
    std::string domain;
    if (m_systemCollector)
        if (auto system = m_systemCollector->GetSystemData())
            domain = system->domain;
    for (const auto& session : *sessions)
    {
        Json object(json_object());
        SetString(object.get(), "UserName", session.userName);
        SetString(object.get(), "Domain", domain);
        SetString(object.get(), "DisplayName", session.displayName);
        SetString(object.get(), "SessionName", session.terminal);
        SetTime(object.get(), "LastInputTime", session.lastInputTime);
        SetTime(object.get(), "LogonTime", session.logonTime);
        json_object_set_new(object.get(), "SessionId", json_integer(session.sessionId));
        fields.emplace_back(SystemFieldsLoggedInUsers, Dump(object));
    }
}

void SystemFields::CollectPendingReboot(std::vector<Field>& fields)
{
    std::optional<bool> required;
    if (m_packageManager)
        required = m_packageManager->IsRebootRequired();
    Json object(json_object());
    json_object_set_new(object.get(), "RebootType", json_integer(required.value_or(false) ? 1 : 0));
    fields.emplace_back(SystemFieldsPendingReboot, Dump(object));
}

void SystemFields::CollectNetworkInterfaces(std::vector<Field>& fields)
{
    if (!m_networkCollector)
        return;
    auto adapters = m_networkCollector->GetAdapterList();
    if (!adapters)
        return;
    for (const auto& adapter : *adapters)
    {
        if (!adapter.isUp)
            continue;
        Json object(json_object());
        SetString(object.get(), "Name", adapter.name);
        if (auto mac = m_networkCollector->GetMacAddress(adapter.name))
            SetString(object.get(), "PhysicalAddress", *mac);
        json_object_set_new(object.get(), "DhcpEnabled", json_boolean(adapter.dhcpEnabled));
        json_t* gateways = json_array();
        if (!adapter.gateway.empty())
            AppendString(gateways, adapter.gateway);
        json_object_set_new(object.get(), "Gateways", gateways);
        json_t* dns = json_array();
        if (!adapter.dns1.empty())
            AppendString(dns, adapter.dns1);
        if (!adapter.dns2.empty())
            AppendString(dns, adapter.dns2);
        json_object_set_new(object.get(), "DnsServers", dns);
        json_t* addresses = json_array();
        for (const auto& address : adapter.addresses)
        {
            json_t* entry = json_object();
            SetString(entry, "Address", address.address);
            SetString(entry, "SubnetMask", address.netmask);
            json_object_set_new(entry, "Ip6", json_boolean(address.isIPv6));
            json_array_append_new(addresses, entry);
        }
        json_object_set_new(object.get(), "IpAddresses", addresses);
        fields.emplace_back(SystemFieldsNetworkInterfaces, Dump(object));
    }
}

void SystemFields::CollectAssets(std::vector<Field>& fields)
{
    std::optional<std::chrono::system_clock::time_point> bootTime;
    std::optional<std::string> lastUser;
    if (m_osCollector)
    {
        bootTime = m_osCollector->GetBootTime();
        lastUser = m_osCollector->GetLastLoggedInUser();
    }
    std::string serialNumber;
    std::string deviceName;
    if (m_systemCollector)
    {
        if (auto system = m_systemCollector->GetSystemData())
            serialNumber = system->serialNumber;
        deviceName = m_systemCollector->GetHostname().value_or("");
    }
    Json object(json_object());
    SetTime(object.get(), "LastBootUpTime", bootTime);
    if (lastUser)
        SetString(object.get(), "LastLoggedInUser", *lastUser);
    else
        json_object_set_new(object.get(), "LastLoggedInUser", json_null());
    SetString(object.get(), "SerialNumber", serialNumber);
    SetString(object.get(), "DeviceName", deviceName);
    fields.emplace_back(SystemFieldsAssets, Dump(object));
}
} // namespace Core
