// libFuzzer target: config.xml. The input up to its first NUL byte is the
// file, the rest a value the server may send (a computer name, a group, a
// token). A file that loads must still load after each writer has stored the
// value, and must give back what was stored.

#include "config/Configuration.h"
#include "tests/fuzz/FuzzSupport.h"
#include "util/UtilFactory.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{
std::string g_path;

// Characters that come back from the file as they went in; anything else may
// be normalised by the XML layer, which is not a fault.
bool Plain(const std::string& text)
{
    if (text.empty() || text.front() == ' ' || text.back() == ' ')
        return false;
    for (const char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

void Reload(const Util::UtilFactory& factory, const std::string& name, const std::string& group,
            const std::string& token)
{
    Configuration again(factory, g_path);
    if (!again.Load())
        std::abort(); // a writer left a file that no longer loads
    if ((Plain(name) && again.GetComputerName() != name) || (Plain(group) && again.GetComputerGroup() != group) ||
        (Plain(token) && again.GetToken() != token))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    g_path = (Fuzz::MakeTempFolder() / "config.xml").string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = Fuzz::Parts(std::string(reinterpret_cast<const char*>(data), size), 2);
    {
        std::ofstream file(g_path, std::ios::binary | std::ios::trunc);
        file << parts[0];
    }
    const Util::UtilFactory factory;
    Configuration config(factory, g_path);
    if (!config.Load())
        return 0;
    Fuzz::Keep(config.GetMonitoredServices().size() + config.GetPingResponses().size() +
               config.GetWebSites().size() + config.GetComputerName().size());

    const std::string& value = parts[1];
    const std::string name = value.substr(0, 100);
    // The token command refuses an empty token before it reaches the writer
    // (storing one empties the credentials, and such a file must not load).
    const std::string token = value.empty() ? std::string("fuzz-token") : value;
    const bool stored = config.SetComputerName(name) && config.SetComputerGroup(value) &&
                        config.SetMaintenanceMode(!config.GetMaintenanceMode()) && config.SetToken(token);
    if (stored)
        Reload(factory, name, value, token);
    // The remaining writers only have to leave a file behind without harm.
    config.TruncateComputerName();
    config.SetPassword(value);
    config.RemoveAccount();
    config.Load();
    std::filesystem::remove(g_path);
    return 0;
}
