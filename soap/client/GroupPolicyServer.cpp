#include "soap/client/GroupPolicyServer.h"

#include "soap/client/Connection.h"

namespace GroupPolicy
{
namespace
{
// A base64 element that is present but empty, or claims a negative size,
// gives no bytes rather than a read outside the buffer.
std::string Bytes(const xsd__base64Binary& value)
{
    if (value.__ptr == nullptr || value.__size <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(value.__ptr), static_cast<std::size_t>(value.__size));
}

std::optional<std::string> Text(const std::string* text)
{
    if (text == nullptr)
        return std::nullopt;
    return *text;
}

std::optional<PolicyBytesAnswer> Copy(const ns1__GroupPolicyAgentResponse* response)
{
    if (response == nullptr)
        return std::nullopt;
    PolicyBytesAnswer answer;
    answer.SerialNumber = Text(response->SerialNumber);
    if (response->PolicyProtoBytes != nullptr)
        answer.PolicyProtoBytes = Bytes(*response->PolicyProtoBytes);
    answer.ForcePolicyClean = response->ForcePolicyClean;
    return answer;
}
} // namespace

GroupPolicyServer::GroupPolicyServer() : m_connection(std::make_unique<Connection>()) {}

GroupPolicyServer::GroupPolicyServer(const ConnectionSettings& settings)
    : m_connection(std::make_unique<Connection>(settings))
{
}

GroupPolicyServer::~GroupPolicyServer() = default;

std::optional<std::string> GroupPolicyServer::GetServerSupportedFeatures(const std::string& computerId)
{
    return m_connection->getServerSupportedFeatures(computerId);
}

std::optional<ProfilesAnswer>
GroupPolicyServer::GetGroupPolicyProfilesAdaptedForComputer(const std::string& computerId,
                                                            const std::string& serialNumber)
{
    const ns1__GroupPolicyProfilesAdaptedValue* response =
        m_connection->getGroupPolicyProfilesAdaptedForComputer(computerId, serialNumber);
    if (response == nullptr)
        return std::nullopt;
    ProfilesAnswer answer;
    answer.SerialNumber = Text(response->SerialNumber);
    answer.ForcePolicyClean = response->ForcePolicyClean;
    if (response->ProfilesData != nullptr)
    {
        std::vector<ProfileItem> items;
        items.reserve(response->ProfilesData->ProfilesDataItem.size());
        for (const ns1__ProfilesDataItem* item : response->ProfilesData->ProfilesDataItem)
        {
            // A nil item carries neither a type nor a text.
            if (item == nullptr)
                continue;
            ProfileItem copy;
            copy.Key = item->Key;
            if (item->Value != nullptr)
                copy.Value = Bytes(*item->Value);
            items.push_back(std::move(copy));
        }
        answer.ProfilesData = std::move(items);
    }
    return answer;
}

std::optional<PolicyBytesAnswer>
GroupPolicyServer::GetGroupPolicyBytesByIdentifier(const std::string& computerId,
                                                   const std::string& serialNumber)
{
    return Copy(m_connection->getGroupPolicyBytesByIdentifier(computerId, serialNumber));
}

std::optional<PolicyBytesAnswer>
GroupPolicyServer::GetGroupPolicyBytesByGroupName(const std::string& groupName,
                                                  const std::string& serialNumber)
{
    return Copy(m_connection->getGroupPolicyBytesByGroupName(groupName, serialNumber));
}

std::string GroupPolicyServer::LastError() const
{
    return m_connection->getLastError();
}
} // namespace GroupPolicy
