#include "util/FileSystem.h"

#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"

#include <fcntl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using boost::log::trivial::warning;
using std::chrono::system_clock;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing::UnorderedElementsAre;

namespace
{
void SetTimes(const fs::path& path, time_t access, time_t modification)
{
    struct timespec times[2] = {{access, 123456789}, {modification, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

fs::perms Perms(const fs::path& path)
{
    return fs::status(path).permissions();
}

class FileSystemTest : public testing::Test
{
  protected:
    std::vector<std::string> Warnings() const { return m_log.Messages(warning); }

    Util::FileSystem m_fs;
    ::Test::TempDir m_tmp;
    ::Test::LogCapture m_log;
};
} // namespace

// Each failing operation leaves exactly one warning: its own prefix, then the
// exception's message, which holds the reason.
TEST_F(FileSystemTest, EveryFailureIsOneWarningEndingWithTheReason)
{
    const fs::path tmp = m_tmp.Path();
    ::Test::WriteAll(tmp / "file", "content");
    fs::create_directories(tmp / "full" / "child");
    fs::create_symlink(tmp / "loop-b", tmp / "loop-a");
    fs::create_symlink(tmp / "loop-a", tmp / "loop-b");
    const fs::path tooLong = tmp / std::string(300, 'n');

    const struct
    {
        const char* name;
        std::function<bool()> call;
        std::string prefix;
        std::string reason;
    } cases[] = {
        {"copy a missing source", [&] { return m_fs.Copy(tmp / "missing", tmp / "copy"); },
         "Failed to copy: ", "No such file or directory"},
        {"move a missing source", [&] { return m_fs.Move(tmp / "missing", tmp / "moved"); },
         "Failed to move: ", "No such file or directory"},
        {"move a folder into itself", [&] { return m_fs.Move(tmp / "full", tmp / "full" / "child" / "x"); },
         "Failed to move: ", "Invalid argument"},
        {"existence through a link loop", [&] { return m_fs.Exists(tmp / "loop-a" / "x"); },
         "Failed to check existence: ", "Too many levels of symbolic links"},
        {"existence of a too long name", [&] { return m_fs.Exists(tooLong); },
         "Failed to check existence: ", "File name too long"},
        {"remove a folder that is not empty", [&] { return m_fs.Remove(tmp / "full", false); },
         "Failed to remove: ", "Directory not empty"},
        {"remove a too long name recursively", [&] { return m_fs.Remove(tooLong, true); },
         "Failed to remove: ", "File name too long"},
        {"create a folder where a file is", [&] { return m_fs.CreateDirectory(tmp / "file"); },
         "Failed to create directory: ", "File exists"},
        {"create a folder below a file", [&] { return m_fs.CreateDirectory(tmp / "file" / "sub"); },
         "Failed to create directory: ", "Not a directory"},
        {"parents of a bare file name", [&] { return m_fs.CreateParentDirectories("bare.txt"); },
         "Failed to create subdirectories for filepath: ", "Invalid argument [bare.txt]"},
        {"parents below a file", [&] { return m_fs.CreateParentDirectories(tmp / "file" / "sub" / "x.txt"); },
         "Failed to create subdirectories for filepath: ", "Not a directory"},
        {"read a folder", [&] { return m_fs.ReadFile(tmp / "full").has_value(); },
         "Failed to read file contents: ", "Is a directory"},
        {"write into a missing folder", [&] { return m_fs.WriteFile(tmp / "none" / "f", "x"); },
         "Failed to write file contents: ", "No such file or directory"},
        {"write over a folder", [&] { return m_fs.WriteFile(tmp / "full", "x"); },
         "Failed to write file contents: ", "Is a directory"},
        {"list a missing folder", [&] { return m_fs.ListDirectory(tmp / "missing").has_value(); },
         "Failed to list files: ", "No such file or directory"},
        {"list a file", [&] { return m_fs.ListDirectory(tmp / "file").has_value(); },
         "Failed to list files: ", "Not a directory"},
        {"decompress a missing archive",
         [&] { return m_fs.DecompressFile(tmp / "missing.tar.gz", tmp / "out"); },
         "Failed to decompress file: ",
         "Unable to open archive file " + (tmp / "missing.tar.gz").string() + ": No such file or directory"},
        {"decompress a file that is no archive",
         [&] { return m_fs.DecompressFile(tmp / "file", tmp / "out"); }, "Failed to decompress file: ",
         "Unable to open archive file " + (tmp / "file").string() + ": Unrecognized archive format"},
        {"compress a folder",
         [&] { return m_fs.CompressFile(Util::ArchiveFormat::Gzip, tmp / "full", tmp / "full.gz"); },
         "Failed to compress file: ", "Unable to open source file" + (tmp / "full").string()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        EXPECT_FALSE(c.call());
        const auto warnings = Warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], StartsWith(c.prefix));
        EXPECT_THAT(warnings[0], HasSubstr(c.reason));
        EXPECT_EQ(m_log.Lines().size(), 1u) << "nothing else is logged";
    }
    EXPECT_EQ(::Test::ReadAll(tmp / "file"), "content");
    EXPECT_FALSE(fs::exists(tmp / "full.gz"));
}

TEST_F(FileSystemTest, TheWarningIsTheOperationFollowedByTheExceptionsOwnMessage)
{
    const fs::path missing = m_tmp / "missing";
    std::string message;
    try
    {
        fs::copy(missing, m_tmp / "copy", fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    }
    catch (const fs::filesystem_error& e)
    {
        message = e.what();
    }
    ASSERT_FALSE(message.empty());
    EXPECT_FALSE(m_fs.Copy(missing, m_tmp / "copy"));
    EXPECT_THAT(Warnings(), ElementsAre("Failed to copy: " + message));
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsFails)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::WriteAll(m_tmp / "file", "content");
    ::Test::TinyTmpfs other(m_tmp / "other", 65536);
    EXPECT_FALSE(m_fs.Move(m_tmp / "file", other.Path() / "file"));
    EXPECT_THAT(Warnings(), ElementsAre(StartsWith("Failed to move: ")));
    EXPECT_THAT(Warnings()[0], HasSubstr("Invalid cross-device link"));
    EXPECT_EQ(::Test::ReadAll(m_tmp / "file"), "content");
}

TEST_F(FileSystemTest, QuietResultsNeedNoWarning)
{
    fs::create_directories(m_tmp / "folder");
    fs::create_symlink(m_tmp / "gone", m_tmp / "dangling");

    EXPECT_FALSE(m_fs.Remove(m_tmp / "missing", true));
    EXPECT_FALSE(m_fs.Remove(m_tmp / "missing", false));
    EXPECT_FALSE(m_fs.CreateDirectory(m_tmp / "folder"));
    EXPECT_FALSE(m_fs.Exists(m_tmp / "missing"));
    EXPECT_FALSE(m_fs.Exists(m_tmp / "dangling"));
    EXPECT_EQ(m_fs.ReadFile(m_tmp / "missing"), std::nullopt);
    EXPECT_EQ(m_fs.GetModificationTime(m_tmp / "missing"), std::nullopt);
    EXPECT_EQ(m_fs.GetChangeTime(m_tmp / "dangling"), std::nullopt);
    EXPECT_EQ(m_fs.GetAccessTime(m_tmp / "missing"), std::nullopt);
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST_F(FileSystemTest, RemoveTakesOneEntryOrAWholeTree)
{
    fs::create_directories(m_tmp / "tree" / "a" / "b");
    ::Test::WriteAll(m_tmp / "tree" / "a" / "b" / "f", "x");
    ::Test::WriteAll(m_tmp / "single", "x");
    fs::create_directories(m_tmp / "empty");

    EXPECT_TRUE(m_fs.Remove(m_tmp / "single", false));
    EXPECT_TRUE(m_fs.Remove(m_tmp / "empty", false));
    EXPECT_TRUE(m_fs.Remove(m_tmp / "tree", true));
    EXPECT_TRUE(fs::is_empty(m_tmp.Path()));
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST_F(FileSystemTest, CreateParentDirectoriesMakesMissingAncestorsOnce)
{
    const fs::path file = m_tmp / "one" / "two" / "file.txt";
    EXPECT_TRUE(m_fs.CreateParentDirectories(file));
    EXPECT_TRUE(fs::is_directory(m_tmp / "one" / "two"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(m_fs.CreateParentDirectories(file));
    EXPECT_TRUE(m_fs.CreateDirectory(m_tmp / "one" / "three"));
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST_F(FileSystemTest, CopyMergesATreeIntoAnExistingOne)
{
    fs::create_directories(m_tmp / "from" / "sub");
    ::Test::WriteAll(m_tmp / "from" / "both", "new");
    ::Test::WriteAll(m_tmp / "from" / "sub" / "only-from", "from");
    fs::create_directories(m_tmp / "to" / "sub");
    ::Test::WriteAll(m_tmp / "to" / "both", "old content that is longer");
    ::Test::WriteAll(m_tmp / "to" / "only-to", "kept");

    EXPECT_TRUE(m_fs.Copy(m_tmp / "from", m_tmp / "to"));
    EXPECT_EQ(::Test::ReadAll(m_tmp / "to" / "both"), "new");
    EXPECT_EQ(::Test::ReadAll(m_tmp / "to" / "only-to"), "kept");
    EXPECT_EQ(::Test::ReadAll(m_tmp / "to" / "sub" / "only-from"), "from");

    EXPECT_TRUE(m_fs.Copy(m_tmp / "to" / "only-to", m_tmp / "to" / "both"));
    EXPECT_EQ(::Test::ReadAll(m_tmp / "to" / "both"), "kept");

    EXPECT_TRUE(m_fs.Move(m_tmp / "to", m_tmp / "moved"));
    EXPECT_FALSE(fs::exists(m_tmp / "to"));
    EXPECT_EQ(::Test::ReadAll(m_tmp / "moved" / "sub" / "only-from"), "from");
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST_F(FileSystemTest, WriteAndReadWholeFiles)
{
    const std::string binary("a\0b\r\n\xff\x00z", 8);
    const std::string large(3 * 65536 + 17, 'L');
    for (const std::string& content : {std::string(), binary, large})
    {
        SCOPED_TRACE(content.size());
        ASSERT_TRUE(m_fs.WriteFile(m_tmp / "f", "something longer than the next content" + large));
        ASSERT_TRUE(m_fs.WriteFile(m_tmp / "f", content));
        const auto read = m_fs.ReadFile(m_tmp / "f");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, content);
    }
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST_F(FileSystemTest, WriteFileMakesNewFilesOwnerWritableOnlyAndKeepsModes)
{
    const mode_t old = ::umask(0); // as in the daemon
    EXPECT_TRUE(m_fs.WriteFile(m_tmp / "new", "x"));
    ::Test::WriteAll(m_tmp / "private", "x");
    fs::permissions(m_tmp / "private", fs::perms(0600));
    EXPECT_TRUE(m_fs.WriteFile(m_tmp / "private", "y"));
    ::umask(old);
    EXPECT_EQ(Perms(m_tmp / "new"), fs::perms(0644));
    EXPECT_EQ(Perms(m_tmp / "private"), fs::perms(0600));
}

TEST_F(FileSystemTest, WriteFileReportsAFullDisk)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TinyTmpfs full(m_tmp / "full", 8192);
    EXPECT_FALSE(m_fs.WriteFile(full.Path() / "big", std::string(100000, 'x')));
    EXPECT_THAT(Warnings(), ElementsAre(StartsWith("Failed to write file contents: ")));
    EXPECT_THAT(Warnings()[0], HasSubstr("No space left on device"));
}

TEST_F(FileSystemTest, ListDirectoryJoinsEachNameToTheFolder)
{
    fs::create_directories(m_tmp / "dir" / "sub");
    ::Test::WriteAll(m_tmp / "dir" / "a", "");
    fs::create_symlink("a", m_tmp / "dir" / "link");
    EXPECT_THAT(m_fs.ListDirectory(m_tmp / "dir").value_or(std::vector<fs::path>{}),
                UnorderedElementsAre(m_tmp / "dir" / "a", m_tmp / "dir" / "sub", m_tmp / "dir" / "link"));

    const auto empty = m_fs.ListDirectory(m_tmp / "dir" / "sub");
    ASSERT_TRUE(empty.has_value());
    EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(FileSystemTest, TimeStampsAreWholeSecondsAndFollowLinks)
{
    ::Test::WriteAll(m_tmp / "f", "x");
    fs::create_symlink("f", m_tmp / "link");
    SetTimes(m_tmp / "f", 1600000000, 1500000000);
    struct stat info = {};
    ASSERT_EQ(::stat((m_tmp / "f").c_str(), &info), 0);

    for (const fs::path& path : {m_tmp / "f", m_tmp / "link"})
    {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(m_fs.GetAccessTime(path), system_clock::from_time_t(1600000000));
        EXPECT_EQ(m_fs.GetModificationTime(path), system_clock::from_time_t(1500000000));
        EXPECT_EQ(m_fs.GetChangeTime(path), system_clock::from_time_t(info.st_ctime));
    }
}

TEST_F(FileSystemTest, CompressAndDecompressRoundTrip)
{
    ::Test::WriteAll(m_tmp / "trace.log.0", "line one\nline two\n");
    ASSERT_TRUE(
        m_fs.CompressFile(Util::ArchiveFormat::TarGzip, m_tmp / "trace.log.0", m_tmp / "logs.tar.gz"));
    ASSERT_TRUE(m_fs.DecompressFile(m_tmp / "logs.tar.gz", m_tmp / "out"));
    EXPECT_EQ(::Test::ReadAll(m_tmp / "out" / "trace.log.0"), "line one\nline two\n");
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}
