#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Protection of the one secret config.xml holds. A protected text is the
// AES-256-CBC cipher text in hex with a marker inserted after its 11th
// character; key and marker are derived from a key source (the user name).
// The functions never throw and never log the values they handle.
namespace Util
{
// The numbers of one derivation routine (key or marker).
struct ValueDerivationSteps
{
    std::size_t FirstAddend;
    std::size_t FirstRotation;
    std::size_t SecondRotation;
    std::size_t SecondAddend;
    std::size_t ThirdRotation;
};

// The fixed parts of the scheme. They must match the ones a stored value was
// protected with, so a site that changes them changes them once, before the
// first password is stored.
struct ValueProtectionSettings
{
    std::string InitialisationVector = "QmT7zLpW3xKv9NcE";
    ValueDerivationSteps Key{7, 3, 5, 11, 13};
    ValueDerivationSteps Marker{17, 4, 9, 19, 6};
};

// Root-only file that may override the defaults: lines "name = value" with the
// names iv, key.addend1, key.rotation1, key.rotation2, key.addend2,
// key.rotation3 and the same with "marker."; "#" starts a comment line.
constexpr const char* ValueProtectionSettingsPath = "/etc/ovik/protection.conf";

// The settings of a file at path. Empty (after an error line) when the file is
// missing, malformed, not a regular file, not owned by root or accessible to
// anyone but its owner.
std::optional<ValueProtectionSettings> LoadValueProtectionSettings(const std::string& path);

// The settings the three-argument functions use: the file's when it exists and
// is sound, else the defaults. Read once per process.
const ValueProtectionSettings& CurrentValueProtectionSettings();

constexpr std::size_t MaxPlainValueSize = 65535;
constexpr std::size_t MaxProtectedHexSize = 131072;

bool EncryptValue(std::string& out, const std::string& plain, const std::string& keySource) noexcept;
bool IsEncryptedValue(const std::string& text, const std::string& keySource) noexcept;
bool DecryptValue(std::string& out, const std::string& text, const std::string& keySource) noexcept;

bool EncryptValue(std::string& out, const std::string& plain, const std::string& keySource,
                  const ValueProtectionSettings& settings) noexcept;
bool IsEncryptedValue(const std::string& text, const std::string& keySource,
                      const ValueProtectionSettings& settings) noexcept;
bool DecryptValue(std::string& out, const std::string& text, const std::string& keySource,
                  const ValueProtectionSettings& settings) noexcept;

// Whether text has the form of a protected text under any key source: hex
// digits only, whole cipher blocks plus the marker. A value of this form that
// does not decrypt must not be taken for a plain value.
bool HasProtectedValueShape(const std::string& text) noexcept;

// The two derivations: 32 lower-case hex characters each. The key ignores the
// letter case of the key source; the marker does not.
std::string DeriveValueKey(const std::string& keySource, const ValueProtectionSettings& settings);
std::string DeriveValueMarker(const std::string& keySource, const ValueProtectionSettings& settings);
} // namespace Util
