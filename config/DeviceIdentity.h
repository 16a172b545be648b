#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Util
{
class IFileSystem;
class IUtilFactory;
} // namespace Util

// The computer identifier in "ovik.id" (whose lock also keeps a second daemon
// from starting) and the last build that ran, in "ovik.ver2".
class DeviceIdentity
{
  public:
    static constexpr const char* DefaultFolder = "/var/ovik";
    static constexpr const char* IdFileName = "ovik.id";
    static constexpr const char* VersionFileName = "ovik.ver2";
    static constexpr const char* CurrentBuild = "2025011521";

    explicit DeviceIdentity(const Util::IUtilFactory& factory);
    DeviceIdentity(const Util::IUtilFactory& factory, std::filesystem::path folder);
    // Neither unlocks nor closes: the lock lasts until Unlock or the end of the
    // process.
    ~DeviceIdentity();
    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;

    // Opens (creating it empty when missing) the identifier file and takes an
    // exclusive lock without waiting. On false errno says why.
    bool Lock();
    // Releases the lock, if one is held, and forgets the descriptor.
    void Unlock();

    // The identifier, or empty when the file cannot be read or holds none.
    std::string ReadDeviceId() const;
    // Writes the identifier file anew with a fresh identifier; read it back with
    // ReadDeviceId.
    bool GenerateDeviceId() const;
    std::optional<std::string> ReadVersion() const;
    bool WriteVersion() const;
    // Removes everything in the identity folder.
    void RemoveAll() const;

    // The line the daemon logs when Lock fails, for the errno it left: a lock
    // held elsewhere, or a file that could not be opened or locked at all.
    std::string LockFailureText(int error) const;

  private:
    std::optional<std::string> ReadValue(const std::filesystem::path& file) const;
    bool WriteValue(const std::filesystem::path& file, const std::string& content) const;

    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::filesystem::path m_folder;
    int m_lockDescriptor = -1;
};
