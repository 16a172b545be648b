#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Util
{
// A file that replaces `destination` as a whole: the content goes to a hidden
// temporary file beside it (".<name>.new-XXXXXX"), and Commit gives it its mode,
// flushes it to disk, renames it over the destination and flushes the folder.
// A crash, a full disk or a failed write leaves the old file or the new one,
// never a mix; a temporary file that was not committed is removed.
class AtomicFile
{
  public:
    AtomicFile(std::filesystem::path destination, mode_t mode);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False when the temporary file could not be made; Error() says why.
    bool IsOpen() const { return m_descriptor >= 0; }
    bool Write(const char* data, std::size_t size);
    bool Write(std::string_view data) { return Write(data.data(), data.size()); }
    // Moves the content into place. After a false result the destination is
    // as it was and the temporary file is gone.
    bool Commit();

    // The errno of the first failure, 0 when there was none.
    int Error() const { return m_error; }
    // The first failure as text: the step and the system's reason.
    const std::string& ErrorText() const { return m_errorText; }

  private:
    bool Fail(const char* step);
    void Discard();

    std::filesystem::path m_destination;
    std::string m_temporary;
    mode_t m_mode;
    int m_descriptor = -1;
    int m_error = 0;
    std::string m_errorText;
};

// Writes `content` to `path` through AtomicFile; on false `error` holds the
// reason.
bool ReplaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode,
                 std::string& error);

// Removes the temporary files that AtomicFile leaves beside `path` when the
// process is killed in the middle of a replacement. Only for a file that no
// other process replaces at the same time; returns how many were removed.
std::size_t RemoveReplacementLeftovers(const std::filesystem::path& path);
// The same for the temporary files of earlier versions (".<name>.XXXXXX",
// mode 0600), which carried no marker. The same restriction holds.
std::size_t RemoveEarlierReplacementLeftovers(const std::filesystem::path& path);
} // namespace Util
