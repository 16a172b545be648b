#include "config/DeviceIdentity.h"

#include "util/FileSystem.h"
#include "util/IUtilFactory.h"
#include "util/StringUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

DeviceIdentity::DeviceIdentity(const Util::IUtilFactory& factory) : DeviceIdentity(factory, DefaultFolder) {}

DeviceIdentity::DeviceIdentity(const Util::IUtilFactory& factory, std::filesystem::path folder)
    : m_fileSystem(factory.CreateFileSystem()), m_folder(std::move(folder))
{
}

DeviceIdentity::~DeviceIdentity() = default;

bool DeviceIdentity::Lock()
{
    // Taking the lock again must not leave the earlier descriptor open.
    Unlock();
    // Close-on-exec: a child started later must not inherit, and so keep, the lock.
    const int descriptor = ::open((m_folder / IdFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return false;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return false;
    }
    m_lockDescriptor = descriptor;
    return true;
}

void DeviceIdentity::Unlock()
{
    if (m_lockDescriptor < 0)
        return;
    // Closing releases the lock; the descriptor would otherwise stay open for
    // the rest of the process, one more with every failed update.
    ::close(m_lockDescriptor);
    m_lockDescriptor = -1;
}

std::string DeviceIdentity::ReadDeviceId() const
{
    return ReadValue(m_folder / IdFileName).value_or(std::string());
}

bool DeviceIdentity::GenerateDeviceId() const
{
    return WriteValue(m_folder / IdFileName, "# DO NOT CHANGE THIS! Device ID\n" + Util::GenerateUuid());
}

std::optional<std::string> DeviceIdentity::ReadVersion() const
{
    return ReadValue(m_folder / VersionFileName);
}

bool DeviceIdentity::WriteVersion() const
{
    return WriteValue(m_folder / VersionFileName, CurrentBuild);
}

void DeviceIdentity::RemoveAll() const
{
    if (!m_fileSystem)
        return;
    auto entries = m_fileSystem->ListDirectory(m_folder);
    if (!entries)
        return;
    for (const auto& entry : *entries)
        m_fileSystem->Remove(entry, true);
}

std::string DeviceIdentity::LockFailureText(int error) const
{
    const std::string code = ". Code: " + std::to_string(error) + ", " + std::strerror(error);
    // flock says EWOULDBLOCK only for a lock held elsewhere; the open never
    // does (it does not ask for non-blocking access).
    if (error == EWOULDBLOCK)
        return "Error acquiring unique lock. Another process may use the file" + code;
    return "Error acquiring unique lock. Could not open or lock the file " +
           (m_folder / IdFileName).string() + ", which no other process holds" + code;
}

// The first trimmed line that is neither empty nor a comment.
std::optional<std::string> DeviceIdentity::ReadValue(const std::filesystem::path& file) const
{
    if (!m_fileSystem)
        return std::nullopt;
    auto content = m_fileSystem->ReadFile(file);
    if (!content)
        return std::nullopt;
    for (const std::string& line : Util::SplitString(*content, '\n'))
    {
        std::string value = Util::Trim(line);
        if (!value.empty() && value[0] != '#')
            return value;
    }
    return std::nullopt;
}

bool DeviceIdentity::WriteValue(const std::filesystem::path& file, const std::string& content) const
{
    if (!m_fileSystem)
        return false;
    if (!m_fileSystem->Exists(m_folder) && !m_fileSystem->CreateParentDirectories(file))
        return false;
    return m_fileSystem->WriteFile(file, content);
}
