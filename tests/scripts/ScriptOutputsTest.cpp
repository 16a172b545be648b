// The script outputs' disk budget while outputs are read and once they are
// kept, the memory budget of the small ones kept, files that cannot be
// written, and the folder they live in.

#include "scripts/ScriptOutputs.h"

#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Scripts::ScriptOutputs;

// A read of a kept file on a slow disk: the threads that set it wait this
// long in each read, counted while they do.
thread_local int t_slowReadMs = 0;
std::atomic<int> g_inSlowRead{0};

ssize_t SlowPread(int fd, void* buffer, std::size_t count, off_t offset)
{
    if (t_slowReadMs > 0)
    {
        ++g_inSlowRead;
        std::this_thread::sleep_for(std::chrono::milliseconds(t_slowReadMs));
        --g_inSlowRead;
    }
    return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, count, offset));
}

std::string Text(std::size_t size, char c)
{
    return std::string(size, c);
}

// Appends in pieces the size the process layer reads.
void Feed(ScriptOutputs::Capture& capture, const std::string& text)
{
    for (std::size_t at = 0; at < text.size(); at += 65536)
        capture.Append(text.data() + at, std::min<std::size_t>(65536, text.size() - at));
}

} // namespace

// The kept files are read through these: the test's reads are slowed.
extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset)
{
    return SlowPread(fd, buffer, count, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset)
{
    return SlowPread(fd, buffer, count, offset);
}

namespace
{
Scripts::KeptOutput Finish(ScriptOutputs& outputs, ScriptOutputs::Capture& capture, bool& trimmed)
{
    const auto turn = outputs.FinishingTurn();
    trimmed = capture.Trimmed();
    return capture.Keep(capture.TakeText(), trimmed);
}
} // namespace

// What runs holds its part of the budget: an output read while the others
// hold it all is cut to what memory holds; once kept, the oldest output makes
// room for the next and answers empty from then on.
TEST(ScriptOutputs, TheDiskBudgetCutsWhatIsReadAndDropsTheOldestKept)
{
    ::Test::TempDir dir;
    const auto outputs = std::make_shared<ScriptOutputs>(dir / "out", 300 * 1024);

    ScriptOutputs::Capture first(outputs, "first");
    ScriptOutputs::Capture second(outputs, "second");
    Feed(first, Text(250 * 1024, 'a'));
    Feed(second, Text(200 * 1024, 'b'));
    EXPECT_FALSE(first.Trimmed());
    EXPECT_TRUE(second.Trimmed());
    EXPECT_LE(outputs->DiskBytes(), 300u * 1024);

    bool trimmed = false;
    const Scripts::KeptOutput kept = Finish(*outputs, first, trimmed);
    EXPECT_FALSE(trimmed);
    ASSERT_TRUE(kept.file);
    EXPECT_EQ(kept.Text(), Text(250 * 1024, 'a'));
    const Scripts::KeptOutput cut = Finish(*outputs, second, trimmed);
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(cut.Text(), Text(ScriptOutputs::MemoryPerScript, 'b'));

    ScriptOutputs::Capture third(outputs, "third");
    Feed(third, Text(100 * 1024, 'c'));
    EXPECT_FALSE(third.Trimmed());
    EXPECT_TRUE(kept.Dropped());
    EXPECT_EQ(kept.Text(), "");
    EXPECT_EQ(Finish(*outputs, third, trimmed).Text(), Text(100 * 1024, 'c'));
    EXPECT_LE(outputs->DiskBytes(), 300u * 1024);
}

// Small outputs from many scripts: past the memory budget they go to files,
// whole, and memory holds no more than the budget.
TEST(ScriptOutputs, SmallOutputsPastTheMemoryBudgetGoToFiles)
{
    ::Test::TempDir dir;
    const auto outputs = std::make_shared<ScriptOutputs>(dir / "out", ScriptOutputs::DefaultDiskBudget);
    const std::size_t count = 2 * ScriptOutputs::MemoryBudget / 60000;
    std::vector<Scripts::KeptOutput> kept;
    for (std::size_t n = 0; n < count; ++n)
    {
        ScriptOutputs::Capture capture(outputs, "script " + std::to_string(n));
        Feed(capture, Text(60000, static_cast<char>('a' + n % 26)));
        bool trimmed = false;
        kept.push_back(Finish(*outputs, capture, trimmed));
        EXPECT_FALSE(trimmed) << n;
        EXPECT_LE(outputs->MemoryBytes(), ScriptOutputs::MemoryBudget) << n;
    }
    EXPECT_GE(outputs->DiskBytes(), count * 60000 - ScriptOutputs::MemoryBudget);
    for (std::size_t n = 0; n < count; ++n)
    {
        EXPECT_FALSE(kept[n].Dropped()) << n;
        EXPECT_EQ(kept[n].Text(), Text(60000, static_cast<char>('a' + n % 26))) << n;
    }
    kept.clear();
    EXPECT_EQ(outputs->MemoryBytes(), 0u);
    EXPECT_EQ(outputs->DiskBytes(), 0u);
}

// Where no file can be written, small outputs and those cut to what memory
// holds share the memory budget: the oldest make room, answered empty and
// logged with the script and its size; the newest are answered whole.
TEST(ScriptOutputs, WhereNoFileCanBeWrittenTheOldestHeldInMemoryAreDropped)
{
    ::Test::LogCapture log;
    ::Test::TempDir dir;
    // A file where the folder's parent should be: nothing can be made below it.
    ::Test::WriteAll(dir / "file", "");
    const auto outputs =
        std::make_shared<ScriptOutputs>(dir / "file" / "out", ScriptOutputs::DefaultDiskBudget);
    const std::size_t count = 2 * ScriptOutputs::MemoryBudget / 60000;
    std::vector<Scripts::KeptOutput> kept;
    std::vector<bool> cut;
    for (std::size_t n = 0; n < count; ++n)
    {
        ScriptOutputs::Capture capture(outputs, "script " + std::to_string(n));
        // Every tenth is large and cut.
        Feed(capture, Text(n % 10 == 9 ? 200000 : 60000, 'x'));
        bool trimmed = false;
        kept.push_back(Finish(*outputs, capture, trimmed));
        cut.push_back(trimmed);
        EXPECT_EQ(trimmed, n % 10 == 9) << n;
        EXPECT_LE(outputs->MemoryBytes(), ScriptOutputs::MemoryBudget) << n;
    }
    // The newest that fit the budget together stay.
    std::size_t held = 0;
    bool full = false;
    for (std::size_t n = count; n-- > 0;)
    {
        const std::size_t size = cut[n] ? ScriptOutputs::MemoryPerScript : 60000;
        full = full || held + size > ScriptOutputs::MemoryBudget;
        if (full)
        {
            EXPECT_TRUE(kept[n].Dropped()) << n;
            EXPECT_EQ(kept[n].Text(), "") << n;
            continue;
        }
        held += size;
        EXPECT_FALSE(kept[n].Dropped()) << n;
        EXPECT_EQ(kept[n].Text(), Text(size, 'x')) << n;
    }
    EXPECT_EQ(outputs->MemoryBytes(), held);
    EXPECT_TRUE(kept[0].Dropped());
    bool logged = false;
    for (const auto& line : log.Lines())
        logged = logged || line.message.find("The kept output of script 0 (60000 bytes) is dropped") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

// A full disk: the output is cut, at most to what memory holds, and the
// capture says so.
TEST(ScriptOutputs, AFullDiskCutsTheOutput)
{
    ::Test::TempDir dir;
    const auto folder = dir / "small";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder.string()};
    const auto outputs = std::make_shared<ScriptOutputs>(folder / "out", ScriptOutputs::DefaultDiskBudget);
    ScriptOutputs::Capture capture(outputs, "big");
    const std::string text = Text(1024 * 1024, 'x');
    Feed(capture, text);
    EXPECT_TRUE(capture.Trimmed());
    bool trimmed = false;
    const Scripts::KeptOutput kept = Finish(*outputs, capture, trimmed);
    EXPECT_TRUE(trimmed);
    EXPECT_GT(kept.Size(), 0u);
    EXPECT_LE(kept.Size(), 256u * 1024);
    EXPECT_EQ(kept.Text(), text.substr(0, kept.Size()));
}

// A file, or a link, where the folder should be is replaced by a folder;
// what was in the folder before is removed, what a link pointed to stays.
TEST(ScriptOutputs, TheFolderIsAFolderOfItsOwn)
{
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "target", "keep");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    ::Test::WriteAll(dir / "file", "a file");
    std::filesystem::create_directories(dir / "folder");
    ::Test::WriteAll(dir / "folder" / "3.out", "earlier run");
    for (const char* name : {"link", "file", "folder"})
    {
        const ScriptOutputs outputs(dir / name, 1024);
        EXPECT_FALSE(std::filesystem::is_symlink(dir / name)) << name;
        EXPECT_TRUE(std::filesystem::is_directory(dir / name)) << name;
        EXPECT_TRUE(std::filesystem::is_empty(dir / name)) << name;
        EXPECT_EQ(std::filesystem::status(dir / name).permissions(), std::filesystem::perms::owner_all)
            << name;
    }
    EXPECT_EQ(::Test::ReadAll(dir / "target"), "keep");
}

// Where no file can be made, whatever the size of the pieces read, the output
// keeps all that memory holds of it: the piece that crosses the mark is cut
// there, not dropped whole.
TEST(ScriptOutputs, AnUnusableFolderKeepsTheWholeMemoryShare)
{
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "file", "");
    const auto unusable =
        std::make_shared<ScriptOutputs>(dir / "file" / "out", ScriptOutputs::DefaultDiskBudget);
    const auto noFolder = std::make_shared<ScriptOutputs>(std::filesystem::path(), 0);
    for (const auto& outputs : {unusable, noFolder})
        for (const std::size_t piece : {std::size_t{40000}, std::size_t{65536}, std::size_t{100000}})
        {
            SCOPED_TRACE(piece);
            ScriptOutputs::Capture capture(outputs, "cut");
            std::string text;
            for (char c = 'a'; c < 'f'; ++c)
                text += Text(piece, c);
            for (std::size_t at = 0; at < text.size(); at += piece)
                capture.Append(text.data() + at, piece);
            bool trimmed = false;
            const Scripts::KeptOutput kept = Finish(*outputs, capture, trimmed);
            EXPECT_TRUE(trimmed);
            EXPECT_EQ(kept.Text(), text.substr(0, ScriptOutputs::MemoryPerScript));
        }
}

// A kept file that reads short (removed, or cut by someone) says so: the
// caller must not send it as whole. A text kept whole or not at all (the
// variables' values) goes to a file past what memory holds.
TEST(ScriptOutputs, AKeptFileThatReadsShortIsNotWhole)
{
    ::Test::TempDir dir;
    const auto outputs = std::make_shared<ScriptOutputs>(dir / "out", ScriptOutputs::DefaultDiskBudget);
    const std::string text = Text(200000, 'x');
    const struct
    {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
        std::size_t left;
    } cases[] = {
        {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, 0},
        {"cut", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 1000); }, 1000},
    };
    for (const auto& c : cases)
        for (const bool values : {false, true})
        {
            SCOPED_TRACE(std::string(c.what) + (values ? " values" : " output"));
            ScriptOutputs::Capture capture(outputs, "short");
            std::shared_ptr<const Scripts::OutputFile> file;
            if (values)
                file = capture.KeepWhole(text);
            else
            {
                Feed(capture, text);
                bool trimmed = false;
                file = Finish(*outputs, capture, trimmed).file;
            }
            ASSERT_TRUE(file);
            bool whole = false;
            EXPECT_EQ(file->Read(&whole), text);
            EXPECT_TRUE(whole);
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(dir / "out"))
                files.push_back(entry.path());
            ASSERT_EQ(files.size(), 1u);
            c.damage(files.front());
            EXPECT_EQ(file->Read(&whole), text.substr(0, c.left));
            EXPECT_FALSE(whole);
        }
}

// Files another holder keeps (results kept across a stop) count within the
// same disk budget, and room is made from the files whose result reached the
// server first, then oldest first, each logged; a result to keep takes no
// room from outputs still to be sent.
TEST(ScriptOutputs, KeptResultsShareTheDiskBudgetAndDeliveredOnesGoFirst)
{
    ::Test::LogCapture log;
    ::Test::TempDir dir;
    const auto outputs = std::make_shared<ScriptOutputs>(dir / "out", 300 * 1024);
    const auto keep = [&](const std::string& name)
    {
        ScriptOutputs::Capture capture(outputs, name);
        Feed(capture, Text(100 * 1024, 'o'));
        bool trimmed = false;
        return Finish(*outputs, capture, trimmed);
    };
    const Scripts::KeptOutput older = keep("older"), delivered = keep("delivered");
    delivered.file->Delivered();
    ::Test::WriteAll(dir / "older.result", Text(100 * 1024, 'r'));
    auto result = outputs->Count(dir / "older.result", 100 * 1024, "the older result");
    ASSERT_TRUE(result);
    EXPECT_EQ(outputs->DiskBytes(), 300u * 1024);

    const Scripts::KeptOutput newer = keep("newer");
    EXPECT_TRUE(delivered.Dropped());
    EXPECT_FALSE(older.Dropped());
    EXPECT_FALSE(result->Dropped());
    const Scripts::KeptOutput newest = keep("newest");
    EXPECT_TRUE(older.Dropped());
    EXPECT_FALSE(result->Dropped());
    EXPECT_EQ(outputs->DiskBytes(), 300u * 1024);
    const Scripts::KeptOutput last = keep("last");
    EXPECT_TRUE(result->Dropped());
    EXPECT_FALSE(std::filesystem::exists(dir / "older.result"));
    EXPECT_LE(outputs->DiskBytes(), 300u * 1024);
    const auto warnings = log.Messages(boost::log::trivial::warning);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line)
                            {
                                return line.find(
                                           "The kept result of the older result (102400 bytes) is removed "
                                           "from disk") != std::string::npos;
                            }),
              1);

    // A result to keep takes no room from outputs still to be sent; the
    // output of a delivered one makes it.
    ::Test::WriteAll(dir / "kept.result", "r");
    EXPECT_FALSE(outputs->Count(dir / "kept.result", 1, "a kept result"));
    EXPECT_FALSE(newer.Dropped());
    last.file->Delivered();
    result = outputs->Count(dir / "kept.result", 1, "a kept result");
    ASSERT_TRUE(result);
    EXPECT_TRUE(last.Dropped());
    EXPECT_FALSE(newer.Dropped());
    // A counted file stays on disk when its holder lets go: the caller removes it or leaves it.
    result.reset();
    EXPECT_TRUE(std::filesystem::exists(dir / "kept.result"));
}

namespace
{
// Three finished outputs of 90 KiB in files, of "script a" to "script c":
// 270 KiB of a budget of 300.
std::vector<Scripts::KeptOutput> KeepThree(const std::shared_ptr<ScriptOutputs>& outputs)
{
    std::vector<Scripts::KeptOutput> kept;
    for (const char fill : {'a', 'b', 'c'})
    {
        ScriptOutputs::Capture capture(outputs, std::string("script ") + fill);
        bool trimmed = false;
        kept.push_back(capture.Keep(Text(90 * 1024, fill), trimmed));
    }
    return kept;
}
} // namespace

// Every finished file is being read (results on their way to a slow
// server) when a running output needs the room of one: one is dropped and
// its read waited for, the room coming back as it ends; the others stay,
// and the running output is whole.
TEST(ScriptOutputs, ARunningOutputWaitsForTheReadOfTheOneFileItDrops)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto outputs = std::make_shared<ScriptOutputs>(dir / "out", 300 * 1024);
    const auto kept = KeepThree(outputs);
    for (const auto& each : kept)
        ASSERT_TRUE(each.file);
    std::vector<std::thread> readers;
    std::vector<std::string> read(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        readers.emplace_back(
            [&, i]
            {
                t_slowReadMs = 300;
                read[i] = kept[i].file->Read();
            });
    while (g_inSlowRead < 3)
        std::this_thread::yield();
    ScriptOutputs::Capture running(outputs, "script running");
    Feed(running, Text(100 * 1024, 'r'));
    for (auto& reader : readers)
        reader.join();
    EXPECT_FALSE(running.Trimmed());
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const auto& each) { return each.Dropped(); }), 1);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(read[i], Text(90 * 1024, "abc"[i])) << i;
    EXPECT_LE(outputs->DiskBytes(), 300u * 1024);
}

// What the disk budget gives up is said once, as a warning naming the
// result it belonged to; a file that only copies what is kept whole
// elsewhere, or whose result the server took, goes at debug; one read whole
// already (its delivery under way) at info, and at warning once it is read
// again (the delivery failed).
TEST(ScriptOutputs, AnOutputGivenUpIsSaidOnceAndACopysDropAtDebug)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto outputs = std::make_shared<ScriptOutputs>(dir / "out", 300 * 1024);
    const auto kept = KeepThree(outputs);
    kept[0].file->KeptElsewhere();
    EXPECT_EQ(kept[1].file->Read(), Text(90 * 1024, 'b'));
    ScriptOutputs::Capture running(outputs, "script running");
    Feed(running, Text(250 * 1024, 'r'));
    for (const auto& each : kept)
        EXPECT_TRUE(each.Dropped());
    const auto count = [&](boost::log::trivial::severity_level level, const std::string& part)
    {
        const auto lines = log.Messages(level);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count(boost::log::trivial::warning, "of script c (92160 bytes) is dropped"), 1);
    EXPECT_EQ(count(boost::log::trivial::warning, "its result goes without it"), 1);
    EXPECT_EQ(count(boost::log::trivial::debug, "of script a (92160 bytes) is dropped"), 1);
    EXPECT_EQ(count(boost::log::trivial::info, "of script b (92160 bytes) is dropped"), 1);
    EXPECT_EQ(count(boost::log::trivial::info, "is dropped"), 1);
    // Its delivery failed: read again, it says what the result lost, once.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(kept[1].file->Read(), "");
    EXPECT_EQ(count(boost::log::trivial::warning, "of script b was dropped"), 1);
    EXPECT_EQ(kept[0].file->Read(), "");
    EXPECT_EQ(count(boost::log::trivial::warning, "was dropped"), 1);
}
