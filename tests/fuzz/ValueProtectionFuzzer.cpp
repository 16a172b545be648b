// libFuzzer target: value protection. First byte: 0 a stored text and a key
// source (split at the first NUL) read back, 1 a plain value and a key source
// protected and read back, 2 a settings file loaded and, when sound, used for
// a round trip. A value that was protected must read back as it was.

#include "tests/fuzz/FuzzSupport.h"
#include "util/ValueProtection.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
std::string g_settingsPath;

void RoundTrip(const std::string& plain, const std::string& keySource,
               const Util::ValueProtectionSettings& settings)
{
    std::string stored;
    if (!Util::EncryptValue(stored, plain, keySource, settings))
        return;
    std::string back;
    if (!Util::IsEncryptedValue(stored, keySource, settings) || !Util::HasProtectedValueShape(stored) ||
        !Util::DecryptValue(back, stored, keySource, settings) || back != plain)
        std::abort();
}

void ReadBack(const std::string& text, const std::string& keySource)
{
    const Util::ValueProtectionSettings settings;
    std::string out;
    const bool decrypted = Util::DecryptValue(out, text, keySource, settings);
    Fuzz::Keep(decrypted + out.size() + Util::IsEncryptedValue(text, keySource, settings) +
               Util::HasProtectedValueShape(text));
}

void Settings(const std::string& text)
{
    const int fd = open(g_settingsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written)
        std::abort();
    if (const auto settings = Util::LoadValueProtectionSettings(g_settingsPath))
        RoundTrip("secret value", "operator1", *settings);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    g_settingsPath = (Fuzz::MakeTempFolder() / "protection.conf").string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Choice choice;
    if (!Fuzz::Choose(data, size, 3, choice))
        return 0;
    if (choice.index == 2)
    {
        Settings(choice.text);
        return 0;
    }
    const auto parts = Fuzz::Parts(choice.text, 2);
    if (choice.index == 0)
        ReadBack(parts[0], parts[1]);
    else
        RoundTrip(parts[0], parts[1], Util::ValueProtectionSettings{});
    return 0;
}
