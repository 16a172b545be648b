#include "util/Archive.h"

#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"
#include "util/ProcessGroups.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <zlib.h>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace
{
std::string Deflate(const std::string& data, int windowBits)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string Gzip(const std::string& data)
{
    return Deflate(data, 31);
}

// A gzip stream of `count` zero bytes, made without holding them in memory.
std::string GzipOfZeros(std::size_t count)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char chunk[1 << 16];
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH)
    {
        const std::size_t now = std::min(count, zeros.size());
        count -= now;
        flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(now);
        do
        {
            stream.next_out = reinterpret_cast<Bytef*>(chunk);
            stream.avail_out = sizeof chunk;
            deflate(&stream, flush);
            out.append(chunk, sizeof chunk - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

std::string RandomBytes(std::size_t count, unsigned seed = 7)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Runs a shell command; returns its exit code and standard output.
std::pair<int, std::string> RunShell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, ""};
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Quote(const fs::path& path)
{
    return "'" + path.string() + "'";
}

std::string ThrownBy(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

// One entry of a hand-made archive: a file ('f'), folder ('d'), symbolic link
// ('l', data is the target), hard link ('h', data is the target), character or
// block device ('c', 'b', both /dev/null's numbers) or named pipe ('p').
struct Item
{
    Item(std::string name, char type = 'f', std::string data = "", int perm = 0644)
        : name(std::move(name)), type(type), data(std::move(data)), perm(perm)
    {
    }
    std::string name;
    char type;
    std::string data;
    int perm;
};

// Writes entries exactly as named, which no well-behaved tool would do. A
// tar is compressed with `filter` (a name libarchive's writer knows), if any.
void BuildArchive(const fs::path& path, const std::string& kind, const std::vector<Item>& items,
                  const char* filter = "gzip")
{
    struct archive* writer = archive_write_new();
    if (kind == "zip")
    {
        ASSERT_EQ(archive_write_set_format_zip(writer), ARCHIVE_OK);
    }
    else
    {
        if (filter)
        {
            ASSERT_EQ(archive_write_add_filter_by_name(writer, filter), ARCHIVE_OK)
                << archive_error_string(writer);
        }
        ASSERT_EQ(archive_write_set_format_pax_restricted(writer), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const auto& item : items)
    {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.perm);
        archive_entry_set_mtime(entry, 1600000000, 0);
        switch (item.type)
        {
        case 'd':
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case 'l':
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        case 'h':
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.data.c_str());
            break;
        case 'c':
        case 'b':
            archive_entry_set_filetype(entry, item.type == 'c' ? AE_IFCHR : AE_IFBLK);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case 'p':
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        default:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
        }
        ASSERT_GE(archive_write_header(writer, entry), ARCHIVE_WARN) << archive_error_string(writer);
        if (item.type == 'f' && !item.data.empty())
        {
            ASSERT_EQ(archive_write_data(writer, item.data.data(), item.data.size()),
                      static_cast<la_ssize_t>(item.data.size()));
        }
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
}

std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void SetTimes(const fs::path& path, time_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

time_t ModificationTime(const fs::path& path)
{
    struct stat info = {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mtime;
}

fs::perms Perms(const fs::path& path)
{
    return fs::symlink_status(path).permissions();
}
} // namespace

// ---- GzipDecompress ----

TEST(ArchiveTest, GzipDecompressInflatesWholeStreams)
{
    const std::string text = "group policy\n" + std::string(3000, 'x') + RandomBytes(5000);
    const std::string expanding(5 * 1024 * 1024, 'A'); // about a thousand times its gzip size
    for (const std::string& original : {std::string(), std::string("a"), text, expanding})
    {
        SCOPED_TRACE(original.size());
        std::string out = "previous content";
        Util::GzipDecompress(out, Gzip(original));
        EXPECT_EQ(out, original);
    }
}

TEST(ArchiveTest, GzipDecompressInflatesOnlyTheFirstMember)
{
    std::string out;
    Util::GzipDecompress(out, Gzip("first") + Gzip("second"));
    EXPECT_EQ(out, "first");
}

TEST(ArchiveTest, GzipDecompressRefusesBadInput)
{
    const std::string good = Gzip(std::string(10000, 'z') + RandomBytes(20000));
    std::string corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0x55;
    std::string badCrc = good;
    badCrc[badCrc.size() - 6] ^= 0x01;
    const struct
    {
        const char* name;
        std::string input;
        const char* message;
    } cases[] = {
        {"empty", "", "Decompress failed: bad input"},
        {"zlib wrapper", Deflate("payload", 15), "Decompress failed: corrupt or non-gzip data"},
        {"raw deflate", Deflate("payload", -15), "Decompress failed: corrupt or non-gzip data"},
        {"plain text", "this is not compressed at all", "Decompress failed: corrupt or non-gzip data"},
        {"random bytes", RandomBytes(1 << 20), "Decompress failed: corrupt or non-gzip data"},
        {"one byte", "\x1f", "Decompress failed: truncated data"},
        {"header only", good.substr(0, 10), "Decompress failed: truncated data"},
        {"cut in half", good.substr(0, good.size() / 2), "Decompress failed: truncated data"},
        {"trailer missing", good.substr(0, good.size() - 8), "Decompress failed: truncated data"},
        {"corrupt middle", corrupt, "Decompress failed: "},
        {"wrong checksum", badCrc, "Decompress failed: corrupt or non-gzip data"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string out = "previous content";
        EXPECT_THAT(ThrownBy([&] { Util::GzipDecompress(out, c.input); }), StartsWith(c.message));
        EXPECT_EQ(out, "");
    }
}

TEST(ArchiveTest, GzipDecompressDoesNotReserveWhatTheTrailerClaims)
{
    // Only the first member is inflated, but the size hint is read from the
    // end of the input: here a claim of almost 4 GiB behind five bytes.
    const std::string input = Gzip("hello") + std::string(14, '\0') + "\xff\xff\xff\xff";
    std::string out;
    Util::GzipDecompress(out, input);
    EXPECT_EQ(out, "hello");
    EXPECT_LE(out.capacity(), 64 * input.size());
}

TEST(ArchiveTest, GzipDecompressStopsAtTheOutputLimit)
{
    std::string out;
    Util::GzipDecompress(out, GzipOfZeros(Util::kMaxGzipOutput));
    EXPECT_EQ(out.size(), Util::kMaxGzipOutput);
    EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);

    out = "previous content";
    EXPECT_EQ(ThrownBy([&] { Util::GzipDecompress(out, GzipOfZeros(Util::kMaxGzipOutput + 1)); }),
              "Decompress failed: output exceeds 268435456 bytes");
    EXPECT_TRUE(out.empty());
}

// ---- ExtractArchive ----

TEST(ArchiveTest, ExtractArchiveRoundTripsATreeWithModesAndTimes)
{
    ::Test::TempDir tmp;
    const fs::path src = tmp / "src";
    fs::create_directories(src / "bin");
    fs::create_directories(src / "data" / "deep");
    ::Test::WriteAll(src / "top.txt", "hello\n");
    ::Test::WriteAll(src / "bin" / "run.sh", "#!/bin/sh\necho hi\n");
    ::Test::WriteAll(src / "bin" / "empty", "");
    ::Test::WriteAll(src / "data" / "blob.bin", RandomBytes(300000));
    fs::create_symlink("../top.txt", src / "data" / "link");
    fs::create_hard_link(src / "data" / "blob.bin", src / "data" / "hard");
    const std::vector<std::pair<std::string, fs::perms>> modes = {
        {"top.txt", fs::perms(0644)},   {"bin", fs::perms(0755)},           {"bin/run.sh", fs::perms(0750)},
        {"bin/empty", fs::perms(0600)}, {"data/blob.bin", fs::perms(0640)}, {"data/deep", fs::perms(0700)},
        {"data", fs::perms(0751)}};
    time_t stamp = 1000000000;
    for (const auto& [name, mode] : modes)
    {
        fs::permissions(src / name, mode);
        SetTimes(src / name, stamp += 86400 * 2);
    }

    const std::vector<std::pair<std::string, std::string>> packers = {
        {"tar.gz", "tar -czf {archive} -C {src} ."},
        {"zip", "cd {src} && zip -qry {archive} ."},
    };
    for (const auto& [kind, pattern] : packers)
    {
        SCOPED_TRACE(kind);
        const fs::path archive = tmp / ("tree." + kind);
        std::string command = pattern;
        command.replace(command.find("{archive}"), 9, Quote(archive));
        command.replace(command.find("{src}"), 5, Quote(src));
        ASSERT_EQ(RunShell(command).first, 0) << command;

        // The destination does not exist yet: extraction makes it.
        const fs::path dest = tmp / ("out-" + kind) / "new";
        Util::ExtractArchive(archive, dest);

        for (const auto& entry : fs::recursive_directory_iterator(src))
        {
            const fs::path relative = entry.path().lexically_relative(src);
            const fs::path copy = dest / relative;
            SCOPED_TRACE(relative.string());
            ASSERT_EQ(fs::symlink_status(copy).type(), entry.symlink_status().type());
            if (entry.is_symlink())
            {
                EXPECT_EQ(fs::read_symlink(copy), fs::read_symlink(entry.path()));
                continue;
            }
            EXPECT_EQ(Perms(copy), Perms(entry.path()));
            EXPECT_EQ(ModificationTime(copy), ModificationTime(entry.path()));
            if (entry.is_regular_file())
            {
                EXPECT_EQ(::Test::ReadAll(copy), ::Test::ReadAll(entry.path()));
            }
        }
        if (kind == "tar.gz")
        {
            EXPECT_TRUE(fs::equivalent(dest / "data" / "hard", dest / "data" / "blob.bin"));
        }
    }
}

TEST(ArchiveTest, ExtractArchiveKeepsEveryEntryInsideTheDestination)
{
    ::Test::TempDir tmp;
    const fs::path outside = tmp / "outside";
    const fs::path secret = outside / "secret";
    const std::string absolute = (outside / "evil").string();
    const struct
    {
        const char* name;
        std::vector<Item> items;
        bool tarOnly;
    } cases[] = {
        {"dot-dot", {{"../evil"}}, false},
        {"dot-dot inside a path", {{"sub/../../evil"}}, false},
        {"absolute path", {{absolute}}, false},
        {"absolute symbolic link", {{"link", 'l', outside.string()}, {"link/evil"}}, false},
        {"relative symbolic link", {{"link", 'l', "../../outside"}, {"link/evil"}}, false},
        {"link stepping back after a name", {{"link", 'l', "sub/../../../outside"}, {"link/evil"}}, false},
        {"absolute hard link", {{"hard", 'h', secret.string()}}, true},
        {"relative hard link", {{"hard", 'h', "../../outside/secret"}}, true},
        {"file standing for the destination", {{".", 'f', "x"}}, true},
        {"link standing for the destination", {{"./", 'l', "good.txt"}}, true},
    };
    for (const std::string kind : {"tar.gz", "zip"})
        for (const auto& c : cases)
        {
            if (c.tarOnly && kind == "zip")
                continue;
            SCOPED_TRACE(kind + ": " + c.name);
            fs::remove_all(tmp / "work");
            fs::remove_all(outside);
            fs::create_directories(outside);
            ::Test::WriteAll(secret, "do not touch");
            const fs::path dest = tmp / "work" / "dest";
            fs::create_directories(dest);

            std::vector<Item> items = {{"good.txt", 'f', "fine"}};
            items.insert(items.end(), c.items.begin(), c.items.end());
            items.push_back({"after.txt", 'f', "never reached"});
            const fs::path archive = tmp / ("evil." + kind);
            BuildArchive(archive, kind, items);

            EXPECT_THAT(ThrownBy([&] { Util::ExtractArchive(archive, dest); }),
                        StartsWith("Refusing archive entry \"" + c.items.front().name + "\": "));
            EXPECT_EQ(Names(tmp / "work"), std::vector<std::string>{"dest"});
            EXPECT_EQ(Names(outside), std::vector<std::string>{"secret"});
            EXPECT_EQ(::Test::ReadAll(secret), "do not touch");
            // Entries before the refused one stay; nothing after it is written.
            EXPECT_EQ(Names(dest), std::vector<std::string>{"good.txt"});
        }
}

TEST(ArchiveTest, ExtractArchiveRefusesDevicesAndPipes)
{
    ::Test::TempDir tmp;
    const struct
    {
        char type;
        const char* kind;
    } cases[] = {{'c', "character device"}, {'b', "block device"}, {'p', "named pipe"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kind);
        const fs::path dest = tmp / c.kind;
        fs::create_directories(dest);
        BuildArchive(tmp / "a.tar.gz", "tar.gz",
                     {{"good.txt", 'f', "fine"}, {"node", c.type}, {"after.txt"}});
        EXPECT_EQ(ThrownBy([&] { Util::ExtractArchive(tmp / "a.tar.gz", dest); }),
                  std::string("Refusing archive entry \"node\": ") + c.kind +
                      " entries are not extracted, only files, folders and links");
        EXPECT_EQ(Names(dest), std::vector<std::string>{"good.txt"});
    }
}

TEST(ArchiveTest, ExtractArchiveQuotesHostileNamesOnOneLine)
{
    ::Test::TempDir tmp;
    BuildArchive(tmp / "a.tar.gz", "tar.gz", {{"../x\n2025-Jan-15 [info]: forged\x1b[2J"}});
    EXPECT_EQ(ThrownBy([&] { Util::ExtractArchive(tmp / "a.tar.gz", tmp / "dest"); }),
              "Refusing archive entry \"../x?2025-Jan-15 [info]: forged?[2J\": path contains \"..\"");
}

TEST(ArchiveTest, ExtractArchiveDoesNotWriteThroughALinkAlreadyInTheDestination)
{
    ::Test::TempDir tmp;
    fs::create_directories(tmp / "outside");
    fs::create_directories(tmp / "dest");
    fs::create_directory_symlink(tmp / "outside", tmp / "dest" / "pre");
    BuildArchive(tmp / "a.tar.gz", "tar.gz", {{"pre/evil", 'f', "x"}});

    EXPECT_THAT(ThrownBy([&] { Util::ExtractArchive(tmp / "a.tar.gz", tmp / "dest"); }),
                StartsWith("Error writing archive entry \"pre/evil\": "));
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST(ArchiveTest, ExtractArchiveAcceptsSymbolicLinksThatStayInside)
{
    ::Test::TempDir tmp;
    const std::vector<std::string> targets = {"file", "./file", "sub/x", "..", "../top", "../dir/file"};
    std::vector<Item> items = {{"dir", 'd', "", 0755}};
    for (std::size_t i = 0; i < targets.size(); ++i)
        items.push_back({"dir/link" + std::to_string(i), 'l', targets[i]});
    BuildArchive(tmp / "links.tar.gz", "tar.gz", items);

    Util::ExtractArchive(tmp / "links.tar.gz", tmp / "dest");
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(fs::read_symlink(tmp / "dest" / "dir" / ("link" + std::to_string(i))), targets[i]);
}

TEST(ArchiveTest, ExtractArchiveDropsSetuidSetgidAndStickyBits)
{
    ::Test::TempDir tmp;
    for (const std::string kind : {"tar.gz", "zip"})
    {
        SCOPED_TRACE(kind);
        const fs::path archive = tmp / ("modes." + kind);
        BuildArchive(archive, kind,
                     {{"suid", 'f', "x", 04755}, {"sgid", 'f', "x", 02750}, {"sticky", 'd', "", 01777}});
        const fs::path dest = tmp / kind;
        Util::ExtractArchive(archive, dest);
        EXPECT_EQ(Perms(dest / "suid"), fs::perms(0755));
        EXPECT_EQ(Perms(dest / "sgid"), fs::perms(0750));
        EXPECT_EQ(Perms(dest / "sticky"), fs::perms(0777));
    }
}

TEST(ArchiveTest, ExtractArchiveFailsWhenAnEntryCannotBeWritten)
{
    ::Test::TempDir tmp;
    // "x" is a file, so "x/y" has no folder to go to.
    BuildArchive(tmp / "clash.tar.gz", "tar.gz", {{"x", 'f', "file"}, {"x/y", 'f', "data"}, {"after"}});
    EXPECT_THAT(ThrownBy([&] { Util::ExtractArchive(tmp / "clash.tar.gz", tmp / "dest"); }),
                StartsWith("Error writing archive entry \"x/y\": "));
    EXPECT_EQ(Names(tmp / "dest"), std::vector<std::string>{"x"});
}

// The unpack of a command runs on a thread that the agent's stop waits for
// only a moment: once the stop has begun, it ends at the next entry.
TEST(ArchiveTest, ExtractArchiveEndsOnceTheAgentStops)
{
    ::Test::TempDir tmp;
    BuildArchive(tmp / "a.tar.gz", "tar.gz", {{"first"}, {"second"}});
    Util::ProcessGroups::EndAll(std::chrono::milliseconds(0));
    const std::string thrown = ThrownBy([&] { Util::ExtractArchive(tmp / "a.tar.gz", tmp / "dest"); });
    Util::ProcessGroups::ResetForTests();
    EXPECT_EQ(thrown, "Extraction cut short: the agent is stopping");
    EXPECT_FALSE(fs::exists(tmp / "dest" / "second"));
}

TEST(ArchiveTest, ExtractArchiveRefusesMissingAndDamagedArchives)
{
    ::Test::TempDir tmp;
    ::Test::WriteAll(tmp / "big", RandomBytes(200000));
    ASSERT_EQ(RunShell("tar -czf " + Quote(tmp / "good.tar.gz") + " -C " + Quote(tmp.Path()) + " big").first,
              0);
    const std::string good = ::Test::ReadAll(tmp / "good.tar.gz");

    EXPECT_EQ(ThrownBy([&] { Util::ExtractArchive(tmp / "missing.tar.gz", tmp / "dest"); }),
              "Unable to open archive file " + (tmp / "missing.tar.gz").string() +
                  ": No such file or directory");

    ::Test::WriteAll(tmp / "empty", "");
    EXPECT_EQ(ThrownBy([&] { Util::ExtractArchive(tmp / "empty", tmp / "dest"); }),
              "Unable to open archive file " + (tmp / "empty").string() + ": the file is empty");

    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random bytes", RandomBytes(4096)},
        {"plain text", "just some text, not an archive\n"},
        {"cut in half", good.substr(0, good.size() / 2)},
        {"gzip of random bytes", Gzip(RandomBytes(3000))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::WriteAll(tmp / "bad", c.bytes);
        EXPECT_THAT(ThrownBy([&] { Util::ExtractArchive(tmp / "bad", tmp / "dest"); }),
                    testing::AnyOf(StartsWith("Unable to open archive file "),
                                   StartsWith("Error reading archive header: "),
                                   StartsWith("Error reading data block: ")));
    }
}

// libarchive reads a compression it was built without through an outside
// program that it waits for, whose status the agent's reaper may take first.
// Every compression built into the library is read; the others (stand-ins
// first on the search path, which record any run) are refused by name, and
// no program runs.
TEST(ArchiveTest, ExtractArchiveReadsOnlyTheCompressionsBuiltIntoTheLibrary)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir tmp;
    for (const char* filter : {"gzip", "bzip2", "compress", "xz", "lzma", "lzip", "zstd", "lz4", "uuencode"})
    {
        SCOPED_TRACE(filter);
        const fs::path archive = tmp / (std::string("a.tar.") + filter);
        BuildArchive(archive, "tar", {{"inside.txt", 'f', filter}}, filter);
        Util::ExtractArchive(archive, tmp / filter);
        EXPECT_EQ(::Test::ReadAll(tmp / filter / "inside.txt"), filter);
    }

    fs::create_directories(tmp / "bin");
    const fs::path runs = tmp / "runs";
    BuildArchive(tmp / "plain.tar", "tar", {{"inside.txt", 'f', "plain"}}, nullptr);
    const std::string tar = ::Test::ReadAll(tmp / "plain.tar");
    const struct
    {
        const char* program;
        std::string signature;
    } outside[] = {
        {"lzop", std::string("\x89LZO\0\r\n\x1a\n", 9)},
        {"lrzip", std::string("LRZI\0\x06", 6)},
        {"grzip", std::string("GRZipII\0\x02\x04:)", 12)},
    };
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((tmp / "bin").string() + ":" + path).c_str(), 1);
    for (const auto& c : outside)
    {
        SCOPED_TRACE(c.program);
        ::Test::WriteAll(tmp / "bin" / c.program, "#!/bin/sh\necho \"$0 $*\" >> " + Quote(runs) +
                                                      "\ntail -c +" + std::to_string(c.signature.size() + 1) +
                                                      "\n");
        fs::permissions(tmp / "bin" / c.program, fs::perms::owner_all);
        const fs::path archive = tmp / (std::string("a.tar.") + c.program);
        ::Test::WriteAll(archive, c.signature + tar);
        EXPECT_EQ(ThrownBy([&] { Util::ExtractArchive(archive, tmp / c.program); }),
                  "Refusing archive file " + archive.string() + ": it is compressed with " + c.program +
                      ", which libarchive here reads only through an outside program");
        EXPECT_FALSE(fs::exists(tmp / c.program / "inside.txt"));
    }
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(::Test::ReadAll(runs), "");
}

// ---- CreateArchive ----

TEST(ArchiveTest, CreateArchiveGzipIsAPlainGzipFile)
{
    ::Test::TempDir tmp;
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += "2025-Jan-15 10:11:12.123456 [info]: line " + std::to_string(i) + "\n";
    content += RandomBytes(20000);
    const mode_t old = ::umask(0);
    for (const std::string& original : {content, std::string()})
    {
        SCOPED_TRACE(original.size());
        ::Test::WriteAll(tmp / "trace.log.3", original);
        const fs::path archive = tmp / "trace.log.3.gz";
        Util::CreateArchive(Util::ArchiveFormat::Gzip, tmp / "trace.log.3", archive);

        EXPECT_EQ(RunShell("gzip -t " + Quote(archive) + " 2>&1"), std::make_pair(0, std::string()));
        EXPECT_EQ(RunShell("gunzip -c " + Quote(archive)), std::make_pair(0, original));
        std::string inflated;
        Util::GzipDecompress(inflated, ::Test::ReadAll(archive));
        EXPECT_EQ(inflated, original);
        EXPECT_EQ(Perms(archive), fs::perms(0644));
    }
    ::umask(old);
}

TEST(ArchiveTest, CreateArchiveTarGzipHoldsTheOneFileByItsName)
{
    ::Test::TempDir tmp;
    fs::create_directories(tmp / "logs");
    const std::string content = RandomBytes(12345);
    ::Test::WriteAll(tmp / "logs" / "trace.log.3", content);
    SetTimes(tmp / "logs" / "trace.log.3", 1700000000);
    const fs::path archive = tmp / "trace.tar.gz";
    Util::CreateArchive(Util::ArchiveFormat::TarGzip, tmp / "logs" / "trace.log.3", archive);

    const auto [status, listing] = RunShell("TZ=UTC tar -tvzf " + Quote(archive));
    EXPECT_EQ(status, 0);
    EXPECT_THAT(listing, testing::MatchesRegex("-rw-r--r-- [^ ]+ +12345 2023-11-14 22:13 trace\\.log\\.3\n"));

    Util::ExtractArchive(archive, tmp / "out");
    EXPECT_EQ(Names(tmp / "out"), std::vector<std::string>{"trace.log.3"});
    EXPECT_EQ(::Test::ReadAll(tmp / "out" / "trace.log.3"), content);
}

TEST(ArchiveTest, CreateArchiveFailuresLeaveNoArchive)
{
    ::Test::TempDir tmp;
    fs::create_directories(tmp / "folder");
    ::Test::WriteAll(tmp / "source", "keep me");
    const struct
    {
        const char* name;
        fs::path source;
        fs::path archive;
        std::string message;
    } cases[] = {
        {"missing source", tmp / "missing", tmp / "a.gz",
         "Unable to open source file" + (tmp / "missing").string()},
        {"folder as source", tmp / "folder", tmp / "a.gz",
         "Unable to open source file" + (tmp / "folder").string()},
        {"archive in a missing folder", tmp / "source", tmp / "none" / "a.gz",
         "Unable to create archive file" + (tmp / "none" / "a.gz").string()},
        {"archive is the source", tmp / "source", tmp / "source",
         "Unable to create archive file" + (tmp / "source").string() + ": it is the source file"},
    };
    for (const auto format : {Util::ArchiveFormat::Gzip, Util::ArchiveFormat::TarGzip})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(ThrownBy([&] { Util::CreateArchive(format, c.source, c.archive); }), c.message);
            EXPECT_FALSE(fs::exists(tmp / "a.gz"));
            EXPECT_FALSE(fs::exists(tmp / "none"));
            EXPECT_EQ(::Test::ReadAll(tmp / "source"), "keep me");
        }
}

TEST(ArchiveTest, CreateArchiveReportsAFullDiskAndRemovesThePartialArchive)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir tmp;
    ::Test::TinyTmpfs full(tmp / "full", 4096);
    // Small enough that nothing reaches the disk before the final close;
    // large enough that it does not fit then.
    ::Test::WriteAll(tmp / "small", RandomBytes(6000));
    ::Test::WriteAll(tmp / "large", RandomBytes(200000));
    for (const std::string name : {"small", "large"})
        for (const auto format : {Util::ArchiveFormat::Gzip, Util::ArchiveFormat::TarGzip})
        {
            SCOPED_TRACE(name);
            const fs::path archive = full.Path() / (name + ".gz");
            EXPECT_THAT(ThrownBy([&] { Util::CreateArchive(format, tmp / name, archive); }),
                        StartsWith("Unable to write archive file " + archive.string() + ": "));
            EXPECT_FALSE(fs::exists(archive));
            EXPECT_EQ(::Test::ReadAll(tmp / name).size(), name == "small" ? 6000u : 200000u);
        }
}

TEST(ArchiveTest, ExtractArchiveStopsAtTheContentLimit)
{
    ::Test::TempDir tmp;
    BuildArchive(tmp / "two.tar.gz", "tar.gz",
                 {{"a", 'f', std::string(3000, 'a')}, {"b", 'f', std::string(2000, 'b')}});

    // Both files together, to the byte, are allowed.
    Util::ExtractArchive(tmp / "two.tar.gz", tmp / "exact", 5000);
    EXPECT_EQ(fs::file_size(tmp / "exact" / "b"), 2000u);

    const std::string error = ThrownBy([&] { Util::ExtractArchive(tmp / "two.tar.gz", tmp / "over", 4999); });
    EXPECT_EQ(error, "Unpacked content exceeds the limit of 4999 bytes");
}

namespace
{
// Little-endian field of a hand-made zip header.
std::string LittleEndian(std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}
} // namespace

TEST(ArchiveTest, ExtractArchiveCountsTheSizeAFileWillHaveAgainstTheLimit)
{
    // The writer makes a file as large as its header says and leaves holes
    // before data at later offsets: a few bytes of archive must not make a
    // file of megabytes past the limit.
    ::Test::TempDir tmp;
    const std::string data = "zip content\n";
    const std::string zip =
        "PK\x03\x04" + LittleEndian(20, 2) + LittleEndian(0, 2) + LittleEndian(0, 2) + LittleEndian(0, 2) +
        LittleEndian(0x21, 2) +
        LittleEndian(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()), 4) +
        LittleEndian(data.size(), 4) + LittleEndian(2u << 20, 4) + LittleEndian(3, 2) + LittleEndian(0, 2) +
        "big" + data;
    ::Test::WriteAll(tmp / "declared.zip", zip);

    fs::create_directory(tmp / "sparse");
    {
        std::ofstream file(tmp / "sparse" / "big", std::ios::binary);
        file.seekp((2 << 20) - 12);
        file << data;
    }
    ASSERT_EQ(
        RunShell("tar -C " + Quote(tmp / "sparse") + " -cSf " + Quote(tmp / "sparse.tar") + " big").first, 0);
    ASSERT_LT(fs::file_size(tmp / "sparse.tar"), 64u * 1024);

    for (const std::string archive : {"declared.zip", "sparse.tar"})
    {
        SCOPED_TRACE(archive);
        const fs::path dest = tmp / (archive + ".out");
        EXPECT_EQ(ThrownBy([&] { Util::ExtractArchive(tmp / archive, dest, 1 << 20); }),
                  "Unpacked content exceeds the limit of 1048576 bytes");
        EXPECT_FALSE(fs::exists(dest / "big") && fs::file_size(dest / "big") > (1u << 20));
    }
    // Within the limit a sparse file comes out whole.
    Util::ExtractArchive(tmp / "sparse.tar", tmp / "whole", 4 << 20);
    EXPECT_EQ(fs::file_size(tmp / "whole" / "big"), 2u << 20);
}

TEST(ArchiveTest, ExtractArchiveKeepsTheDestinationAFolder)
{
    // An empty destination could otherwise be replaced by the entry itself.
    ::Test::TempDir tmp;
    for (const Item& item : {Item{".", 'f', "x"}, Item{"./.", 'l', "elsewhere"}})
    {
        SCOPED_TRACE(item.name);
        BuildArchive(tmp / "dot.tar.gz", "tar.gz", {item});
        const fs::path dest = tmp / "dest";
        fs::remove_all(dest);
        fs::create_directory(dest);
        EXPECT_THAT(ThrownBy([&] { Util::ExtractArchive(tmp / "dot.tar.gz", dest); }),
                    StartsWith("Refusing archive entry \"" + item.name + "\": only a folder"));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
    }
    // A "./" folder entry, as tar writes it, is still the destination.
    BuildArchive(tmp / "dotdir.tar.gz", "tar.gz", {{"./", 'd'}, {"./a.txt", 'f', "fine"}});
    Util::ExtractArchive(tmp / "dotdir.tar.gz", tmp / "fine");
    EXPECT_EQ(::Test::ReadAll(tmp / "fine" / "a.txt"), "fine");
}
