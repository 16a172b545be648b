#include "util/ValueProtection.h"

#include "common/LogManager.h"
#include "util/Encoding.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Util
{
namespace
{
constexpr std::size_t MarkerPosition = 11;
constexpr std::size_t MarkerLength = 32;
constexpr std::size_t BlockSize = 16;

std::string Reversed(std::string text)
{
    std::reverse(text.begin(), text.end());
    return text;
}

std::string Derive(const std::string& lowered, const std::string& appended, std::size_t sourceLength,
                   const ValueDerivationSteps& steps)
{
    std::string w = lowered;
    w += std::to_string(sourceLength + steps.FirstAddend);
    w = RotateLeft(w, steps.FirstRotation);
    w = Reversed(ToUpper(w));
    w += appended;
    w = RotateLeft(w, steps.SecondRotation);
    w += std::to_string(w.size() + steps.SecondAddend);
    w = Reversed(w);
    w += w;
    w += std::to_string(w.size());
    return Reversed(RotateLeft(w, steps.ThirdRotation));
}

struct CipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// One AES-256-CBC pass. Padding is done by the callers: encryption always adds
// the PKCS#7 block, decryption checks it the way stored values need.
std::string RunCipher(bool encrypt, const std::string& input, const std::string& key, const std::string& iv)
{
    if (key.size() != 32 || iv.size() != BlockSize || input.size() % BlockSize != 0)
        throw std::runtime_error("bad cipher input");
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::runtime_error("no cipher context");
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, keyBytes, ivBytes, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        throw std::runtime_error("cipher set-up failed");
    std::string output(input.size() + BlockSize, '\0');
    int written = 0;
    int finalWritten = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out + written, &finalWritten) != 1)
        throw std::runtime_error("cipher failed");
    output.resize(static_cast<std::size_t>(written + finalWritten));
    return output;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool ParseSettingsLine(const std::string& name, const std::string& value, ValueProtectionSettings& settings)
{
    if (name == "iv")
    {
        if (value.size() != BlockSize)
            return false;
        settings.InitialisationVector = value;
        return true;
    }
    std::size_t* target = nullptr;
    for (auto [prefix, steps] : {std::pair<const char*, ValueDerivationSteps*>{"key.", &settings.Key},
                                 std::pair<const char*, ValueDerivationSteps*>{"marker.", &settings.Marker}})
    {
        if (!StartsWith(name, prefix))
            continue;
        std::string field = name.substr(std::strlen(prefix));
        if (field == "addend1")
            target = &steps->FirstAddend;
        else if (field == "rotation1")
            target = &steps->FirstRotation;
        else if (field == "rotation2")
            target = &steps->SecondRotation;
        else if (field == "addend2")
            target = &steps->SecondAddend;
        else if (field == "rotation3")
            target = &steps->ThirdRotation;
    }
    auto number = ParseUInt(value);
    if (target == nullptr || !number || *number > 1000000 ||
        value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *target = *number;
    return true;
}
} // namespace

std::optional<ValueProtectionSettings> LoadValueProtectionSettings(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
            OVIK_LOG(error) << "Cannot open value protection settings " << path << ": "
                            << std::strerror(errno);
        return std::nullopt;
    }
    struct stat status
    {
    };
    bool sound = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
                 (status.st_mode & 077) == 0 && status.st_size <= 4096;
    std::string content;
    if (sound)
    {
        char buffer[4097];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        sound = got >= 0 && got <= 4096;
        if (sound)
            content.assign(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!sound)
    {
        OVIK_LOG(error) << "Ignoring value protection settings " << path
                        << ": must be a small regular file owned by root with mode 0600";
        return std::nullopt;
    }

    ValueProtectionSettings settings;
    int lineNumber = 0;
    for (const std::string& raw : SplitString(content, '\n'))
    {
        ++lineNumber;
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        auto equals = line.find('=');
        if (equals == std::string::npos ||
            !ParseSettingsLine(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), settings))
        {
            OVIK_LOG(error) << "Ignoring value protection settings " << path << ": line " << lineNumber
                            << " is not a known setting with a valid value";
            return std::nullopt;
        }
    }
    return settings;
}

const ValueProtectionSettings& CurrentValueProtectionSettings()
{
    static const ValueProtectionSettings settings =
        LoadValueProtectionSettings(ValueProtectionSettingsPath).value_or(ValueProtectionSettings{});
    return settings;
}

std::string DeriveValueKey(const std::string& keySource, const ValueProtectionSettings& settings)
{
    std::string lowered = ToLower(keySource);
    return Md5Hex(lowered + Md5Hex(Derive(lowered, lowered, lowered.size(), settings.Key)));
}

std::string DeriveValueMarker(const std::string& keySource, const ValueProtectionSettings& settings)
{
    return Md5Hex(Derive(ToLower(keySource), keySource, keySource.size(), settings.Marker));
}

bool EncryptValue(std::string& out, const std::string& plain, const std::string& keySource,
                  const ValueProtectionSettings& settings) noexcept
{
    if (plain.empty() || keySource.empty() || plain.size() > MaxPlainValueSize)
        return false;
    try
    {
        std::string padded = plain;
        std::size_t padding = BlockSize - plain.size() % BlockSize;
        padded.append(padding, static_cast<char>(padding));
        std::string cipher =
            RunCipher(true, padded, DeriveValueKey(keySource, settings), settings.InitialisationVector);
        std::string text = HexEncode(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size());
        text.insert(MarkerPosition, DeriveValueMarker(keySource, settings));
        out = std::move(text);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool IsEncryptedValue(const std::string& text, const std::string& keySource,
                      const ValueProtectionSettings& settings) noexcept
{
    try
    {
        return text.find(DeriveValueMarker(keySource, settings)) == MarkerPosition;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool DecryptValue(std::string& out, const std::string& text, const std::string& keySource,
                  const ValueProtectionSettings& settings) noexcept
{
    if (!IsEncryptedValue(text, keySource, settings))
        return false;
    try
    {
        std::string marker = DeriveValueMarker(keySource, settings);
        std::string hex = text;
        for (auto at = hex.find(marker); at != std::string::npos; at = hex.find(marker, at))
            hex.erase(at, marker.size());
        if (hex.size() > MaxProtectedHexSize)
            return false;

        std::string cipher;
        cipher.reserve(hex.size() / 2);
        int high = -1;
        for (char c : hex)
        {
            int digit = HexDigit(c);
            if (digit < 0)
                return false;
            if (high < 0)
                high = digit;
            else
            {
                cipher.push_back(static_cast<char>(high << 4 | digit));
                high = -1;
            }
        }
        if (cipher.empty() || cipher.size() % BlockSize != 0)
            return false;

        std::string plain =
            RunCipher(false, cipher, DeriveValueKey(keySource, settings), settings.InitialisationVector);
        auto padding = static_cast<unsigned char>(plain.back());
        if (padding < 1 || padding > BlockSize || padding >= plain.size())
            return false;
        plain.resize(plain.size() - padding);
        if (auto zero = plain.find('\0'); zero != std::string::npos)
            plain.resize(zero);
        out = std::move(plain);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool EncryptValue(std::string& out, const std::string& plain, const std::string& keySource) noexcept
{
    try
    {
        return EncryptValue(out, plain, keySource, CurrentValueProtectionSettings());
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool IsEncryptedValue(const std::string& text, const std::string& keySource) noexcept
{
    try
    {
        return IsEncryptedValue(text, keySource, CurrentValueProtectionSettings());
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool DecryptValue(std::string& out, const std::string& text, const std::string& keySource) noexcept
{
    try
    {
        return DecryptValue(out, text, keySource, CurrentValueProtectionSettings());
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool HasProtectedValueShape(const std::string& text) noexcept
{
    if (text.size() < MarkerLength + 2 * BlockSize || (text.size() - MarkerLength) % (2 * BlockSize) != 0 ||
        text.size() > MaxProtectedHexSize + MarkerLength)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; });
}
} // namespace Util
