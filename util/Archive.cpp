#include "util/Archive.h"

#include "util/ArchiveLibrary.h"
#include "util/ProcessGroups.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace Util
{
namespace
{
constexpr unsigned kInflateChunk = 256 * 1024;
// Reserved up front at most this many times the input; beyond it the output
// grows as it is produced.
constexpr std::size_t kMaxHintFactor = 8;
constexpr std::size_t kCopyChunk = 8192;
constexpr std::size_t kReadBlockSize = 10240;

// Only valid once Available() said yes: every archive handle exists only then.
const ArchiveLibrary& ArchiveApi()
{
    return *LibArchive();
}

bool Available()
{
    return LibArchive() != nullptr;
}

struct ReadArchiveDeleter
{
    void operator()(struct archive* a) const { ArchiveApi().read_free(a); }
};
struct WriteArchiveDeleter
{
    void operator()(struct archive* a) const { ArchiveApi().write_free(a); }
};
struct EntryDeleter
{
    void operator()(struct archive_entry* e) const { ArchiveApi().entry_free(e); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<struct archive, WriteArchiveDeleter>;
using Entry = std::unique_ptr<struct archive_entry, EntryDeleter>;

class Descriptor
{
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return m_fd; }
    // Closes now so that a failing close (a delayed write error) can be reported.
    int Close()
    {
        int fd = m_fd;
        m_fd = -1;
        return ::close(fd);
    }

  private:
    int m_fd;
};

// Names come from the archive and reach libarchive's error texts too: control
// characters in them must not break or forge log lines.
std::string Printable(const std::string& text)
{
    std::string shown = text;
    for (auto& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

std::string ErrorText(struct archive* a)
{
    const char* text = ArchiveApi().error_string(a);
    return text != nullptr ? Printable(text) : "";
}

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// libarchive's own text for a failed open names the file but not the cause.
std::string OpenFailure(struct archive* a)
{
    const int error = ArchiveApi().errno_value(a);
    // EILSEQ is how libarchive says "unrecognised format".
    if (error > 0 && error != EILSEQ)
        return ErrnoText(error);
    return ErrorText(a);
}

// ---- inflating ----

std::string InflateFailure(int result, const z_stream& stream)
{
    std::string text = "Decompress failed: ";
    switch (result)
    {
    case Z_DATA_ERROR:
        text += "corrupt or non-gzip data";
        break;
    case Z_MEM_ERROR:
        text += "out of memory";
        break;
    case Z_BUF_ERROR:
        text += "truncated data";
        break;
    case Z_NEED_DICT:
        text += "data needs a preset dictionary";
        break;
    default:
        text += "error " + std::to_string(result);
        break;
    }
    if (stream.msg != nullptr)
        text += std::string(" (") + stream.msg + ")";
    return text;
}

// A gzip member ends with its inflated size modulo 2^32. It is only a hint
// (the data is not trusted yet), but it spares the copies of a growing buffer.
std::size_t SizeHint(const std::string& compressed)
{
    if (compressed.size() < 18)
        return 0;
    const auto* tail = reinterpret_cast<const unsigned char*>(compressed.data() + compressed.size() - 4);
    return static_cast<std::size_t>(tail[0]) | static_cast<std::size_t>(tail[1]) << 8 |
           static_cast<std::size_t>(tail[2]) << 16 | static_cast<std::size_t>(tail[3]) << 24;
}

// ---- extracting ----

// The read filters libarchive has. Where it was built without a filter's
// library it reads that filter through an outside program (lrzip and grzip
// always, lzop without liblzo2), which it starts and waits for itself. The agent reaps
// every child that it did not start through its process layer, so such a
// wait may find its child's status taken ("Child process exited badly"):
// only the filters built into the library are used, and an archive that
// needs another is refused by name. The signatures only name the refused
// filter; an unknown one leaves libarchive's own reason.
struct ReadFilter
{
    int code;
    const char* name;
    std::string_view signature;
};
using namespace std::string_view_literals;
constexpr ReadFilter ReadFilters[] = {
    {ARCHIVE_FILTER_GZIP, "gzip", "\x1f\x8b"sv},
    {ARCHIVE_FILTER_BZIP2, "bzip2", "BZh"sv},
    {ARCHIVE_FILTER_COMPRESS, "compress", "\x1f\x9d"sv},
    {ARCHIVE_FILTER_XZ, "xz", "\xfd\x37zXZ\0"sv},
    {ARCHIVE_FILTER_LZMA, "lzma", {}},
    {ARCHIVE_FILTER_LZIP, "lzip", "LZIP"sv},
    {ARCHIVE_FILTER_ZSTD, "zstd", "\x28\xb5\x2f\xfd"sv},
    {ARCHIVE_FILTER_LZ4, "lz4", "\x04\x22\x4d\x18"sv},
    {ARCHIVE_FILTER_LZOP, "lzop", "\x89LZO\0\r\n\x1a\n"sv},
    {ARCHIVE_FILTER_LRZIP, "lrzip", "LRZI\0"sv},
    {ARCHIVE_FILTER_GRZIP, "grzip", "GRZipII\0\x02\x04:)"sv},
    {ARCHIVE_FILTER_UU, "uuencode", {}},
    {ARCHIVE_FILTER_RPM, "rpm", {}},
};

struct FilterSupport
{
    std::vector<int> builtIn;
    std::vector<const ReadFilter*> outside;
};

// Asked once of a reader that opens nothing: registering a filter starts no
// program, and libarchive answers a warning for one it would run outside.
FilterSupport ProbeFilters()
{
    FilterSupport support;
    const ReadArchive probe(ArchiveApi().read_new());
    if (!probe)
        return support;
    for (const ReadFilter& filter : ReadFilters)
    {
        const int result = ArchiveApi().read_support_filter_by_code(probe.get(), filter.code);
        if (result == ARCHIVE_OK)
            support.builtIn.push_back(filter.code);
        else if (result == ARCHIVE_WARN)
            support.outside.push_back(&filter);
    }
    return support;
}

const FilterSupport& Filters()
{
    static const FilterSupport support = ProbeFilters();
    return support;
}

// The filter outside the library that the file starts with, if any.
const ReadFilter* OutsideFilterOf(const fs::path& archive)
{
    Descriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    char head[16];
    const ssize_t got = file.Get() < 0 ? -1 : ::read(file.Get(), head, sizeof head);
    if (got <= 0)
        return nullptr;
    const std::string_view start(head, static_cast<std::size_t>(got));
    for (const ReadFilter* filter : Filters().outside)
        if (!filter->signature.empty() && start.substr(0, filter->signature.size()) == filter->signature)
            return filter;
    return nullptr;
}

// Why an entry path may not be written below the destination; empty when it may.
std::string CheckEntryPath(const std::string& name)
{
    if (name.empty())
        return "empty path";
    const fs::path path(name);
    if (path.is_absolute() || name.front() == '/')
        return "absolute path";
    for (const auto& part : path)
        if (part == "..")
            return "path contains \"..\"";
    return {};
}

// Whether every step of the name is "." (or empty): such an entry is the
// destination folder itself.
bool NamesDestination(const std::string& name)
{
    for (const auto& part : fs::path(name))
        if (!part.empty() && part != ".")
            return false;
    return true;
}

// A symbolic link may only point below the destination. Leading ".." steps are
// checked against the link's own folder; a ".." after a named step is refused
// because that step may itself be a link, which makes the result unknowable
// from the names alone.
bool SymlinkStaysInside(const fs::path& entry, const std::string& target)
{
    if (target.empty() || target.front() == '/')
        return false;
    int depth = 0;
    for (const auto& part : entry.parent_path())
        if (!part.empty() && part != ".")
            ++depth;
    bool descended = false;
    for (const auto& part : fs::path(target))
    {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            if (descended || depth == 0)
                return false;
            --depth;
        }
        else
        {
            descended = true;
        }
    }
    return true;
}

std::string EntryTypeName(unsigned type)
{
    switch (type)
    {
    case AE_IFCHR:
        return "character device";
    case AE_IFBLK:
        return "block device";
    case AE_IFIFO:
        return "named pipe";
    case AE_IFSOCK:
        return "socket";
    default:
        return "unknown type " + std::to_string(type);
    }
}

std::string LimitError(std::uint64_t maxTotalBytes)
{
    return "Unpacked content exceeds the limit of " + std::to_string(maxTotalBytes) + " bytes";
}

// The size the entry's file will have at least: the writer extends a file to
// the size its header declares, whatever data follows.
std::uint64_t DeclaredSize(struct archive_entry* entry)
{
    if (!ArchiveApi().entry_size_is_set(entry))
        return 0;
    return static_cast<std::uint64_t>(std::max<la_int64_t>(0, ArchiveApi().entry_size(entry)));
}

// Copies one entry's data; returns the error text, empty on success.
// `budget` is what the whole extraction may still write; spent here on the
// size the file will have, not on the bytes the archive carries: the declared
// size (checked before the header was written), and holes before blocks at
// later offsets, so that a few bytes of archive cannot make a file of any size.
// An unpack runs on a command thread of the agent; its stop waits for those
// only a moment, so the unpack ends at the next entry or block instead.
constexpr const char* StoppedError = "Extraction cut short: the agent is stopping";

std::string CopyData(struct archive* reader, struct archive* writer, std::uint64_t declared,
                     std::uint64_t& budget, std::uint64_t maxTotalBytes)
{
    std::uint64_t charged = 0;
    const auto charge = [&](std::uint64_t end)
    {
        if (end <= charged)
            return true;
        if (end - charged > budget)
            return false;
        budget -= end - charged;
        charged = end;
        return true;
    };
    if (!charge(declared))
        return LimitError(maxTotalBytes);
    for (;;)
    {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int result = ArchiveApi().read_data_block(reader, &block, &size, &offset);
        if (result == ARCHIVE_EOF)
            return {};
        if (result < ARCHIVE_WARN)
            return "Error reading data block: " + ErrorText(reader);
        if (offset < 0 || !charge(static_cast<std::uint64_t>(offset) + size))
            return LimitError(maxTotalBytes);
        if (ArchiveApi().write_data_block(writer, block, size, offset) < ARCHIVE_OK)
            return "Error writing data block: " + ErrorText(writer);
        // One entry may be gigabytes: the agent's stop must not wait for it.
        if (ProcessGroups::Stopping())
            return StoppedError;
    }
}

// Checks an entry and points it below `root`; returns the refusal, empty when
// the entry may be written.
std::string PrepareEntry(struct archive_entry* entry, const fs::path& root)
{
    const char* rawName = ArchiveApi().entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    std::string refusal = CheckEntryPath(name);
    if (!refusal.empty())
        return "Refusing archive entry \"" + Printable(name) + "\": " + refusal;

    const char* hardLink = ArchiveApi().entry_hardlink(entry);
    if (const char* link = hardLink)
    {
        refusal = CheckEntryPath(link);
        if (!refusal.empty())
            return "Refusing archive entry \"" + Printable(name) + "\": hard link target \"" +
                   Printable(link) + "\": " + refusal;
        // Without this the link would be resolved against the working folder.
        ArchiveApi().entry_copy_hardlink(entry, (root / link).c_str());
    }
    // Device nodes, pipes and sockets made by root from a downloaded archive
    // would open a way around every file permission. A hard link (often of no
    // type of its own) can only name an entry that passed this check.
    const auto type = ArchiveApi().entry_filetype(entry);
    const bool untypedHardLink = hardLink != nullptr && type == 0;
    if (!untypedHardLink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return "Refusing archive entry \"" + Printable(name) + "\": " + EntryTypeName(type) +
               " entries are not extracted, only files, folders and links";
    // "./" folders are common; a file or link named so would replace the destination.
    if (NamesDestination(name) && type != AE_IFDIR)
        return "Refusing archive entry \"" + Printable(name) +
               "\": only a folder may stand for the destination";
    if (type == AE_IFLNK)
    {
        const char* rawTarget = ArchiveApi().entry_symlink(entry);
        const std::string target = rawTarget != nullptr ? rawTarget : "";
        if (!SymlinkStaysInside(name, target))
            return "Refusing archive entry \"" + Printable(name) + "\": symbolic link to \"" +
                   Printable(target) + "\" points outside the destination";
    }

    ArchiveApi().entry_copy_pathname(entry, (root / name).c_str());
    // Never hand out setuid, setgid or sticky bits from a downloaded archive.
    ArchiveApi().entry_set_perm(entry, ArchiveApi().entry_perm(entry) & 0777);
    return {};
}
} // namespace

void GzipDecompress(std::string& out, const std::string& compressed, std::size_t maxOutput)
{
    maxOutput = std::min(maxOutput, kMaxGzipOutput);
    out.clear();
    if (compressed.empty())
        throw std::runtime_error("Decompress failed: bad input");

    z_stream stream{};
    const int init = inflateInit2(&stream, 31);
    if (init != Z_OK)
        throw std::runtime_error("Decompress inflate failed with error: " + std::to_string(init));

    // Inflating through a fixed chunk and appending lets the result grow
    // geometrically without zero-filling memory that is overwritten next.
    std::string failure;
    std::string buffer;
    try
    {
        // The trailer's claim is unchecked until the end: a few bytes must
        // not reserve the whole limit.
        buffer.reserve(std::min({SizeHint(compressed), maxOutput, kMaxHintFactor * compressed.size()}));
        std::unique_ptr<Bytef[]> chunk(new Bytef[kInflateChunk]);
        const auto* next = reinterpret_cast<const Bytef*>(compressed.data());
        std::size_t unfed = compressed.size();
        for (;;)
        {
            // zlib counts in 32 bits; larger inputs are fed in slices.
            if (stream.avail_in == 0 && unfed > 0)
            {
                const std::size_t slice = std::min<std::size_t>(unfed, UINT_MAX);
                stream.next_in = const_cast<Bytef*>(next);
                stream.avail_in = static_cast<uInt>(slice);
                next += slice;
                unfed -= slice;
            }
            stream.next_out = chunk.get();
            stream.avail_out = kInflateChunk;
            const int result = inflate(&stream, Z_SYNC_FLUSH);
            const std::size_t produced = kInflateChunk - stream.avail_out;
            if (buffer.size() + produced > maxOutput)
            {
                failure = "Decompress failed: output exceeds " + std::to_string(maxOutput) + " bytes";
                break;
            }
            buffer.append(reinterpret_cast<const char*>(chunk.get()), produced);
            if (result == Z_STREAM_END)
                break;
            if (result == Z_OK)
                continue;
            // Z_BUF_ERROR here means no progress with room left and nothing
            // more to feed: the stream ended early.
            failure = InflateFailure(result, stream);
            break;
        }
    }
    catch (const std::bad_alloc&)
    {
        failure = "Decompress failed: out of memory";
    }

    const int end = inflateEnd(&stream);
    if (!failure.empty())
        throw std::runtime_error(failure);
    if (end != Z_OK)
        throw std::runtime_error("Compress end failed with error: " + std::to_string(end));
    out.swap(buffer);
}

void ExtractArchive(const fs::path& archive, const fs::path& destination, std::uint64_t maxTotalBytes)
{
    if (destination.empty())
        throw std::runtime_error("Unable to extract " + archive.string() + ": empty destination path");
    // Links in the destination's own path are resolved first: the writer
    // refuses to pass through any link, and those were chosen by the caller.
    const fs::path root = fs::weakly_canonical(fs::absolute(destination));

    // The loader has logged why libarchive is unusable.
    if (!Available())
        throw std::runtime_error("Unable to allocate archive reader or writer");
    ReadArchive reader(ArchiveApi().read_new());
    WriteArchive writer(ArchiveApi().write_disk_new());
    if (!reader || !writer)
        throw std::runtime_error("Unable to allocate archive reader or writer");
    ArchiveApi().read_support_format_all(reader.get());
    for (const int filter : Filters().builtIn)
        ArchiveApi().read_support_filter_by_code(reader.get(), filter);
    ArchiveApi().write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                          ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS |
                                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    ArchiveApi().write_disk_set_standard_lookup(writer.get());

    std::string error;
    std::uint64_t budget = maxTotalBytes;
    if (ArchiveApi().read_open_filename(reader.get(), archive.c_str(), kReadBlockSize) != ARCHIVE_OK)
    {
        if (const ReadFilter* filter = OutsideFilterOf(archive))
            error = "Refusing archive file " + Printable(archive.string()) + ": it is compressed with " +
                    filter->name + ", which libarchive here reads only through an outside program";
        else
            error = "Unable to open archive file " + archive.string() + ": " + OpenFailure(reader.get());
    }
    else
    {
        for (;;)
        {
            if (ProcessGroups::Stopping())
            {
                error = StoppedError;
                break;
            }
            struct archive_entry* entry = nullptr;
            const int result = ArchiveApi().read_next_header(reader.get(), &entry);
            if (result == ARCHIVE_EOF)
                break;
            if (result != ARCHIVE_OK)
            {
                error = "Error reading archive header: " + ErrorText(reader.get());
                break;
            }
            const std::string name =
                ArchiveApi().entry_pathname(entry) ? ArchiveApi().entry_pathname(entry) : "";
            error = PrepareEntry(entry, root);
            if (!error.empty())
                break;
            const std::uint64_t declared = DeclaredSize(entry);
            if (declared > budget)
            {
                error = LimitError(maxTotalBytes);
                break;
            }
            if (ArchiveApi().write_header(writer.get(), entry) < ARCHIVE_WARN)
            {
                error = "Error writing archive entry \"" + Printable(name) + "\": " + ErrorText(writer.get());
                break;
            }
            error = CopyData(reader.get(), writer.get(), declared, budget, maxTotalBytes);
            if (ArchiveApi().write_finish_entry(writer.get()) < ARCHIVE_WARN && error.empty())
                error = "Error finishing entry write: " + ErrorText(writer.get());
            if (!error.empty())
                break;
        }
    }

    // libarchive takes an empty file for an empty archive; for us it is a
    // failed download or a wrong path, not a successful no-op.
    if (error.empty() && ArchiveApi().format(reader.get()) == ARCHIVE_FORMAT_EMPTY)
        error = "Unable to open archive file " + archive.string() + ": the file is empty";
    ArchiveApi().read_close(reader.get());
    // Closing applies the folders' deferred times and modes.
    if (ArchiveApi().write_close(writer.get()) < ARCHIVE_WARN && error.empty())
        error = "Error finishing extraction: " + ErrorText(writer.get());
    if (!error.empty())
        throw std::runtime_error(error);
}

void CreateArchive(ArchiveFormat format, const fs::path& source, const fs::path& archivePath)
{
    if (!Available())
        throw std::runtime_error("Unable to allocate archive writer");
    WriteArchive writer(ArchiveApi().write_new());
    if (!writer)
        throw std::runtime_error("Unable to allocate archive writer");
    // A warning says that libarchive would compress through an outside gzip
    // that it waits for itself, as the read filters above: refused too.
    if (ArchiveApi().write_add_filter_gzip(writer.get()) != ARCHIVE_OK)
        throw std::runtime_error("Unable to set up gzip compression: " + ErrorText(writer.get()));
    int formatResult = ARCHIVE_FATAL;
    switch (format)
    {
    case ArchiveFormat::Gzip:
        formatResult = ArchiveApi().write_set_format_raw(writer.get());
        break;
    case ArchiveFormat::TarGzip:
        formatResult = ArchiveApi().write_set_format_pax_restricted(writer.get());
        break;
    }
    if (formatResult != ARCHIVE_OK)
        throw std::runtime_error("Unable to set up archive format " +
                                 std::to_string(static_cast<int>(format)));
    // A regular file gets no padding after the compressed stream.
    ArchiveApi().write_set_bytes_in_last_block(writer.get(), 1);

    if (!fs::is_regular_file(fs::status(source)))
        throw std::runtime_error("Unable to open source file" + source.string());
    // The source is opened before the archive exists, so a source that
    // cannot be read never leaves a half-made archive behind.
    Descriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.Get() < 0)
        throw std::runtime_error("Unable to open file" + source.string());
    struct stat info = {};
    if (::fstat(input.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error("Unable to open source file" + source.string());

    // Truncating the archive must never destroy the source itself.
    struct stat existing = {};
    if (::stat(archivePath.c_str(), &existing) == 0 && existing.st_dev == info.st_dev &&
        existing.st_ino == info.st_ino)
        throw std::runtime_error("Unable to create archive file" + archivePath.string() +
                                 ": it is the source file");

    Descriptor output(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (output.Get() < 0)
        throw std::runtime_error("Unable to create archive file" + archivePath.string());

    struct stat made = {};
    const bool regularOutput = ::fstat(output.Get(), &made) == 0 && S_ISREG(made.st_mode);

    const std::string where = "Unable to write archive file " + archivePath.string() + ": ";
    try
    {
        if (ArchiveApi().write_open_fd(writer.get(), output.Get()) != ARCHIVE_OK)
            throw std::runtime_error(where + ErrorText(writer.get()));

        Entry entry(ArchiveApi().entry_new());
        if (!entry)
            throw std::runtime_error(where + "out of memory");
        ArchiveApi().entry_copy_pathname(entry.get(), source.filename().c_str());
        ArchiveApi().entry_set_size(entry.get(), info.st_size);
        ArchiveApi().entry_set_filetype(entry.get(), AE_IFREG);
        ArchiveApi().entry_set_perm(entry.get(), 0644);
        ArchiveApi().entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        if (ArchiveApi().write_header(writer.get(), entry.get()) < ARCHIVE_WARN)
            throw std::runtime_error(where + ErrorText(writer.get()));

        char chunk[kCopyChunk];
        la_int64_t copied = 0;
        for (;;)
        {
            const ssize_t got = ::read(input.Get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw std::runtime_error("Unable to read file " + source.string() + ": " + ErrnoText(errno));
            if (got == 0)
                break;
            const la_ssize_t written = ArchiveApi().write_data(writer.get(), chunk, static_cast<size_t>(got));
            if (written < 0)
                throw std::runtime_error(where + ErrorText(writer.get()));
            // A tar entry holds exactly the size in its header; more or less
            // data means the file changed underneath us.
            if (written != got)
                throw std::runtime_error("Source file " + source.string() + " grew while being archived");
            copied += got;
        }
        if (format == ArchiveFormat::TarGzip && copied != info.st_size)
            throw std::runtime_error("Source file " + source.string() + " shrank while being archived");

        if (ArchiveApi().write_finish_entry(writer.get()) < ARCHIVE_WARN)
            throw std::runtime_error(where + ErrorText(writer.get()));
        // Closing flushes the compressor and writes the gzip trailer.
        if (ArchiveApi().write_close(writer.get()) != ARCHIVE_OK)
            throw std::runtime_error(where + ErrorText(writer.get()));
        if (output.Close() != 0)
            throw std::runtime_error(where + ErrnoText(errno));
    }
    catch (...)
    {
        writer.reset();
        // Only a regular file is ours to delete; a device or pipe named as
        // the archive is left alone.
        if (regularOutput)
        {
            std::error_code ignored;
            fs::remove(archivePath, ignored);
        }
        throw;
    }
}
} // namespace Util
