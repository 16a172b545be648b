#pragma once

#include <curl/curl.h>
#include <string>

namespace Util
{
// The libcurl functions the downloader uses, typed from libcurl's own header.
// libcurl (with its TLS, Kerberos, LDAP and SSH dependencies) is loaded only
// when the first transfer needs it.
struct CurlLibrary
{
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    // Variadic: each value must be passed as the type libcurl reads for the
    // option (long, a pointer, or curl_off_t), with no conversion by a prototype.
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
};

constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Opens `name` and fills `functions`; false after one error line naming the
// library and the reason.
bool LoadCurlLibrary(const std::string& name, CurlLibrary& functions);

// Limits a transfer and its redirects to HTTPS, or to HTTP and HTTPS. The
// string options need libcurl 7.85; where they are refused the bit masks of
// older versions are set instead. Returns the first refusal that remains.
CURLcode SetAllowedProtocols(const CurlLibrary& curl, CURL* handle, bool httpsOnly);

// libcurl's functions, loaded and globally initialised on the first call from
// any thread; null when the library or one of its functions is missing (logged
// at each call until a load succeeds).
const CurlLibrary* Curl();
} // namespace Util
