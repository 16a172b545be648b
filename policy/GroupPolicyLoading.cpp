#include "policy/GroupPolicyLoading.h"

#include "common/LogManager.h"
#include "policy/GroupPolicyConversion.h"
#include "policy/GroupPolicyStore.h"
#include "policy/ProfileParsers.h"
#include "policy/ServerSupportedFeatures.h"
#include "util/Archive.h"

#include <map>
#include <stdexcept>

namespace GroupPolicy
{
namespace
{
constexpr int Attempts = 3;

// Serial numbers and error texts come from the server; a line break in them
// must not forge a log line.
std::string Printable(const std::string& text)
{
    std::string shown = text;
    for (auto& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return shown;
}

// The bytes of a GroupPolicyData message can never start like this (wire
// type 7 does not exist), so a gzip-compressed message is told apart safely.
bool IsGzip(const std::string& bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string Inflate(const std::string& compressed, std::size_t limit)
{
    std::string text;
    Util::GzipDecompress(text, compressed, limit);
    return text;
}

// Converts and applies one policy message; throws std::runtime_error when the
// bytes are no such message.
void ApplyPolicyBytes(IGroupPolicyEnvironment& environment, const std::string& payload)
{
    const bool compressed = IsGzip(payload);
    if (!compressed && payload.size() > MaxPolicyBytesSize)
        throw std::runtime_error("Policy bytes exceed " + std::to_string(MaxPolicyBytesSize) + " bytes");
    PolicySettings policy;
    const bool parsed = compressed ? ParseGroupPolicyData(policy, Inflate(payload, MaxPolicyBytesSize))
                                   : ParseGroupPolicyData(policy, payload);
    if (!parsed)
        throw std::runtime_error("Failed to load settings from policy");
    const auto services = policy.MonitoredServices().Services.size();
    if (services > MaxPolicyServices)
        throw std::runtime_error("Policy names " + std::to_string(services) + " services, more than " +
                                 std::to_string(MaxPolicyServices));
    OVIK_LOG(info) << "Settings loaded from policy successfully";
    GroupPolicyStore::Instance().ApplyPolicySettings(environment.GetLocalPolicySettings(), policy);
}

std::map<int, std::string> DecompressProfiles(const std::vector<ProfileItem>& items)
{
    std::map<int, std::string> profiles;
    for (const auto& item : items)
    {
        if (!item.Value)
            continue;
        try
        {
            profiles[item.Key] = Inflate(*item.Value, MaxProfileTextSize);
        }
        catch (const std::exception& e)
        {
            OVIK_LOG(error) << "Exception while decompressing profile " << item.Key << ": " << e.what();
        }
    }
    return profiles;
}
} // namespace

bool LoadProfiles(IGroupPolicyEnvironment& environment, const std::string& computerId)
{
    bool profilesSupported = false;
    if (auto connection = environment.Connect())
    {
        try
        {
            profilesSupported = QueryServerSupportedFeatures(
                *connection, computerId)[ServerSupportedFeatures::GroupPolicyProfiles];
        }
        catch (const std::exception&)
        {
            // A server that cannot say is treated as one without profiles.
        }
    }
    if (!profilesSupported)
        return LoadPolicyBytes(environment, computerId);

    auto& store = GroupPolicyStore::Instance();
    for (int attempt = 1; attempt <= Attempts; ++attempt)
    {
        const bool last = attempt == Attempts;
        OVIK_LOG(debug) << "Loading group policy profiles...";
        auto connection = environment.Connect();
        std::optional<ProfilesAnswer> answer;
        std::string error = "Failed to create a connection";
        if (connection)
        {
            try
            {
                answer =
                    connection->GetGroupPolicyProfilesAdaptedForComputer(computerId, store.GetSerialNumber());
            }
            catch (const std::exception& e)
            {
                OVIK_LOG(error) << "Failure while getting group policy profiles: " << Printable(e.what());
            }
            error = connection->LastError();
        }
        if (!error.empty())
        {
            OVIK_LOG(debug) << "Error getting group policy profiles " << Printable(error);
            if (!last)
                continue;
            OVIK_LOG(error) << "Last error getting group policy profiles " << Printable(error);
            connection.reset();
            return LoadPolicyBytes(environment, computerId);
        }
        if (!answer)
        {
            OVIK_LOG(debug) << "No group policy profiles found";
            if (!last)
                continue;
            connection.reset();
            return LoadPolicyBytes(environment, computerId);
        }
        if (answer->ForcePolicyClean)
        {
            Clear(environment);
            return false;
        }
        const std::string serialNumber = CheckSerialNumber(answer->SerialNumber);
        if (serialNumber.empty())
            return false;

        std::map<int, std::string> profiles;
        if (answer->ProfilesData)
            profiles = DecompressProfiles(*answer->ProfilesData);
        if (profiles.empty())
        {
            if (!last)
                continue;
            connection.reset();
            return LoadPolicyBytes(environment, computerId);
        }
        try
        {
            store.LoadProfiles(environment.GetLocalPolicySettings(), profiles);
        }
        catch (const std::exception& e)
        {
            // Nothing was applied: recording the serial number would report a
            // policy the agent does not enforce.
            OVIK_LOG(error) << "Exception while parsing group policy profiles: " << e.what();
            return false;
        }
        return SetLoadedSerialNumber(serialNumber);
    }
    return false;
}

bool LoadPolicyBytes(IGroupPolicyEnvironment& environment, const std::string& computerId)
{
    auto& store = GroupPolicyStore::Instance();
    for (int attempt = 1; attempt <= Attempts; ++attempt)
    {
        const bool last = attempt == Attempts;
        OVIK_LOG(debug) << "Loading group policy bytes...";
        auto connection = environment.Connect();
        if (!connection)
        {
            const std::string error = "Failed to create a connection";
            OVIK_LOG(debug) << "Error getting group policy bytes " << error;
            if (!last)
                continue;
            OVIK_LOG(error) << "Last error getting group policy bytes " << error;
            return false;
        }

        std::optional<PolicyBytesAnswer> answer;
        if (!environment.GetToken().empty())
        {
            try
            {
                answer = connection->GetGroupPolicyBytesByIdentifier(computerId, store.GetSerialNumber());
            }
            catch (const std::exception& e)
            {
                OVIK_LOG(error) << "Failure while getting group policy by id: " << Printable(e.what());
                answer.reset();
            }
        }
        if (!answer)
        {
            OVIK_LOG(warning) << "Fallback to using group name to retreive the group policy...";
            try
            {
                answer = connection->GetGroupPolicyBytesByGroupName(environment.GetComputerGroup(),
                                                                    store.GetSerialNumber());
            }
            catch (const std::exception& e)
            {
                OVIK_LOG(error) << "Failure while getting group policy by group name: "
                                << Printable(e.what());
                answer.reset();
            }
            const std::string error = connection->LastError();
            if (!error.empty())
            {
                OVIK_LOG(debug) << "Error getting group policy bytes " << Printable(error);
                if (!last)
                    continue;
                OVIK_LOG(error) << "Last error getting group policy bytes " << Printable(error);
                return false;
            }
            if (!answer)
            {
                OVIK_LOG(warning) << "No group policy bytes found";
                if (!last)
                    continue;
                return false;
            }
        }
        if (answer->ForcePolicyClean)
        {
            Clear(environment);
            return false;
        }
        const std::string serialNumber = CheckSerialNumber(answer->SerialNumber);
        if (serialNumber.empty())
            return false;
        if (!answer->PolicyProtoBytes || answer->PolicyProtoBytes->empty())
        {
            if (!last)
                continue;
            return false;
        }
        try
        {
            ApplyPolicyBytes(environment, *answer->PolicyProtoBytes);
        }
        catch (const std::exception& e)
        {
            // The serial number stays unrecorded, so the next load fetches the
            // policy again instead of reporting one the agent does not enforce.
            OVIK_LOG(error) << "Exception while parsing group policy bytes: " << e.what();
            return false;
        }
        return SetLoadedSerialNumber(serialNumber);
    }
    return false;
}

std::string CheckSerialNumber(const std::optional<std::string>& serialNumber)
{
    const std::string received = serialNumber.value_or("null");
    if (received != GroupPolicyStore::Instance().GetSerialNumber())
        return received;
    OVIK_LOG(debug) << "Group policy with serial number " << Printable(received) << "is already loaded";
    return {};
}

bool SetLoadedSerialNumber(const std::string& serialNumber)
{
    if (serialNumber.empty())
        OVIK_LOG(debug) << "Group policy has been cleared out";
    else
        OVIK_LOG(debug) << "Group policy with serial number " << Printable(serialNumber)
                        << " has been loaded";
    GroupPolicyStore::Instance().SetSerialNumber(serialNumber);
    return true;
}

void Clear(IGroupPolicyEnvironment& environment)
{
    try
    {
        GroupPolicyStore::Instance().Clear(environment.GetLocalPolicySettings());
        OVIK_LOG(debug) << "Policy cleaned successfully";
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Exception while cleaning group policy: " << e.what();
    }
}
} // namespace GroupPolicy
