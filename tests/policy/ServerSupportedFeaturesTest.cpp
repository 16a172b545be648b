#include "policy/ServerSupportedFeatures.h"

#include "policy/IGroupPolicyServer.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace GroupPolicy;

namespace
{
TEST(ServerSupportedFeatures, OneFlagPerCharacter)
{
    const struct
    {
        std::string text;
        std::array<bool, 8> flags;
    } cases[] = {
        {"00000001", {false, false, false, false, false, false, false, true}},
        {"0000100", {false, false, false, false, true, false, false, false}},
        {"111111111111", {true, true, true, true, true, true, true, true}},
        {"1111111100000", {true, true, true, true, true, true, true, true}},
        {"1x1", {true, false, true, false, false, false, false, false}},
        {"", {}},
        {"true", {}},
        {std::string("1\0"
                     "1",
                     3),
         {true, false, true, false, false, false, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseServerSupportedFeatures(c.text).Flags, c.flags) << c.text;

    const auto features = ParseServerSupportedFeatures("00001001");
    EXPECT_TRUE(features[ServerSupportedFeatures::GroupPolicyProfiles]);
    EXPECT_TRUE(features[ServerSupportedFeatures::CustomServerUrl]);
    EXPECT_FALSE(features[8]);
}

class FeaturesOnly : public IGroupPolicyServer
{
  public:
    std::optional<std::string> text;
    bool throws = false;
    std::string askedFor;

    std::optional<std::string> GetServerSupportedFeatures(const std::string& computerId) override
    {
        askedFor = computerId;
        if (throws)
            throw std::runtime_error("Connection error: ERROR_CODE:28, ERROR_MESSAGE: timed out\n");
        return text;
    }
    std::optional<ProfilesAnswer> GetGroupPolicyProfilesAdaptedForComputer(const std::string&,
                                                                           const std::string&) override
    {
        return std::nullopt;
    }
    std::optional<PolicyBytesAnswer> GetGroupPolicyBytesByIdentifier(const std::string&,
                                                                     const std::string&) override
    {
        return std::nullopt;
    }
    std::optional<PolicyBytesAnswer> GetGroupPolicyBytesByGroupName(const std::string&,
                                                                    const std::string&) override
    {
        return std::nullopt;
    }
    std::string LastError() const override { return {}; }
};

std::string QueryError(FeaturesOnly& server)
{
    try
    {
        QueryServerSupportedFeatures(server, "pc-1");
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "no exception";
}

TEST(ServerSupportedFeatures, QueryAsksWithTheComputerAndThrowsWithoutAnAnswer)
{
    FeaturesOnly server;
    server.text = "00000001";
    EXPECT_TRUE(QueryServerSupportedFeatures(server, "pc-1")[7]);
    EXPECT_EQ(server.askedFor, "pc-1");

    server.text = "";
    EXPECT_EQ(QueryError(server), "Couldn't connect to the server");
    server.text.reset();
    EXPECT_EQ(QueryError(server), "Couldn't connect to the server");
    server.throws = true;
    EXPECT_EQ(QueryError(server), "Connection error: ERROR_CODE:28, ERROR_MESSAGE: timed out\n");
}
} // namespace
