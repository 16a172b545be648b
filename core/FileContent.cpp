#include "core/FileContent.h"

#include "common/LogManager.h"
#include "soap/client/Connection.h"
#include "soapH.h"
#include "util/IProcessFactory.h"
#include "util/LogText.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Core
{
namespace
{
std::mutex g_fileContentMutex;
std::mutex g_fileTailMutex;
std::mutex g_folderContentMutex;

// Paths come from the server: no control characters and a bounded length in the log.
std::string ForLog(const std::string& text)
{
    return Util::LogSafeText(text, 512);
}

struct FileKind
{
    std::size_t window;
    std::mutex& mutex;
    const char* logPrefix;
};

// The texts and bytes the records point to; they outlive the upload call.
struct FileRecordTexts
{
    std::string name, path, bytes;
};

ns1__FolderItem* NewFileItem(FileRecordTexts& texts)
{
    auto* item = new ns1__FolderItem;
    item->Name = &texts.name;
    item->Path = &texts.path;
    item->Type = ns1__FolderItemType__FILE;
    item->FileType = ns1__FileType__TEXT;
    item->PreviewEnabled = true;
    return item;
}

std::optional<std::string> ReadForUpload(const std::string& path, const FileKind& kind)
{
    auto bytes = ReadFileWindow(path, kind.window);
    if (!bytes)
        return std::nullopt;
    // Only the size: the operator may be looking at a file full of secrets.
    OVIK_LOG(debug) << kind.logPrefix << ForLog(path) << " : " << bytes->size() << " bytes";
    return ZeroTerminated(*bytes);
}

// Whether the entry names a folder: the listing's type where it is certain, a
// status query through links where it is not.
bool IsFolder(const dirent& entry, const std::string& childPath)
{
    if (entry.d_type == DT_DIR)
        return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return false;
    struct stat status
    {
    };
    return ::stat(childPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct FolderEntry
{
    ns1__FolderItem item;
    std::string name, path;
    time_t modified = 0;
};
} // namespace

std::optional<std::string> ReadFileWindow(const std::string& path, std::size_t window)
{
    const auto cantRead = [&path](const char* reason)
    {
        OVIK_LOG(debug) << "Can't read the " << ForLog(path) << " file (" << reason << ")";
        return std::nullopt;
    };
    if (path.empty() || path.find('\0') != std::string::npos)
        return cantRead("not a path");

    struct stat status
    {
    };
    // Only a regular file is opened: opening a device node can act on the
    // device (a watchdog arms itself and reboots the host).
    if (::stat(path.c_str(), &status) != 0)
        return cantRead(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return cantRead("not a regular file");
    // Non-blocking and checked again once open: the path can be swapped for a
    // FIFO or a device in between.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return cantRead(std::strerror(errno));
    struct Closer
    {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};

    if (::fstat(descriptor, &status) != 0)
        return cantRead(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return cantRead("not a regular file");

    // A file no longer than the window is read whole; so is one that claims no
    // size (/proc), up to the window.
    if (status.st_size > static_cast<off_t>(window))
        ::lseek(descriptor, -static_cast<off_t>(window), SEEK_END);

    // Bounded by the window even if the file grows while it is read.
    std::string bytes(window, '\0');
    std::size_t filled = 0;
    while (filled < window)
    {
        const ssize_t count = ::read(descriptor, bytes.data() + filled, window - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return cantRead(std::strerror(errno));
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

std::string ZeroTerminated(const std::string& bytes)
{
    std::string result = bytes.substr(0, bytes.find('\0'));
    result.push_back('\0');
    return result;
}

std::string NormaliseFolderPath(const std::string& requested)
{
    std::string path = requested;
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    for (std::size_t at = path.find("\\/"); at != std::string::npos; at = path.find("\\/", at + 1))
    {
        if (at <= 3)
            path.erase(at, 2);
        else
            path.replace(at, 2, "/");
    }
    return path;
}

bool IsTextFileType(const std::string& fileOutput, const std::string& path)
{
    std::size_t from = 0;
    if (fileOutput.compare(0, path.size(), path) == 0 && fileOutput.compare(path.size(), 1, ":") == 0)
        from = path.size() + 1;
    return fileOutput.find("text/", from) != std::string::npos;
}

bool FolderItemLess(const ns1__FolderItem* a, const ns1__FolderItem* b)
{
    if (a->Type != b->Type)
        return a->Type < b->Type;
    static const std::string none;
    const std::string& left = a->Name ? *a->Name : none;
    const std::string& right = b->Name ? *b->Name : none;
    // std::string compares char by char; char is signed here, so bytes from
    // 0x80 up would sort before "A".
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

void SendFileContent(const std::string& path, const std::string& computerId,
                     const ConnectionMaker& makeConnection)
{
    const FileKind kind{FileContentWindow, g_fileContentMutex, "Content output for file "};
    const std::lock_guard<std::mutex> lock(kind.mutex);
    FileRecordTexts texts;
    auto bytes = ReadForUpload(path, kind);
    if (!bytes)
        return;
    texts.bytes = std::move(*bytes);
    texts.path = path;
    texts.name = std::filesystem::path(path).filename().string();

    auto* content = new ns1__FileContent;
    content->FileItem = NewFileItem(texts);
    content->Content = new xsd__base64Binary;
    content->Content->__ptr = reinterpret_cast<unsigned char*>(texts.bytes.data());
    content->Content->__size = static_cast<int>(texts.bytes.size());
    // The connection takes the record, its item and its binary; the texts stay ours.
    if (auto connection = OpenConnection(makeConnection))
        connection->setFileContent(computerId, content);
    else
    {
        delete content->FileItem;
        delete content->Content;
        delete content;
    }
}

void SendFileTail(const std::string& path, const std::string& computerId,
                  const ConnectionMaker& makeConnection)
{
    const FileKind kind{FileTailWindow, g_fileTailMutex, "Tail output for file "};
    const std::lock_guard<std::mutex> lock(kind.mutex);
    FileRecordTexts texts;
    auto bytes = ReadForUpload(path, kind);
    if (!bytes)
        return;
    texts.bytes = std::move(*bytes);
    texts.path = path;
    texts.name = std::filesystem::path(path).filename().string();

    auto* tail = new ns1__FileTail;
    tail->FileItem = NewFileItem(texts);
    tail->Tail = new xsd__base64Binary;
    tail->Tail->__ptr = reinterpret_cast<unsigned char*>(texts.bytes.data());
    tail->Tail->__size = static_cast<int>(texts.bytes.size());
    if (auto connection = OpenConnection(makeConnection))
        connection->setFileTail(computerId, tail);
    else
    {
        delete tail->FileItem;
        delete tail->Tail;
        delete tail;
    }
}

void SendFolderContent(const std::string& argument, const Util::IProcessFactory* processes,
                       const std::string& computerId, const ConnectionMaker& makeConnection)
{
    const std::lock_guard<std::mutex> lock(g_folderContentMutex);
    std::string requested = argument.substr(0, argument.find('\0'));
    const std::string folder = NormaliseFolderPath(requested);
    OVIK_LOG(debug) << "Get folder content for path : " << ForLog(folder);

    ns1__FolderItem current;
    current.Name = &requested;
    current.Path = &requested;
    current.Type = ns1__FolderItemType__FOLDER;
    current.FileType = ns1__FileType__UNKNOWN;

    std::optional<std::string> fileTool;
    if (processes)
        fileTool = processes->FindExecutable("file");
    if (processes && !fileTool)
        OVIK_LOG(warning) << "The file tool is not installed; folder entries are sent unclassified";

    std::vector<std::unique_ptr<FolderEntry>> entries;
    bool stopped = false;
    if (DIR* directory = folder.empty() ? nullptr : ::opendir(folder.c_str()))
    {
        const std::string prefix = Util::EndsWith(folder, "/") ? folder : folder + "/";
        while (const dirent* entry = ::readdir(directory))
        {
            // A large folder takes minutes of probes; the agent's stop waits
            // for command threads only a moment, and every probe started
            // after it began is killed at birth.
            if (Util::ProcessGroups::Stopping())
            {
                stopped = true;
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            auto child = std::make_unique<FolderEntry>();
            child->name = name;
            child->path = prefix + name;
            child->item.Name = &child->name;
            child->item.Path = &child->path;
            child->item.Type =
                IsFolder(*entry, child->path) ? ns1__FolderItemType__FOLDER : ns1__FolderItemType__FILE;
            child->item.FileType = ns1__FileType__UNKNOWN;

            if (fileTool)
            {
                // One argument: no character of a file name is shell syntax.
                const auto run = processes->CreateProcess(*fileTool, {"-i", "--", child->path});
                const std::string output = run ? run->GetOutput() : std::string();
                OVIK_LOG(debug) << "file type : " << ForLog(output);
                if (IsTextFileType(output, child->path))
                {
                    child->item.FileType = ns1__FileType__TEXT;
                    child->item.PreviewEnabled = true;
                }
            }

            struct stat status
            {
            };
            if (::stat(child->path.c_str(), &status) == 0)
            {
                child->modified = status.st_mtime;
                child->item.Modified = &child->modified;
            }
            entries.push_back(std::move(child));
        }
        ::closedir(directory);
    }
    // Part of a folder would read as all of it.
    if (stopped)
    {
        OVIK_LOG(info) << "Folder listing cut short after " << entries.size()
                       << " entries: the agent is stopping";
        return;
    }

    std::vector<ns1__FolderItem*> items;
    items.reserve(entries.size());
    for (const auto& entry : entries)
        items.push_back(&entry->item);
    std::sort(items.begin(), items.end(), FolderItemLess);

    if (auto connection = OpenConnection(makeConnection))
        connection->setFolderContent(computerId, &current, items);
}
} // namespace Core
