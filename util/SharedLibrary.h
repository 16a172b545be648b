#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace Util
{
// A shared library opened at run time, for the few large ones (with their own
// long chains of dependencies) that only some commands need: an idle agent
// then never maps them. A library once opened stays loaded for the life of the
// process, since function pointers into it may be held anywhere.
class SharedLibrary
{
  public:
    // Opens the library by its SONAME with every symbol bound now, kept out of
    // the global namespace. Logs one error line with the loader's reason and
    // returns nothing when it cannot be opened.
    static std::optional<SharedLibrary> Open(const std::string& name);

    // Points `function` at the named symbol. Logs one error line naming the
    // library and the loader's reason and returns false when it is missing.
    // Declare `Function` from the library's own header (decltype(&name)), so
    // the type cannot drift from the library's.
    template <typename Function> bool Resolve(const char* symbol, Function*& function) const
    {
        void* address = Find(symbol);
        if (address == nullptr)
            return false;
        function = reinterpret_cast<Function*>(address);
        return true;
    }

    const std::string& Name() const { return m_name; }

  private:
    SharedLibrary(std::string name, void* handle) : m_name(std::move(name)), m_handle(handle) {}

    void* Find(const char* symbol) const;

    std::string m_name;
    void* m_handle;
};
// A library's functions, loaded at their first use. A failed load (the
// library not installed yet) is tried again at the next use, so that
// installing it is enough; a load that succeeded stays for the process's life.
template <typename Functions> class LoadedOnUse
{
  public:
    // load fills the functions and tells whether all were found, after its
    // own log line when not; called under a lock, by one thread at a time.
    template <typename Load> const Functions* Get(Load load)
    {
        if (m_loaded.load(std::memory_order_acquire))
            return &m_functions;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_loaded.load(std::memory_order_relaxed))
        {
            Functions loaded;
            if (!load(loaded))
                return nullptr;
            m_functions = loaded;
            m_loaded.store(true, std::memory_order_release);
        }
        return &m_functions;
    }

  private:
    std::mutex m_mutex;
    std::atomic<bool> m_loaded{false};
    Functions m_functions;
};
} // namespace Util
