#include "policy/ServerSupportedFeatures.h"

#include "policy/IGroupPolicyServer.h"

#include <stdexcept>

namespace GroupPolicy
{
ServerSupportedFeatures ParseServerSupportedFeatures(const std::string& text)
{
    ServerSupportedFeatures features;
    for (std::size_t i = 0; i < text.size() && i < features.Flags.size(); ++i)
        features.Flags[i] = text[i] == '1';
    return features;
}

ServerSupportedFeatures QueryServerSupportedFeatures(IGroupPolicyServer& connection,
                                                     const std::string& computerId)
{
    const auto text = connection.GetServerSupportedFeatures(computerId);
    if (!text || text->empty())
        throw std::runtime_error("Couldn't connect to the server");
    return ParseServerSupportedFeatures(*text);
}
} // namespace GroupPolicy
