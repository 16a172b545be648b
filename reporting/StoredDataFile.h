#pragma once

// The files that keep the periodic reporting statistics across restarts. A
// save replaces the whole file through a temporary file beside it, so a crash
// or a kill in the middle leaves the old statistics or the new ones, never a
// truncated mix.

#include <cstddef>
#include <optional>
#include <string>

namespace Data
{
// A stored file larger than this is not ours: the real ones hold a few hundred bytes.
constexpr std::size_t MaxStoredDataBytes = 4 * 1024 * 1024;

enum class StoredFileState
{
    Missing,    // no file: the normal first start
    Loaded,     // content holds the whole file (possibly empty)
    Unreadable, // there, but not a regular file or not readable (logged)
    TooLarge,   // a regular file above MaxStoredDataBytes (logged)
};

struct StoredFile
{
    StoredFileState state = StoredFileState::Missing;
    std::string content;
};

// Reads the file without following a symbolic link at its place.
StoredFile ReadStoredDataFile(const std::string& path, std::size_t maxBytes = MaxStoredDataBytes);

// Makes the folder (mode 0700) when it is missing, then writes content to a new
// temporary file in it (mode 0600), flushes it to disk and renames it over
// path. Logs and returns false on any failure; the old file is then untouched.
bool ReplaceStoredDataFile(const std::string& folder, const std::string& path, const std::string& content);

// Removes the temporary files that saves of path killed before their rename
// left in folder.
void RemoveStaleTemporaryFiles(const std::string& folder, const std::string& path);

// Renames a file that cannot be used to path + ".corrupt" (replacing an older
// one), so that it is kept for a look but no longer read; false when it could
// not be renamed.
bool SetStoredDataFileAside(const std::string& path);
} // namespace Data
