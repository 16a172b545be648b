#include "updater/TreeCopy.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace Updater
{
namespace
{
std::string ParentOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t written = write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Stages every file of the tree as a temporary file beside its destination, then
// renames them all into place, or removes them all when anything failed.
class TreeCopier
{
  public:
    TreeCopier(const Paths& paths, const Actions& actions, bool systemd)
        : m_paths(paths), m_actions(actions), m_systemd(systemd)
    {
    }

    ~TreeCopier() { Discard(); }

    int Stage(const std::string& source, const std::string& destination, bool top);
    int Commit();
    void Discard();

  private:
    int PrepareFolder(const std::string& source, const std::string& destination);
    int StageFile(const std::string& source, const std::string& destination);
    int StageLink(const std::string& source, const std::string& destination);
    std::string TempNameFor(const std::string& destination);
    void Fail(const std::string& what, const std::string& path, int error)
    {
        m_actions.log(LOG_ERR, "Failed to " + what + " " + path + ": " + std::strerror(error));
    }

    struct Pending
    {
        std::string temp;
        std::string destination;
    };

    const Paths& m_paths;
    const Actions& m_actions;
    bool m_systemd;
    std::vector<Pending> m_pending;
    std::vector<std::string> m_createdFolders;
    unsigned m_counter = 0;
};

std::string TreeCopier::TempNameFor(const std::string& destination)
{
    // Short and hidden, in the destination's own folder so the rename stays on
    // one file system; independent of the file name's length.
    return ParentOf(destination) + "/.ovik-update." + std::to_string(getpid()) + "." +
           std::to_string(m_counter++);
}

int TreeCopier::PrepareFolder(const std::string& source, const std::string& destination)
{
    for (bool created = false;;)
    {
        struct stat st;
        // stat, not lstat: a destination folder may be a link, as /lib is on
        // merged-/usr systems.
        if (stat(destination.c_str(), &st) != 0)
        {
            if (errno != ENOENT || created)
            {
                Fail("examine", destination, errno);
                return kCopyExamineFolderFailed;
            }
            m_actions.log(LOG_INFO, Format("Create directory %s", source.c_str()));
            if (mkdir(destination.c_str(), 0770) != 0)
            {
                Fail("create directory", destination, errno);
                return kCopyCreateFolderFailed;
            }
            // Exactly 0770, whatever the umask.
            chmod(destination.c_str(), 0770);
            m_createdFolders.push_back(destination);
            created = true;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
        {
            m_actions.log(LOG_ERR, "Failed to copy into " + destination + ": it is not a folder");
            return kCopyNotAFolder;
        }
        return kCopyOk;
    }
}

int TreeCopier::Stage(const std::string& source, const std::string& destination, bool top)
{
    m_actions.log(LOG_INFO, Format("Copy to directory %s", source.c_str()));
    if (!m_systemd && source == m_paths.stagingDir + "/etc/systemd/system")
    {
        m_actions.log(LOG_INFO, Format("Systemd not installed. Skiping the %s folder", source.c_str()));
        return kCopyOk;
    }
    if (!destination.empty())
    {
        int result = PrepareFolder(source, destination);
        if (result != kCopyOk)
            return result;
    }

    DIR* dir = opendir(source.c_str());
    if (dir == nullptr)
    {
        // A staged folder we cannot list would leave the update incomplete.
        Fail("list", source, errno);
        return kCopySourceNotOpened;
    }
    int result = kCopyOk;
    while (result == kCopyOk)
    {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr)
        {
            if (errno != 0)
            {
                Fail("list", source, errno);
                result = kCopySourceNotOpened;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The package itself stays in the staging folder.
        if (top && name == kPackageFileName)
            continue;
        const std::string sourcePath = source + "/" + name;
        const std::string destinationPath = destination + "/" + name;
        struct stat st;
        if (lstat(sourcePath.c_str(), &st) != 0)
        {
            Fail("examine", sourcePath, errno);
            result = kCopySourceNotOpened;
        }
        else if (S_ISDIR(st.st_mode))
            result = Stage(sourcePath, destinationPath, false);
        else if (S_ISREG(st.st_mode))
            result = StageFile(sourcePath, destinationPath);
        else if (S_ISLNK(st.st_mode))
            result = StageLink(sourcePath, destinationPath);
        else
            m_actions.log(LOG_INFO, "Skipping " + sourcePath + ": not a file, folder or link");
    }
    closedir(dir);
    return result;
}

int TreeCopier::StageFile(const std::string& source, const std::string& destination)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
    {
        Fail("open", source, errno);
        return kCopySourceNotOpened;
    }
    struct stat sourceStat;
    if (fstat(in, &sourceStat) != 0)
    {
        Fail("examine", source, errno);
        close(in);
        return kCopySourceNotOpened;
    }

    struct stat old;
    bool replacing = lstat(destination.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
    {
        m_actions.log(LOG_ERR, "Failed to replace " + destination + ": it is a folder");
        close(in);
        return kCopyDestinationNotWritten;
    }

    int out = -1;
    std::string temp;
    for (int tries = 0; tries < 100 && out < 0; ++tries)
    {
        temp = TempNameFor(destination);
        out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0)
    {
        Fail("create", temp, errno);
        close(in);
        return kCopyDestinationNotWritten;
    }
    m_pending.push_back({temp, destination});

    int result = kCopyOk;
    char buffer[65536];
    for (;;)
    {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            Fail("read", source, errno);
            result = kCopySourceNotOpened;
            break;
        }
        if (got == 0)
            break;
        if (!WriteAll(out, buffer, static_cast<size_t>(got)))
        {
            Fail("write", temp, errno);
            result = kCopyDestinationNotWritten;
            break;
        }
    }
    if (result == kCopyOk)
    {
        // The owner first: changing it clears set-id bits that fchmod then sets.
        if (replacing && S_ISREG(old.st_mode))
            (void)fchown(out, old.st_uid, old.st_gid);
        if (fchmod(out, sourceStat.st_mode & 07777) != 0)
        {
            Fail("set the mode of", temp, errno);
            result = kCopyDestinationNotWritten;
        }
        else if (fsync(out) != 0)
        {
            Fail("write", temp, errno);
            result = kCopyDestinationNotWritten;
        }
    }
    if (close(out) != 0 && result == kCopyOk)
    {
        Fail("write", temp, errno);
        result = kCopyDestinationNotWritten;
    }
    close(in);
    return result;
}

int TreeCopier::StageLink(const std::string& source, const std::string& destination)
{
    std::vector<char> target(256);
    for (;;)
    {
        ssize_t length = readlink(source.c_str(), target.data(), target.size());
        if (length < 0)
        {
            Fail("read link", source, errno);
            return kCopySourceNotOpened;
        }
        if (static_cast<size_t>(length) < target.size())
        {
            target.resize(static_cast<size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    struct stat old;
    if (lstat(destination.c_str(), &old) == 0 && S_ISDIR(old.st_mode))
    {
        m_actions.log(LOG_INFO, "Skipping link " + source + ": " + destination + " is a folder");
        return kCopyOk;
    }
    const std::string text(target.begin(), target.end());
    std::string temp;
    for (int tries = 0; tries < 100; ++tries)
    {
        temp = TempNameFor(destination);
        if (symlink(text.c_str(), temp.c_str()) == 0)
        {
            m_pending.push_back({temp, destination});
            return kCopyOk;
        }
        if (errno != EEXIST)
            break;
    }
    Fail("create link", temp, errno);
    return kCopyDestinationNotWritten;
}

// All or nothing: each installed file gets a second name before its
// replacement is renamed over it, and the second names are dropped only once
// every rename succeeded. A failure puts the replaced files back and removes
// the new ones, so the old tree stays whole.
int TreeCopier::Commit()
{
    struct Replaced
    {
        std::string destination;
        std::string backup; // empty when nothing was installed there
    };
    std::vector<Replaced> replaced;
    bool failed = false;
    for (const Pending& item : m_pending)
    {
        std::string backup;
        struct stat old;
        if (lstat(item.destination.c_str(), &old) == 0)
        {
            int error = EEXIST;
            for (int tries = 0; tries < 100 && error == EEXIST; ++tries)
            {
                backup = TempNameFor(item.destination);
                // A hard link to the installed file itself (or link), not to
                // what a link points at.
                error =
                    linkat(AT_FDCWD, item.destination.c_str(), AT_FDCWD, backup.c_str(), 0) == 0 ? 0 : errno;
            }
            if (error != 0)
            {
                Fail("keep the installed", item.destination, error);
                failed = true;
                break;
            }
        }
        if (rename(item.temp.c_str(), item.destination.c_str()) != 0)
        {
            Fail("replace", item.destination, errno);
            if (!backup.empty())
                unlink(backup.c_str());
            failed = true;
            break;
        }
        replaced.push_back({item.destination, backup});
    }

    if (failed)
    {
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it)
        {
            const bool restored = it->backup.empty()
                                      ? unlink(it->destination.c_str()) == 0
                                      : rename(it->backup.c_str(), it->destination.c_str()) == 0;
            if (!restored)
                Fail("put back", it->destination, errno);
        }
        // Discard removes the temporary files that were not renamed and the
        // folders made for the copy.
        return kCopyDestinationNotWritten;
    }

    std::set<std::string> folders;
    for (const Replaced& item : replaced)
    {
        if (!item.backup.empty())
            unlink(item.backup.c_str());
        folders.insert(ParentOf(item.destination));
    }
    m_pending.clear();
    m_createdFolders.clear();
    // The renames themselves must survive a power cut too.
    for (const std::string& folder : folders)
    {
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
        {
            fsync(fd);
            close(fd);
        }
    }
    return kCopyOk;
}

void TreeCopier::Discard()
{
    for (const Pending& item : m_pending)
        unlink(item.temp.c_str());
    m_pending.clear();
    // Only folders we made, newest first; rmdir leaves any that are not empty.
    for (auto it = m_createdFolders.rbegin(); it != m_createdFolders.rend(); ++it)
        rmdir(it->c_str());
    m_createdFolders.clear();
}
} // namespace

int CopyTree(const Paths& paths, const Actions& actions)
{
    TreeCopier copier(paths, actions, IsSystemdInstalled(paths));
    int result = copier.Stage(paths.stagingDir, paths.destinationRoot, true);
    if (result != kCopyOk)
        return result;
    return copier.Commit();
}
} // namespace Updater
