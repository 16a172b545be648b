#include "util/SharedLibrary.h"

#include "common/LogManager.h"

#include <dlfcn.h>

namespace Util
{
namespace
{
std::string LoaderError()
{
    // dlerror's text is per thread and cleared by reading it.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}
} // namespace

std::optional<SharedLibrary> SharedLibrary::Open(const std::string& name)
{
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        OVIK_LOG(error) << "Cannot load shared library " << name << ": " << LoaderError();
        return std::nullopt;
    }
    return SharedLibrary(name, handle);
}

void* SharedLibrary::Find(const char* symbol) const
{
    dlerror();
    void* address = dlsym(m_handle, symbol);
    if (address == nullptr)
    {
        OVIK_LOG(error) << "Cannot load shared library " << m_name << ": missing function " << symbol << " ("
                        << LoaderError() << ")";
        return nullptr;
    }
    return address;
}
} // namespace Util
