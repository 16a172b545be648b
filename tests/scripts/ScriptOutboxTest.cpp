// The script outbox on its own: what an earlier run left unended is answered
// at the next open, the disk budget takes the oldest rows (each logged) or the
// output of one too large, and a damaged database is put aside, not trusted.

#include "scripts/ScriptOutbox.h"

#include "scripts/ScriptOutputs.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"
#include "tests/support/Wait.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <malloc.h>
#include <map>
#include <set>
#include <sys/mount.h>
#include <thread>
#include <utility>

using testing::HasSubstr;

namespace
{
Scripts::OutboxRecord AdHoc(int phase, const std::string& id, const std::string& output = "out")
{
    Scripts::OutboxRecord record;
    record.kind = Scripts::OutboxRecord::AdHoc;
    record.phase = phase;
    record.accountId = "7";
    record.executionId = id;
    record.uuid = "u-" + id;
    record.state = phase == Scripts::OutboxRecord::Ended ? 2 : 0;
    record.output = output;
    record.variables.push_back(
        {1, "V", phase == Scripts::OutboxRecord::Ended ? "value" : "", 0, true, false});
    return record;
}

Scripts::OutboxRecord Task(int phase, std::int64_t execution, bool ended = false)
{
    Scripts::OutboxRecord record;
    record.kind = Scripts::OutboxRecord::Task;
    record.phase = phase;
    record.taskId = 12;
    record.taskExecutionId = execution;
    record.uuid = "t1";
    record.sequence = 2;
    record.taskEnded = ended;
    return record;
}

std::shared_ptr<Scripts::ScriptOutputs>
Outputs(std::size_t budget = Scripts::ScriptOutputs::DefaultDiskBudget)
{
    return std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(), budget);
}
} // namespace

TEST(ScriptOutbox, WhatAnEarlierRunLeftUnendedIsAnsweredAtTheNextOpen)
{
    ::Test::TempDir dir;
    const auto file = dir / "outbox.db";
    {
        Scripts::ScriptOutbox outbox(file, Outputs());
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Waiting, "waiting"), "w"), 0);
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Running, "running"), "r"), 0);
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "ended"), "e"), 0);
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Waiting, 1), "tw"), 0);
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Running, 2), "tr"), 0);
        // A task whose last script ended takes the place of its running row.
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Running, 3), "tr"), 0);
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Ended, 3, true), "te"), 0);
        EXPECT_EQ(outbox.Rows(), 6u);
    }
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::Test::LogCapture log;
    Scripts::ScriptOutbox outbox(file, Outputs());
    EXPECT_EQ(outbox.LeftByEarlierRun(), 7);
    struct Expected
    {
        int kind;
        std::string id;
        int state;
        std::int64_t exitCode;
        bool taskEnded;
        std::string output;
        bool valueLost;
    };
    const std::vector<Expected> expected = {
        {0, "waiting", 3, -1, false, Scripts::ScriptOutbox::NotStartedOutput, false},
        {0, "running", 1, -1, false, Scripts::ScriptOutbox::CrashOutput, true},
        {0, "ended", 2, 0, false, "out", false},
        {1, "1", 0, Scripts::ScriptOutbox::NotExecutedStatus, true, Scripts::ScriptOutbox::NotStartedOutput,
         false},
        {1, "2", 0, Scripts::ScriptOutbox::CrashStatus, true, Scripts::ScriptOutbox::CrashOutput, false},
        {1, "3", 0, 0, true, "", false},
    };
    std::vector<std::int64_t> ids =
        outbox.Ended(Scripts::OutboxRecord::AdHoc, 0, outbox.LeftByEarlierRun(), 10);
    const auto tasks = outbox.Ended(Scripts::OutboxRecord::Task, 0, outbox.LeftByEarlierRun(), 10);
    ids.insert(ids.end(), tasks.begin(), tasks.end());
    ASSERT_EQ(ids.size(), expected.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
    {
        SCOPED_TRACE(expected[i].id);
        const auto record = outbox.Read(ids[i]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, Scripts::OutboxRecord::Ended);
        EXPECT_EQ(record->kind == 0 ? record->executionId : std::to_string(record->taskExecutionId),
                  expected[i].id);
        EXPECT_EQ(record->exitCode, expected[i].exitCode);
        EXPECT_EQ(record->output, expected[i].output);
        if (record->kind == 0)
        {
            EXPECT_EQ(record->state, expected[i].state);
            ASSERT_EQ(record->variables.size(), 1u);
            EXPECT_EQ(record->variables[0].lost, expected[i].valueLost);
        }
        else
            EXPECT_EQ(record->taskEnded, expected[i].taskEnded);
    }
    EXPECT_EQ(outbox.FindAdHoc("7", "ended"), ids[2]);
    const auto warnings = log.Messages(boost::log::trivial::warning);
    EXPECT_THAT(warnings,
                testing::Contains(HasSubstr("1 automation ad-hoc execution(s) waiting for a place at "
                                            "the last stop are reported stopped, not run")));
    EXPECT_THAT(warnings,
                testing::Contains(HasSubstr("1 automation task(s) running when the agent last ended "
                                            "are reported ended by it")));
}

// The rows count within the outputs' disk budget: a new one takes the room
// of the oldest ended rows (each a warning), never of a waiting or running
// one; one too large for the whole budget is kept without its output and
// values, marked, so that the server still learns how it ended.
TEST(ScriptOutbox, TheDiskBudgetTakesTheOldestRowsAndSaysSo)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto outputs = Outputs(10000);
    Scripts::ScriptOutbox outbox(dir / "outbox.db", outputs);
    const auto waiting = outbox.Add(AdHoc(Scripts::OutboxRecord::Waiting, "waiting"), "w");
    const auto first = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1", std::string(4000, 'a')), "e1");
    const auto second = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", std::string(4000, 'b')), "e2");
    const auto third = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e3", std::string(4000, 'c')), "e3");
    EXPECT_TRUE(outbox.Contains(waiting));
    EXPECT_FALSE(outbox.Contains(first));
    EXPECT_TRUE(outbox.Contains(second));
    EXPECT_EQ(outbox.Read(third)->output, std::string(4000, 'c'));
    EXPECT_LE(outputs->DiskBytes(), 10000u);
    EXPECT_THAT(
        log.Messages(boost::log::trivial::warning),
        testing::Contains(HasSubstr("The kept result of automation ad-hoc execution (uuid=u-e1, "
                                    "executionId=e1) (4000 bytes of output) is removed from the outbox")));

    bool whole = true;
    const auto huge =
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "huge", std::string(20000, 'h')), "huge", &whole);
    EXPECT_FALSE(whole);
    const auto kept = outbox.Read(huge);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->output.empty());
    EXPECT_TRUE(kept->trimmed);
    EXPECT_TRUE(kept->variables.at(0).lost);
    EXPECT_TRUE(kept->variables.at(0).value.empty());
    // What goes gives its room back.
    outbox.Remove(second);
    outbox.Remove(third);
    outbox.Remove(huge);
    outbox.Remove(waiting);
    EXPECT_EQ(outbox.Rows(), 0u);
    outbox.WaitForVacuum();
    EXPECT_EQ(outputs->DiskBytes(), 0u);
}

// A write that fails (a locked, full or damaged store) counts nothing:
// the next results find the room it would have taken, and no older row
// goes for them.
TEST(ScriptOutbox, AFailedWriteGivesItsRoomBack)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto file = dir / "outbox.db";
    const auto outputs = Outputs(10000);
    Scripts::ScriptOutbox outbox(file, outputs);
    const auto first = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1", std::string(4000, 'a')), "e1");
    const std::size_t before = outputs->DiskBytes();
    SQLite::Database beside(file.string(), SQLite::OPEN_READWRITE, 5000);
    beside.exec("CREATE TRIGGER refused BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'refused'); END");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", std::string(4000, 'b')), "e2"), 0);
    EXPECT_EQ(outputs->DiskBytes(), before);
    beside.exec("DROP TRIGGER refused");
    bool whole = false;
    const auto second =
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", std::string(4000, 'b')), "e2", &whole);
    EXPECT_TRUE(whole);
    EXPECT_NE(second, 0);
    ASSERT_TRUE(outbox.Contains(first));
    EXPECT_EQ(outbox.Read(first)->output, std::string(4000, 'a'));
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Not(testing::Contains(HasSubstr("removed from the outbox"))));
}

// A row that makes room for a newer one goes with its values in one step:
// where the second fails, as where the agent ends between the two, the row
// stays whole and no values are left without it.
TEST(ScriptOutbox, ARowThatMakesRoomGoesWithItsValuesOrNotAtAll)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto file = dir / "outbox.db";
    Scripts::ScriptOutbox outbox(file, Outputs(10000));
    const auto first = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1", std::string(4000, 'a')), "e1");
    outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", std::string(4000, 'b')), "e2");
    SQLite::Database beside(file.string(), SQLite::OPEN_READWRITE, 5000);
    const auto valuesWithoutRow = [&]
    {
        return beside
            .execAndGet("SELECT COUNT(*) FROM variables WHERE record NOT IN (SELECT id FROM records)")
            .getInt();
    };
    beside.exec(
        "CREATE TRIGGER refused BEFORE DELETE ON variables BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e3", std::string(4000, 'c')), "e3"), 0);
    ASSERT_TRUE(outbox.Contains(first));
    EXPECT_EQ(outbox.Read(first)->output, std::string(4000, 'a'));
    EXPECT_EQ(outbox.Read(first)->variables.size(), 1u);
    EXPECT_EQ(valuesWithoutRow(), 0);

    beside.exec("DROP TRIGGER refused");
    EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e3", std::string(4000, 'c')), "e3"), 0);
    EXPECT_FALSE(outbox.Contains(first));
    EXPECT_EQ(valuesWithoutRow(), 0);
}

// Finished outputs in files fill the budget, none of them sent yet: each
// result's row takes the room of its own file, so every output stays whole
// on disk once, and no other result's file or row goes for it.
TEST(ScriptOutbox, ARowTakesTheRoomOfItsOwnFileCopy)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const std::size_t size = 90 * 1024;
    const auto outputs = std::make_shared<Scripts::ScriptOutputs>(dir / "adhoc", 300 * 1024);
    Scripts::ScriptOutbox outbox(dir / "outbox.db", outputs);
    std::vector<std::shared_ptr<const Scripts::OutputFile>> files;
    for (const char fill : {'a', 'b', 'c'})
    {
        bool trimmed = false;
        Scripts::ScriptOutputs::Capture capture(outputs, std::string("script ") + fill);
        auto kept = capture.Keep(std::string(size, fill), trimmed);
        ASSERT_TRUE(kept.file);
        ASSERT_FALSE(trimmed);
        files.push_back(std::move(kept.file));
    }
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        SCOPED_TRACE(i);
        bool whole = false;
        const auto id =
            outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e" + std::to_string(i), files[i]->Read()),
                       "e" + std::to_string(i), &whole, {files[i].get()});
        EXPECT_TRUE(whole);
        EXPECT_TRUE(outbox.Read(id)->output == std::string(size, "abc"[i]));
        EXPECT_TRUE(files[i]->Dropped());
        for (std::size_t later = i + 1; later < files.size(); ++later)
            EXPECT_TRUE(files[later]->Read() == std::string(size, "abc"[later]));
        EXPECT_LE(outputs->DiskBytes(), 300u * 1024);
    }
    EXPECT_EQ(outbox.Rows(), 3u);
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Not(testing::Contains(HasSubstr("not kept"))));
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Not(testing::Contains(HasSubstr("removed from the outbox"))));

    // A copy that would not make room enough stays: the row goes without
    // the output, the file still holds it.
    ::Test::TempDir other;
    const auto full = std::make_shared<Scripts::ScriptOutputs>(other / "adhoc", 300 * 1024);
    Scripts::ScriptOutbox small(other / "outbox.db", full);
    std::vector<std::shared_ptr<const Scripts::OutputFile>> held;
    for (const std::size_t bytes : {70 * 1024, 200 * 1024})
    {
        bool trimmed = false;
        Scripts::ScriptOutputs::Capture capture(full, "script");
        held.push_back(capture.Keep(std::string(bytes, 'd'), trimmed).file);
        ASSERT_TRUE(held.back());
    }
    bool whole = true;
    small.Add(AdHoc(Scripts::OutboxRecord::Ended, "big", std::string(200 * 1024, 'x')), "big", &whole,
              {held.front().get()});
    EXPECT_FALSE(whole);
    EXPECT_FALSE(held.front()->Dropped());
    EXPECT_TRUE(held.front()->Read() == std::string(70 * 1024, 'd'));
}

// The outbox's rows fill the budget: a running script's output takes the
// room of the oldest of them, as it would of the oldest files, each said.
TEST(ScriptOutbox, ARunningOutputTakesTheRoomOfTheOldestRows)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto outputs = std::make_shared<Scripts::ScriptOutputs>(dir / "adhoc", 300 * 1024);
    Scripts::ScriptOutbox outbox(dir / "outbox.db", outputs);
    std::vector<std::int64_t> rows;
    for (const std::string id : {"e1", "e2", "e3"})
        rows.push_back(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, id, std::string(90 * 1024, 'r')), id));
    Scripts::ScriptOutputs::Capture capture(outputs, "script new");
    const std::string text(150 * 1024, 'n');
    for (std::size_t at = 0; at < text.size(); at += 65536)
        capture.Append(text.data() + at, std::min<std::size_t>(65536, text.size() - at));
    EXPECT_FALSE(capture.Trimmed());
    EXPECT_FALSE(outbox.Contains(rows[0]));
    EXPECT_FALSE(outbox.Contains(rows[1]));
    EXPECT_TRUE(outbox.Contains(rows[2]));
    EXPECT_LE(outputs->DiskBytes(), 300u * 1024);
    EXPECT_THAT(
        log.Messages(boost::log::trivial::warning),
        testing::Contains(HasSubstr("executionId=e1) (92160 bytes of output) is removed from the outbox")));
}

// An older kept output much longer than the room a newer result needs is cut
// from its end, not removed: it keeps its start, marked trimmed.
TEST(ScriptOutbox, ALongOlderOutputIsCutForANewerResult)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    constexpr std::size_t MiB = 1024 * 1024;
    const auto outputs = Outputs(4 * MiB);
    Scripts::ScriptOutbox outbox(dir / "outbox.db", outputs);
    std::string older(3 * MiB, 'o');
    older.replace(0, 5, "start");
    const auto first = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1", older), "e1");
    // The log holds no second copy of a long row once it is written back.
    outbox.WaitForVacuum();
    EXPECT_EQ(std::filesystem::file_size(dir / "outbox.db-wal"), 0u);
    bool whole = false;
    const auto second =
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", std::string(MiB, 'n')), "e2", &whole);
    EXPECT_TRUE(whole);
    const auto cut = outbox.Read(first);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->trimmed);
    // By what the newer row needs, a little more than its output.
    EXPECT_LT(cut->output.size(), older.size() - MiB);
    EXPECT_GT(cut->output.size(), older.size() - MiB - 4096);
    EXPECT_EQ(cut->output.substr(0, 5), "start");
    EXPECT_EQ(cut->variables.at(0).value, "value");
    EXPECT_EQ(outbox.Read(second)->output.size(), MiB);
    outbox.WaitForVacuum();
    EXPECT_LE(outputs->DiskBytes(), 4 * MiB);
    EXPECT_EQ(outputs->DiskBytes(), outbox.Bytes());
    // The files hold the rows, not the text the cut took nor its log.
    std::uintmax_t files = 0;
    for (const char* name : {"outbox.db", "outbox.db-wal"})
        files += std::filesystem::exists(dir / name) ? std::filesystem::file_size(dir / name) : 0;
    EXPECT_LE(files, outbox.Bytes() + 256 * 1024);
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Contains(HasSubstr("executionId=e1) is cut to ")));
}

namespace
{
// The names the store was put aside under, with what each holds.
std::map<std::string, std::string> PutAside(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos)
            aside[entry.path().filename().string()] =
                entry.is_symlink() ? "link" : ::Test::ReadAll(entry.path());
    return aside;
}
} // namespace

// A file that is not a database (garbage, or a link somewhere else) is put
// aside and a new outbox made: nothing of it is read as a record, nothing a
// link points to is written. A second put-aside never takes the name of the
// first, and the log beside the file goes with it.
TEST(ScriptOutbox, ADamagedDatabaseIsPutAsideAndANewOneMade)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    for (const char fill : {'x', 'y'})
    {
        ::Test::WriteAll(dir / "outbox.db", std::string(8192, fill));
        Scripts::ScriptOutbox outbox(dir / "outbox.db", Outputs());
        EXPECT_TRUE(outbox.IsOpen());
        EXPECT_EQ(outbox.Rows(), 0u);
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1"), "e1"), 0);
    }
    const auto aside = PutAside(dir.Path());
    ASSERT_EQ(aside.size(), 2u);
    std::set<std::string> contents;
    for (const auto& [name, text] : aside)
        contents.insert(text);
    EXPECT_EQ(contents, (std::set<std::string>{std::string(8192, 'x'), std::string(8192, 'y')}));
    EXPECT_THAT(log.Messages(boost::log::trivial::error),
                testing::Contains(HasSubstr("cannot be opened (file is not a database): it is damaged; it is "
                                            "put aside as ")));

    ::Test::WriteAll(dir / "elsewhere", "someone else's");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.db");
    Scripts::ScriptOutbox linked(dir / "linked.db", Outputs());
    EXPECT_EQ(::Test::ReadAll(dir / "elsewhere"), "someone else's");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "linked.db"));
    EXPECT_TRUE(linked.IsOpen());
}

// A store that opens but whose pages turn out damaged in use is put aside
// then and a new one made, said so: the results that come afterwards are
// kept in the new one, the one that met the damage among them.
TEST(ScriptOutbox, AStoreDamagedInUseIsPutAsideAndANewOneMade)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto file = dir / "outbox.db";
    Scripts::ScriptOutbox outbox(file, Outputs());
    const auto first = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1"), "e1");
    {
        // The first page of the records is overwritten on disk; a write
        // beside tells the outbox its pages changed.
        SQLite::Database beside(file.string(), SQLite::OPEN_READWRITE, 5000);
        const int root =
            beside.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'records'").getInt();
        const int page = beside.execAndGet("PRAGMA page_size").getInt();
        outbox.WaitForVacuum();
        beside.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        std::fstream raw(file, std::ios::in | std::ios::out | std::ios::binary);
        raw.seekp(static_cast<std::streamoff>(root - 1) * page);
        raw.write(std::string(static_cast<std::size_t>(page), '\xff').data(), page);
        raw.close();
        beside.exec("CREATE TABLE unrelated (x)");
    }
    bool whole = false;
    const auto second = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", "second"), "e2", &whole);
    EXPECT_NE(second, 0);
    EXPECT_TRUE(whole);
    EXPECT_TRUE(::Test::WaitUntil([&] { return outbox.IsOpen(); }, std::chrono::seconds(30)));
    // The database, and its log and index files where closing it left them, under one name.
    const auto aside = PutAside(dir.Path());
    ASSERT_GE(aside.size(), 1u);
    const std::string name = aside.begin()->first;
    for (const auto& [each, text] : aside)
        EXPECT_TRUE(each == name || each == name + "-wal" || each == name + "-shm") << each;
    EXPECT_THAT(
        log.Messages(boost::log::trivial::error),
        testing::Contains(HasSubstr("is damaged (database disk image is malformed); it is put aside as")));
    ASSERT_TRUE(outbox.IsOpen());
    EXPECT_FALSE(outbox.Contains(first));
    ASSERT_TRUE(outbox.Read(second));
    EXPECT_EQ(outbox.Read(second)->output, "second");
    const auto third = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e3"), "e3");
    EXPECT_GT(third, first);
    EXPECT_EQ(outbox.Rows(), 2u);
    EXPECT_EQ(outbox.FindAdHoc("7", "e2"), outbox.Read(second)->id);
}

// Another process holds the store past the busy wait at the start: nothing
// is put aside; what comes meanwhile is held in memory, and once the store
// opens (without a restart) the earlier run's records are offered and the
// held ones kept in it, under the ids their holders have.
TEST(ScriptOutbox, AStoreHeldByAnotherProcessIsOpenedOnceItIsFree)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto file = dir / "outbox.db";
    {
        Scripts::ScriptOutbox outbox(file, Outputs());
        for (const std::string id : {"e1", "e2", "e3"})
            outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, id), id);
    }
    auto holder = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE);
    holder->exec("BEGIN EXCLUSIVE");
    holder->exec("UPDATE records SET state = state");
    const auto outputs = Outputs(1 << 20);
    Scripts::ScriptOutbox outbox(file, outputs);
    EXPECT_FALSE(outbox.IsOpen());
    std::atomic<std::int64_t> told{-1};
    const auto listening = outbox.WhenOpened([&](std::int64_t left, std::int64_t) { told = left; });
    bool whole = false;
    const auto waiting = outbox.Add(AdHoc(Scripts::OutboxRecord::Waiting, "w"), "w");
    const auto ended = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e4", "kept"), "e4", &whole);
    EXPECT_TRUE(whole);
    EXPECT_NE(waiting, 0);
    EXPECT_NE(ended, 0);
    EXPECT_EQ(outbox.Read(ended)->output, "kept");
    EXPECT_EQ(outbox.FindAdHoc("7", "e4"), ended);
    // Past what memory holds: held without its output, marked.
    const auto big =
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e5", std::string(5 << 20, 'b')), "e5", &whole);
    EXPECT_FALSE(whole);
    EXPECT_TRUE(outbox.Read(big)->trimmed);
    outbox.Remove(waiting);
    holder->exec("ROLLBACK");
    holder.reset();
    EXPECT_TRUE(::Test::WaitUntil([&] { return told.load() >= 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(told.load(), 3);
    EXPECT_TRUE(outbox.IsOpen());
    EXPECT_EQ(outbox.LeftByEarlierRun(), 3);
    EXPECT_EQ(outbox.Ended(Scripts::OutboxRecord::AdHoc, 0, 3, 10).size(), 3u);
    EXPECT_EQ(outbox.Rows(), 5u);
    EXPECT_FALSE(outbox.Contains(waiting));
    ASSERT_TRUE(outbox.Read(ended));
    EXPECT_EQ(outbox.Read(ended)->output, "kept");
    EXPECT_GT(outbox.FindAdHoc("7", "e4"), 3);
    outbox.Remove(ended);
    EXPECT_EQ(outbox.Rows(), 4u);
    EXPECT_TRUE(PutAside(dir.Path()).empty());
    outbox.WaitForVacuum();
    EXPECT_EQ(outputs->DiskBytes(), outbox.Bytes());
}

// A full disk at the open: the store is tried again, and opens once there
// is room, its records whole.
TEST(ScriptOutbox, AStoreOnAFullDiskIsOpenedOnceThereIsRoom)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir dir;
    ::Test::TinyTmpfs disk(dir / "disk", 4 << 20);
    ::Test::LogCapture log;
    const auto file = disk.Path() / "outbox.db";
    {
        Scripts::ScriptOutbox outbox(file, Outputs());
        for (const std::string id : {"e1", "e2", "e3"})
            outbox.Add(AdHoc(Scripts::OutboxRecord::Running, id), id);
    }
    {
        std::ofstream fill(disk.Path() / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()) && fill.flush())
        {
        }
    }
    Scripts::ScriptOutbox outbox(file, Outputs());
    EXPECT_FALSE(outbox.IsOpen());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::filesystem::remove(disk.Path() / "filler");
    EXPECT_TRUE(::Test::WaitUntil([&] { return outbox.IsOpen(); }, std::chrono::seconds(30)));
    EXPECT_EQ(outbox.Ended(Scripts::OutboxRecord::AdHoc, 0, outbox.LeftByEarlierRun(), 10).size(), 3u);
    EXPECT_TRUE(PutAside(disk.Path()).empty());
}

// Whatever modes the store's files had, they are the agent's alone once it
// opens: a world-readable log left from before included.
TEST(ScriptOutbox, TheStoresFilesAreMadePrivate)
{
    ::Test::TempDir dir;
    const auto file = dir / "outbox.db";
    {
        Scripts::ScriptOutbox outbox(file, Outputs());
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1"), "e1");
    }
    for (const char* suffix : {"", "-wal", "-shm"})
    {
        const std::filesystem::path each = file.string() + suffix;
        if (!std::filesystem::exists(each))
            ::Test::WriteAll(each, "");
        std::filesystem::permissions(each, std::filesystem::perms(0644));
    }
    Scripts::ScriptOutbox outbox(file, Outputs());
    outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2"), "e2");
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(std::filesystem::status(file.string() + suffix).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << suffix;
}

namespace
{
// Read beside the outbox, as the next start would: the ended records' outputs by execution id.
std::map<std::string, std::string> EndedInTheStore(const std::filesystem::path& file)
{
    std::map<std::string, std::string> ended;
    SQLite::Database store(file.string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement rows(store, "SELECT execution_id, uuid, output FROM records WHERE phase >= 2");
    while (rows.executeStep())
        ended[rows.getColumn(0).getString() + rows.getColumn(1).getString()] = rows.getColumn(2).getString();
    return ended;
}

void Fill(const std::filesystem::path& file)
{
    std::ofstream fill(file, std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size()) && fill.flush())
    {
    }
}

// The store refuses writes from now on: another process holds it (the
// handle returned, until it goes), or the disk is full with `filler`, the
// store's log emptied first so that every write must grow it.
std::unique_ptr<SQLite::Database> Refuse(bool busy, const std::filesystem::path& file,
                                         const std::filesystem::path& filler)
{
    if (busy)
    {
        auto holder = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE, 5000);
        holder->exec("BEGIN EXCLUSIVE");
        holder->exec("UPDATE records SET state = state");
        return holder;
    }
    SQLite::Database(file.string(), SQLite::OPEN_READWRITE, 5000).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    Fill(filler);
    return nullptr;
}
} // namespace

// The open store refuses writes for a while (another process holds it, or the
// disk is full): the results that come meanwhile, a newer state of a row it
// holds among them, are held in memory and read from there, and go into the
// store once it takes writes again: by the keeper's next attempt, or by the
// last attempt as the outbox ends. Nothing is written twice.
TEST(ScriptOutbox, WritesTheOpenStoreRefusesAreHeldAndWrittenOnceItTakesThem)
{
    OVIK_REQUIRE_SANDBOX();
    enum Refusal
    {
        Busy,
        Full,
    };
    struct Row
    {
        Refusal refusal;
        bool byTheKeeper;
    };
    for (const Row row : {Row{Full, true}, Row{Full, false}, Row{Busy, true}, Row{Busy, false}})
    {
        SCOPED_TRACE(std::string(row.refusal == Busy ? "busy" : "full") +
                     (row.byTheKeeper ? ", the keeper" : ", the end"));
        ::Test::TempDir dir;
        ::Test::TinyTmpfs disk(dir / "disk", 4 << 20);
        ::Test::LogCapture log;
        const auto file = disk.Path() / "outbox.db";
        auto outbox = std::make_unique<Scripts::ScriptOutbox>(file, Outputs());
        const auto running = outbox->Add(AdHoc(Scripts::OutboxRecord::Running, "e1", ""), "e1");
        const auto task = outbox->Add(Task(Scripts::OutboxRecord::Running, 5), "t5");
        ASSERT_NE(running, 0);
        auto holder = Refuse(row.refusal == Busy, file, disk.Path() / "filler");
        bool whole = false;
        const auto ended =
            outbox->Replace(running, AdHoc(Scripts::OutboxRecord::Ended, "e1", "done"), "e1", &whole);
        EXPECT_TRUE(whole);
        const auto second = outbox->Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", "two"), "e2", &whole);
        EXPECT_TRUE(whole);
        const auto taskEnded = outbox->Replace(task, Task(Scripts::OutboxRecord::Ended, 5, true), "t5");
        for (const auto id : {ended, second, taskEnded})
            EXPECT_NE(id, 0);
        ASSERT_TRUE(outbox->Read(ended));
        EXPECT_EQ(outbox->Read(ended)->output, "done");
        EXPECT_EQ(outbox->Read(running)->output, "done");
        EXPECT_EQ(outbox->Read(second)->output, "two");
        EXPECT_EQ(outbox->FindAdHoc("7", "e2"), second);
        EXPECT_THAT(
            log.Messages(boost::log::trivial::warning),
            testing::Contains(HasSubstr("is held in memory and written once the outbox takes writes again")));
        EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                    testing::Not(testing::Contains(HasSubstr("a stop before it is sent loses it"))));
        holder.reset();
        std::filesystem::remove(disk.Path() / "filler");
        const std::map<std::string, std::string> expected = {
            {"e1u-e1", "done"}, {"e2u-e2", "two"}, {"t1", ""}};
        if (row.byTheKeeper)
            EXPECT_TRUE(::Test::WaitUntil([&] { return EndedInTheStore(file) == expected; },
                                          std::chrono::seconds(30)));
        else
            outbox.reset();
        EXPECT_EQ(EndedInTheStore(file), expected);
        {
            SQLite::Database store(file.string(), SQLite::OPEN_READONLY, 5000);
            EXPECT_EQ(store.execAndGet("SELECT COUNT(*) FROM records").getInt(), 3);
        }
        if (outbox)
        {
            EXPECT_EQ(outbox->Read(running)->output, "done");
            outbox->Remove(second);
            outbox.reset();
            EXPECT_EQ(EndedInTheStore(file).count("e2u-e2"), 0u);
        }
        EXPECT_THAT(
            log.Messages(boost::log::trivial::info),
            testing::Contains(HasSubstr("takes writes again: 3 record(s) held in memory meanwhile are "
                                        "written to it")));
    }
}

// Held past their memory budget, the oldest records give up their output and
// values first; each still tells how its execution ended, and every one
// reaches the store.
TEST(ScriptOutbox, HeldRecordsPastTheirBudgetGiveUpTheOldestOutputFirst)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir dir;
    ::Test::TinyTmpfs disk(dir / "disk", 16 << 20);
    ::Test::LogCapture log;
    const auto file = disk.Path() / "outbox.db";
    auto outbox = std::make_unique<Scripts::ScriptOutbox>(file, Outputs());
    outbox->Add(AdHoc(Scripts::OutboxRecord::Ended, "e0"), "e0");
    Refuse(false, file, disk.Path() / "filler");
    // Three fit whole, with their rows' numbers; the fourth needs the room of one.
    const std::size_t part = Scripts::ScriptOutputs::MemoryBudget / 3 - 1024;
    std::vector<std::int64_t> ids;
    for (const char fill : {'a', 'b', 'c', 'd'})
    {
        bool whole = false;
        ids.push_back(
            outbox->Add(AdHoc(Scripts::OutboxRecord::Ended, std::string(1, fill), std::string(part, fill)),
                        std::string(1, fill), &whole));
        EXPECT_TRUE(whole) << fill;
    }
    const auto first = outbox->Read(ids[0]);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->output.empty());
    EXPECT_TRUE(first->trimmed);
    EXPECT_TRUE(first->variables.at(0).lost);
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_EQ(outbox->Read(ids[i])->output.size(), part) << i;
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Contains(HasSubstr("(uuid=u-a, executionId=a) (" + std::to_string(part) +
                                            " bytes) are no longer held")));
    std::filesystem::remove(disk.Path() / "filler");
    outbox.reset();
    const auto stored = EndedInTheStore(file);
    EXPECT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored.at("au-a"), "");
    EXPECT_EQ(stored.at("du-d").size(), part);
}

// A database that is not this store (another program's tables, a table of
// ours with other columns, or a later version of the schema) is put aside
// unchanged, each under a name of its own, with one line, and a new store
// made at once; an earlier store of ours (no version yet) is brought up to
// date in place, its rows offered.
TEST(ScriptOutbox, AStoreOfAnotherSchemaIsPutAsideAndAnEarlierOneOfOursKept)
{
    ::Test::TempDir dir;
    const auto file = dir / "outbox.db";
    struct Case
    {
        const char* name;
        const char* change;
        const char* said;
    };
    const Case cases[] = {
        {"another program's",
         "DROP TABLE variables; DROP TABLE records; CREATE TABLE records(a); INSERT INTO records VALUES (1)",
         "its table records has other columns than the schema's"},
        {"a table more", "CREATE TABLE extra(x)", "it holds the table extra, which the schema has not"},
        {"a later version", "PRAGMA user_version = 2", "its schema is version 2, this agent's 1"},
        {"an earlier one of ours", "PRAGMA user_version = 0", nullptr},
    };
    std::set<std::string> asideBefore;
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.name);
        std::filesystem::remove(file);
        {
            Scripts::ScriptOutbox outbox(file, Outputs());
            outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "kept"), "kept");
        }
        {
            SQLite::Database beside(file.string(), SQLite::OPEN_READWRITE, 5000);
            beside.exec(each.change);
        }
        const std::string before = ::Test::ReadAll(file);
        ::Test::LogCapture log;
        Scripts::ScriptOutbox outbox(file, Outputs());
        EXPECT_TRUE(outbox.IsOpen());
        const auto offered = outbox.Ended(Scripts::OutboxRecord::AdHoc, 0, outbox.LeftByEarlierRun(), 10);
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "new"), "new"), 0);
        std::map<std::string, std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().filename().string().rfind("outbox.db.foreign-", 0) == 0 &&
                !asideBefore.count(entry.path().filename().string()))
                aside[entry.path().filename().string()] = ::Test::ReadAll(entry.path());
        for (const auto& [name, text] : aside)
            asideBefore.insert(name);
        const auto errors = log.Messages(boost::log::trivial::error);
        if (each.said)
        {
            EXPECT_TRUE(offered.empty());
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(aside.begin()->second == before);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], HasSubstr(std::string("is not the agent's store (") + each.said +
                                             "): it is put aside, unchanged, as "));
        }
        else
        {
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(errors.empty());
            ASSERT_EQ(offered.size(), 1u);
            EXPECT_EQ(outbox.Read(offered[0])->executionId, "kept");
            SQLite::Database beside(file.string(), SQLite::OPEN_READONLY, 5000);
            EXPECT_EQ(beside.execAndGet("PRAGMA user_version").getInt(), 1);
        }
    }
    EXPECT_EQ(asideBefore.size(), 3u);
}

// The store's file can be read but not written (mounted read-only on its
// own): its ended records are offered, those the server takes are not
// offered again, and new results are held in memory, said once. Once the
// file can be written again, without a restart, the held results go into it,
// and what the server took goes out. Another process's lock holds the first
// attempts to write it: the read-only store still serves, and the line says
// that, once, and what is held.
TEST(ScriptOutbox, AStoreThatCanOnlyBeReadIsOfferedAndWrittenOnceItCanBe)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir dir;
    const auto file = dir / "outbox.db";
    {
        Scripts::ScriptOutbox outbox(file, Outputs());
        for (const std::string id : {"e1", "e2"})
            outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, id, "out-" + id), id);
    }
    // Opened before the file is read-only: its lock can be taken after.
    SQLite::Database holder(file.string(), SQLite::OPEN_READWRITE);
    holder.execAndGet("SELECT COUNT(*) FROM records");
    ASSERT_EQ(::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    struct Unmount
    {
        std::filesystem::path file;
        bool mounted = true;
        void operator()()
        {
            if (std::exchange(mounted, false))
                ::umount2(file.c_str(), MNT_DETACH);
        }
        ~Unmount() { (*this)(); }
    } unmount{file};
    ::Test::LogCapture log;
    Scripts::ScriptOutbox outbox(file, Outputs());
    EXPECT_TRUE(outbox.IsOpen());
    const auto offered = outbox.Ended(Scripts::OutboxRecord::AdHoc, 0, outbox.LeftByEarlierRun(), 10);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(outbox.Read(offered[0])->output, "out-e1");
    outbox.Remove(offered[0]);
    EXPECT_FALSE(outbox.Contains(offered[0]));
    bool whole = false;
    const auto added = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e3", "out-e3"), "e3", &whole);
    EXPECT_TRUE(whole);
    EXPECT_NE(added, 0);
    EXPECT_EQ(outbox.Read(added)->output, "out-e3");
    outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e4", "out-e4"), "e4");
    const auto errors = log.Messages(boost::log::trivial::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("can be read but not written (Read-only file system): its 2 ended "
                                     "record(s) are offered, and new results are held in memory"));
    EXPECT_TRUE(PutAside(dir.Path()).empty());
    holder.exec("BEGIN IMMEDIATE");
    holder.exec("UPDATE records SET state = state");
    unmount();
    const std::string stays =
        "still cannot be written (database is locked): it stays read-only and serves what "
        "it holds, and the 2 result(s) held in memory stay there until it can be written";
    EXPECT_TRUE(::Test::WaitUntil(
        [&] {
            return testing::Value(log.Messages(boost::log::trivial::warning),
                                  testing::Contains(HasSubstr(stays)));
        },
        std::chrono::seconds(30)));
    // Its attempts go on: said once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto warnings = log.Messages(boost::log::trivial::warning);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line)
                            { return line.find("still cannot be written") != std::string::npos; }),
              1);
    EXPECT_EQ(log.Messages(boost::log::trivial::error).size(), 1u);
    EXPECT_EQ(outbox.Read(offered[1])->output, "out-e2");
    holder.exec("ROLLBACK");
    EXPECT_TRUE(::Test::WaitUntil(
        [&]
        {
            const auto stored = EndedInTheStore(file);
            return stored.count("e3u-e3") && stored.count("e4u-e4");
        },
        std::chrono::seconds(30)));
    const auto stored = EndedInTheStore(file);
    EXPECT_EQ(stored, (std::map<std::string, std::string>{
                          {"e2u-e2", "out-e2"}, {"e3u-e3", "out-e3"}, {"e4u-e4", "out-e4"}}));
    EXPECT_EQ(outbox.Read(added)->output, "out-e3");
    EXPECT_THAT(log.Messages(boost::log::trivial::info),
                testing::Contains(HasSubstr("can be written after")));
}

// The disk fills while results come: a result that waits behind another the
// store refused is held with the file that holds its output, and once the
// keeper writes it, with the budget full, it takes the room of that file,
// as a result kept at once does; the older kept result stays whole.
TEST(ScriptOutbox, AHeldResultTakesTheRoomOfItsOwnCopyAndNoOtherResults)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir dir;
    ::Test::TinyTmpfs disk(dir / "disk", 4 << 20);
    ::Test::LogCapture log;
    const std::size_t size = 90 * 1024;
    const auto outputs = std::make_shared<Scripts::ScriptOutputs>(dir / "adhoc", 300 * 1024);
    const auto file = disk.Path() / "outbox.db";
    Scripts::ScriptOutbox outbox(file, outputs);
    std::vector<std::shared_ptr<const Scripts::OutputFile>> files;
    for (const char fill : {'a', 'b', 'c'})
    {
        bool trimmed = false;
        Scripts::ScriptOutputs::Capture capture(outputs, std::string("script ") + fill);
        files.push_back(capture.Keep(std::string(size, fill), trimmed).file);
        ASSERT_TRUE(files.back());
    }
    bool whole = false;
    const auto older =
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "a", files[0]->Read()), "a", &whole, {files[0].get()});
    ASSERT_TRUE(whole);
    Refuse(false, file, disk.Path() / "filler");
    const auto refused = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "x", "small"), "x");
    const auto held =
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "b", files[1]->Read()), "b", &whole, {files[1].get()});
    EXPECT_TRUE(whole);
    EXPECT_LT(refused, 0);
    EXPECT_LT(held, 0);
    std::filesystem::remove(disk.Path() / "filler");
    ASSERT_TRUE(
        ::Test::WaitUntil([&] { return EndedInTheStore(file).count("bu-b") > 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(EndedInTheStore(file).at("bu-b") == std::string(size, 'b'));
    EXPECT_TRUE(files[1]->Dropped());
    ASSERT_TRUE(outbox.Contains(older));
    EXPECT_TRUE(outbox.Read(older)->output == std::string(size, 'a'));
    EXPECT_TRUE(files[2]->Read() == std::string(size, 'c'));
    outbox.WaitForVacuum();
    EXPECT_LE(outputs->DiskBytes(), 300u * 1024);
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Not(testing::Contains(HasSubstr("removed from the outbox"))));
}

// The server takes results while the store refuses writes (another
// process's lock, a full disk): each removal and "delivered" mark is noted,
// the row is not offered or found again, and once the store takes writes the
// keeper makes them, without a restart: the next start offers none of them.
TEST(ScriptOutbox, RemovalsTheStoreRefusesAreMadeByTheKeeperAndNotOfferedAgain)
{
    OVIK_REQUIRE_SANDBOX();
    enum Refusal
    {
        Busy,
        Full,
    };
    for (const Refusal refusal : {Full, Busy})
    {
        SCOPED_TRACE(refusal == Busy ? "busy" : "full");
        ::Test::TempDir dir;
        ::Test::TinyTmpfs disk(dir / "disk", 4 << 20);
        ::Test::LogCapture log;
        const auto file = disk.Path() / "outbox.db";
        auto outbox = std::make_unique<Scripts::ScriptOutbox>(file, Outputs());
        std::vector<std::int64_t> ids;
        for (int i = 1; i <= 6; ++i)
            ids.push_back(outbox->Add(AdHoc(Scripts::OutboxRecord::Ended, "e" + std::to_string(i)),
                                      "e" + std::to_string(i)));
        auto holder = Refuse(refusal == Busy, file, disk.Path() / "filler");
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < 4; ++i)
            outbox->Remove(ids[i]);
        outbox->MarkDelivered(ids[4]);
        std::cout << "5 refused changes took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           start)
                         .count()
                  << " ms\n";
        EXPECT_EQ(outbox->Ended(Scripts::OutboxRecord::AdHoc, 0, ids.back(), 10),
                  std::vector<std::int64_t>{ids[5]});
        EXPECT_FALSE(outbox->Contains(ids[0]));
        EXPECT_FALSE(outbox->Read(ids[3]));
        EXPECT_EQ(outbox->FindAdHoc("7", "e2"), 0);
        ASSERT_TRUE(outbox->Read(ids[4]));
        EXPECT_EQ(outbox->Read(ids[4])->phase, Scripts::OutboxRecord::Delivered);
        holder.reset();
        std::filesystem::remove(disk.Path() / "filler");
        const std::map<std::string, std::string> left = {{"e5u-e5", "out"}, {"e6u-e6", "out"}};
        EXPECT_TRUE(
            ::Test::WaitUntil([&] { return EndedInTheStore(file) == left; }, std::chrono::seconds(30)))
            << EndedInTheStore(file).size();
        outbox.reset();
        Scripts::ScriptOutbox next(file, Outputs());
        EXPECT_EQ(next.Ended(Scripts::OutboxRecord::AdHoc, 0, next.LeftByEarlierRun(), 10),
                  std::vector<std::int64_t>{ids[5]});
        EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                    testing::Not(testing::Contains(HasSubstr("it may be sent again"))));
    }
}

// A store that could only be read becomes writable while the server takes
// its results, one removal after another: none of the 4,000 is lost across
// the change, and what the reopen ends of an earlier run (a script left
// running by a crash) is offered at once, from its id.
TEST(ScriptOutbox, AReopenForWritingLosesNoRemovalMadeAcrossIt)
{
    OVIK_REQUIRE_SANDBOX();
    constexpr int Count = 4000;
    ::Test::TempDir dir;
    const auto file = dir / "outbox.db";
    std::vector<std::int64_t> ids;
    std::int64_t running = 0;
    {
        Scripts::ScriptOutbox outbox(file, Outputs());
        for (int i = 0; i < Count; ++i)
            ids.push_back(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e" + std::to_string(i)), "e"));
        running = outbox.Add(AdHoc(Scripts::OutboxRecord::Running, "r"), "r");
    }
    ASSERT_EQ(::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    bool mounted = true;
    ::Test::LogCapture log;
    Scripts::ScriptOutbox outbox(file, Outputs());
    ASSERT_TRUE(outbox.IsOpen());
    std::atomic<std::int64_t> endedFrom{-1};
    const auto listening = outbox.WhenOpened([&](std::int64_t, std::int64_t from) { endedFrom = from; });
    // Spread over the keeper's next looks at the file, the change among them.
    std::thread remover(
        [&]
        {
            for (const auto id : ids)
            {
                outbox.Remove(id);
                std::this_thread::sleep_for(std::chrono::microseconds(1200));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::umount2(file.c_str(), MNT_DETACH);
    mounted = false;
    remover.join();
    EXPECT_TRUE(::Test::WaitUntil([&] { return endedFrom.load() >= 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(endedFrom.load(), running);
    EXPECT_EQ(outbox.Ended(Scripts::OutboxRecord::AdHoc, endedFrom - 1, outbox.LeftByEarlierRun(), 10),
              std::vector<std::int64_t>{running});
    EXPECT_TRUE(::Test::WaitUntil(
        [&]
        {
            SQLite::Database store(file.string(), SQLite::OPEN_READONLY, 5000);
            return store.execAndGet("SELECT COUNT(*) FROM records").getInt() == 1;
        },
        std::chrono::seconds(30)));
    SQLite::Database store(file.string(), SQLite::OPEN_READONLY, 5000);
    EXPECT_EQ(store.execAndGet("SELECT COUNT(*) FROM records").getInt(), 1);
    EXPECT_THAT(log.Messages(boost::log::trivial::info),
                testing::Contains(HasSubstr("record(s) of an earlier run")));
    if (mounted)
        ::umount2(file.c_str(), MNT_DETACH);
}

// Far more results held than their budget holds, with values: each that
// gives up its output is said once, by its execution, and none that was cut
// already is said again.
TEST(ScriptOutbox, HeldRecordsThatGiveUpTheirOutputAreEachSaidOnce)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir dir;
    ::Test::TinyTmpfs disk(dir / "disk", 16 << 20);
    ::Test::LogCapture log;
    const auto file = disk.Path() / "outbox.db";
    Scripts::ScriptOutbox outbox(file, Outputs());
    outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "first"), "first");
    Refuse(false, file, disk.Path() / "filler");
    constexpr int Held = 400;
    const std::size_t part = 2 * Scripts::ScriptOutputs::MemoryBudget / Held;
    for (int i = 0; i < Held; ++i)
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "h" + std::to_string(i), std::string(part, 'o')),
                   "h" + std::to_string(i));
    std::map<std::string, int> said;
    for (const auto& line : log.Messages(boost::log::trivial::warning))
        if (const auto at = line.find("executionId=");
            at != std::string::npos && line.find("no longer held") != std::string::npos)
            ++said[line.substr(at, line.find(')', at) - at)];
    EXPECT_GT(said.size(), Held / 3u);
    for (const auto& [execution, times] : said)
        EXPECT_EQ(times, 1) << execution;
    std::filesystem::remove(disk.Path() / "filler");
}

// The ids of held records stay theirs once the keeper writes them (the
// sender removes a result by the id it was given), but no longer than their
// rows: results held while another process holds the store, written, then
// removed, round after round, leave the heap as it was after the first two.
// Kept past their rows, their entries added 115 kB a round of 4,000.
TEST(ScriptOutbox, TheIdsOfHeldRecordsGoWithTheirRows)
{
    ::Test::TempDir dir;
    const auto file = dir / "outbox.db";
    Scripts::ScriptOutbox outbox(file, Outputs());
    ASSERT_TRUE(outbox.IsOpen());
    constexpr int Each = 4000;
    const auto round = [&](int number)
    {
        // Past the keeper's vacuum of the round before.
        SQLite::Database holder(file.string(), SQLite::OPEN_READWRITE, 5000);
        holder.exec("BEGIN EXCLUSIVE");
        holder.exec("UPDATE records SET state = state");
        std::vector<std::int64_t> ids;
        for (int i = 0; i < Each; ++i)
            ids.push_back(
                outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, std::to_string(number * Each + i)), "e"));
        ASSERT_TRUE(std::all_of(ids.begin(), ids.end(), [](std::int64_t id) { return id < 0; }));
        holder.exec("ROLLBACK");
        ASSERT_TRUE(::Test::WaitUntil(
            [&]
            {
                SQLite::Database store(file.string(), SQLite::OPEN_READONLY, 5000);
                return store.execAndGet("SELECT COUNT(*) FROM records").getInt() == Each;
            },
            std::chrono::seconds(60)));
        for (const std::int64_t id : ids)
            outbox.Remove(id);
        EXPECT_EQ(outbox.Rows(), 0u);
        outbox.WaitForVacuum();
    };
    // The first two settle what the store's cache and the maps' buckets take.
    round(0);
    round(1);
    const std::size_t before = mallinfo2().uordblks;
    round(2);
    const std::size_t after = mallinfo2().uordblks;
    const long grown = static_cast<long>(after) - static_cast<long>(before);
    std::cout << "heap after " << Each << " more held records written and removed: " << grown / 1024
              << " kB more\n";
    EXPECT_LT(grown, 48 * 1024);
}
