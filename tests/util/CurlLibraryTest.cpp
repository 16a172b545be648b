#include "util/CurlLibrary.h"

#include <cstdarg>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

// The protocol options stand for a whole family: libcurl before 7.85 knows
// only the bit masks, and a refused option used to fail every download.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace
{
struct Setting
{
    CURLoption option;
    std::string value; // the text of a string option, the mask in decimal otherwise

    bool operator==(const Setting& other) const { return option == other.option && value == other.value; }
};

std::vector<Setting> g_settings;
std::set<CURLoption> g_refused;
CURLcode g_refusal = CURLE_UNKNOWN_OPTION;

CURLcode FakeSetopt(CURL*, CURLoption option, ...)
{
    va_list arguments;
    va_start(arguments, option);
    Setting setting{option, {}};
    if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR)
        setting.value = va_arg(arguments, const char*);
    else
        setting.value = std::to_string(va_arg(arguments, long));
    va_end(arguments);
    if (g_refused.count(option) != 0)
        return g_refusal;
    g_settings.push_back(setting);
    return CURLE_OK;
}

std::ostream& operator<<(std::ostream& out, const Setting& setting)
{
    return out << setting.option << "=" << setting.value;
}
} // namespace

TEST(CurlLibraryTest, ProtocolsFallBackToTheBitMasksWhenTheStringFormIsRefused)
{
    const std::string https = std::to_string(CURLPROTO_HTTPS);
    const std::string both = std::to_string(CURLPROTO_HTTP | CURLPROTO_HTTPS);
    const struct
    {
        const char* name;
        std::set<CURLoption> refused;
        CURLcode refusal;
        bool httpsOnly;
        CURLcode result;
        std::vector<Setting> settings;
    } cases[] = {
        {"string forms known",
         {},
         CURLE_UNKNOWN_OPTION,
         true,
         CURLE_OK,
         {{CURLOPT_PROTOCOLS_STR, "https"}, {CURLOPT_REDIR_PROTOCOLS_STR, "https"}}},
        {"string forms known, both protocols",
         {},
         CURLE_UNKNOWN_OPTION,
         false,
         CURLE_OK,
         {{CURLOPT_PROTOCOLS_STR, "http,https"}, {CURLOPT_REDIR_PROTOCOLS_STR, "http,https"}}},
        {"older libcurl",
         {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR},
         CURLE_UNKNOWN_OPTION,
         true,
         CURLE_OK,
         {{CURLOPT_PROTOCOLS, https}, {CURLOPT_REDIR_PROTOCOLS, https}}},
        {"older libcurl, both protocols",
         {CURLOPT_PROTOCOLS_STR},
         CURLE_UNKNOWN_OPTION,
         false,
         CURLE_OK,
         {{CURLOPT_PROTOCOLS, both}, {CURLOPT_REDIR_PROTOCOLS, both}}},
        {"only the redirect string form refused",
         {CURLOPT_REDIR_PROTOCOLS_STR},
         CURLE_NOT_BUILT_IN,
         true,
         CURLE_OK,
         {{CURLOPT_PROTOCOLS_STR, "https"}, {CURLOPT_PROTOCOLS, https}, {CURLOPT_REDIR_PROTOCOLS, https}}},
        {"no form known",
         {CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS},
         CURLE_UNKNOWN_OPTION,
         true,
         CURLE_UNKNOWN_OPTION,
         {}},
        {"another refusal is not papered over",
         {CURLOPT_PROTOCOLS_STR},
         CURLE_BAD_FUNCTION_ARGUMENT,
         true,
         CURLE_BAD_FUNCTION_ARGUMENT,
         {}},
    };
    Util::CurlLibrary curl;
    curl.easy_setopt = &FakeSetopt;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_settings.clear();
        g_refused = c.refused;
        g_refusal = c.refusal;
        EXPECT_EQ(Util::SetAllowedProtocols(curl, nullptr, c.httpsOnly), c.result);
        EXPECT_EQ(g_settings, c.settings);
    }
}
#pragma GCC diagnostic pop
