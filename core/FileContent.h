#pragma once

// The bodies of the commands that show the operator a file's last bytes or one
// level of a folder: each reads what it needs, fills the server's records,
// uploads them with one call of a new Connection and ends. Requests of one
// kind run one after the other; the kinds run side by side.

#include "core/InventoryQueries.h"

#include <cstddef>
#include <optional>
#include <string>

class ns1__FolderItem;

namespace Util
{
class IProcessFactory;
} // namespace Util

namespace Core
{
constexpr std::size_t FileContentWindow = 20480;
constexpr std::size_t FileTailWindow = 2048;

// At most the last window bytes of a regular file, or the first window bytes of
// one whose size is unknown (/proc). Empty (after a debug line) when the path
// names no regular file that can be opened: a FIFO or a device named by the
// server must not block the command, nor every later one of its kind.
std::optional<std::string> ReadFileWindow(const std::string& path, std::size_t window);

// The bytes as the server takes them: up to the first zero byte, then one zero byte.
std::string ZeroTerminated(const std::string& bytes);

// The folder a listing request names: a trailing backslash is dropped and
// "\/" becomes "/", except within the first four characters, where it vanishes.
std::string NormaliseFolderPath(const std::string& requested);

// Whether a line of "file -i <path>" names a text type. The line starts with the
// path, which is left out of the test, so that a folder called "context" does
// not make every file in it text.
bool IsTextFileType(const std::string& fileOutput, const std::string& path);

// Folders before files, then names byte by byte as unsigned bytes.
bool FolderItemLess(const ns1__FolderItem* a, const ns1__FolderItem* b);

// GET_FILE_CONTENT and GET_FILE_TAIL: nothing is sent when the file cannot be read.
void SendFileContent(const std::string& path, const std::string& computerId,
                     const ConnectionMaker& makeConnection = {});
void SendFileTail(const std::string& path, const std::string& computerId,
                  const ConnectionMaker& makeConnection = {});

// GET_FOLDER_CONTENT: the folder item and its entries; a folder that cannot be
// opened is sent without entries. Without a process factory no entry is
// classified.
void SendFolderContent(const std::string& requested, const Util::IProcessFactory* processes,
                       const std::string& computerId, const ConnectionMaker& makeConnection = {});
} // namespace Core
