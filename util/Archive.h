#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace Util
{
// What CreateArchive writes. The values are stable: callers may store them.
enum class ArchiveFormat
{
    Gzip = 0,    // the file's bytes gzip-compressed, a plain ".gz" file
    TarGzip = 1, // a gzip-compressed tar archive holding the one file
};

// Inflation never produces more than this; a larger result is refused rather
// than allowed to exhaust memory (a few bytes of gzip can claim gigabytes).
constexpr std::size_t kMaxGzipOutput = 256u * 1024u * 1024u;

// Replaces `out` with the inflated content of the first gzip member of
// `compressed`. Throws std::runtime_error on empty, corrupt, truncated or
// non-gzip input, and on output above `maxOutput` (never more than
// kMaxGzipOutput); `out` is then empty.
void GzipDecompress(std::string& out, const std::string& compressed, std::size_t maxOutput = kMaxGzipOutput);

// Unpacks every entry of an archive of any format and compression that
// libarchive reads below `destination`. Entries that would land outside it
// (absolute paths, ".." components, links pointing outside) are refused, as
// are setuid, setgid and sticky bits. Stops at the first failure and throws
// std::runtime_error; entries written before it stay in place. Content beyond
// maxTotalBytes in all (a few bytes of gzip can unpack to gigabytes) is such a
// failure.
void ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    std::uint64_t maxTotalBytes = std::numeric_limits<std::uint64_t>::max());

// Packs the one regular file `source` into `archive` (named after the
// source's last path component inside a tar). Throws std::runtime_error on
// any failure; no partial archive is left behind then.
void CreateArchive(ArchiveFormat format, const std::filesystem::path& source,
                   const std::filesystem::path& archive);
} // namespace Util
