#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace GroupPolicy
{
class IGroupPolicyServer;
}

// The optional features the server announces, one flag per character of its
// feature text.
struct ServerSupportedFeatures
{
    static constexpr std::size_t CustomServerUrl = 4;
    // Group policy profiles, and ping histories per pinged host.
    static constexpr std::size_t GroupPolicyProfiles = 7;

    std::array<bool, 8> Flags{};

    bool operator[](std::size_t index) const { return index < Flags.size() && Flags[index]; }
};

namespace GroupPolicy
{
// Character i sets flag i when it is '1'; anything else, a shorter text or
// characters after the eighth leave flags false.
ServerSupportedFeatures ParseServerSupportedFeatures(const std::string& text);

// Asks the server. Throws std::runtime_error "Couldn't connect to the server"
// when it gives no text or an empty one; the connection's own exceptions pass
// through.
ServerSupportedFeatures QueryServerSupportedFeatures(IGroupPolicyServer& connection,
                                                     const std::string& computerId);
} // namespace GroupPolicy
