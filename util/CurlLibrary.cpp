#include "util/CurlLibrary.h"

#include "util/SharedLibrary.h"

#include <mutex>

namespace Util
{
bool LoadCurlLibrary(const std::string& name, CurlLibrary& functions)
{
    const auto library = SharedLibrary::Open(name);
    CurlLibrary loaded;
    if (!library || !library->Resolve("curl_global_init", loaded.global_init) ||
        !library->Resolve("curl_easy_init", loaded.easy_init) ||
        !library->Resolve("curl_easy_cleanup", loaded.easy_cleanup) ||
        !library->Resolve("curl_easy_setopt", loaded.easy_setopt) ||
        !library->Resolve("curl_easy_perform", loaded.easy_perform) ||
        !library->Resolve("curl_easy_strerror", loaded.easy_strerror) ||
        !library->Resolve("curl_easy_getinfo", loaded.easy_getinfo))
        return false;
    functions = loaded;
    return true;
}

namespace
{
#if LIBCURL_VERSION_NUM >= 0x075500
constexpr CURLoption ProtocolsText = CURLOPT_PROTOCOLS_STR;
constexpr CURLoption RedirectProtocolsText = CURLOPT_REDIR_PROTOCOLS_STR;
#else
// Headers before 7.85 lack the string forms; these are libcurl's own numbers,
// which a newer library loaded at run time understands.
constexpr CURLoption ProtocolsText = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 318);
constexpr CURLoption RedirectProtocolsText = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 319);
#endif
} // namespace

CURLcode SetAllowedProtocols(const CurlLibrary& curl, CURL* handle, bool httpsOnly)
{
    const char* names = httpsOnly ? "https" : "http,https";
    CURLcode code = curl.easy_setopt(handle, ProtocolsText, names);
    if (code == CURLE_OK)
        code = curl.easy_setopt(handle, RedirectProtocolsText, names);
    if (code != CURLE_UNKNOWN_OPTION && code != CURLE_NOT_BUILT_IN)
        return code;
        // The bit-mask forms are deprecated in later versions but still honoured.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const long mask = httpsOnly ? long{CURLPROTO_HTTPS} : long{CURLPROTO_HTTP | CURLPROTO_HTTPS};
    code = curl.easy_setopt(handle, CURLOPT_PROTOCOLS, mask);
    if (code == CURLE_OK)
        code = curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, mask);
#pragma GCC diagnostic pop
    return code;
}

const CurlLibrary* Curl()
{
    static LoadedOnUse<CurlLibrary> library;
    // Initialised here, once, so that no two users race in curl_global_init.
    return library.Get(
        [](CurlLibrary& functions)
        {
            if (!LoadCurlLibrary(kCurlLibraryName, functions))
                return false;
            functions.global_init(CURL_GLOBAL_DEFAULT);
            return true;
        });
}
} // namespace Util
