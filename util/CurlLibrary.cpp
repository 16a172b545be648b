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

const CurlLibrary* Curl()
{
    static std::once_flag once;
    static CurlLibrary functions;
    static bool available = false;
    // Initialised here, once, so that no two users race in curl_global_init.
    std::call_once(once,
                   []
                   {
                       available = LoadCurlLibrary(kCurlLibraryName, functions);
                       if (available)
                           functions.global_init(CURL_GLOBAL_DEFAULT);
                   });
    return available ? &functions : nullptr;
}
} // namespace Util
