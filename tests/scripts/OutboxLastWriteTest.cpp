// The stop's last write of what the script outbox holds in memory keeps to
// the time it is given, whatever holds the outbox's lock or the store, and
// says what it could not write.

#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using testing::HasSubstr;

namespace
{
Scripts::OutboxRecord Ended(const std::string& id)
{
    Scripts::OutboxRecord record;
    record.kind = Scripts::OutboxRecord::AdHoc;
    record.phase = Scripts::OutboxRecord::Ended;
    record.accountId = "7";
    record.executionId = id;
    record.uuid = "u-" + id;
    record.state = 2;
    record.output = "out";
    return record;
}

void Fill(const std::filesystem::path& file)
{
    std::ofstream fill(file, std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size()) && fill.flush())
    {
    }
}
} // namespace

// Three records held (the disk full), then another process takes the store:
// a running output's call for room waits for it (5 s of busy time) holding
// the outbox's lock, or the time is already gone. The last write ends by its time, the removal still
// waiting, and its line counts the three as lost; once the store is free
// again, the outbox's own end writes them.
TEST(OutboxLastWrite, EndsByItsTimeAndSaysWhatIsLost)
{
    OVIK_REQUIRE_SANDBOX();
    struct Row
    {
        const char* name;
        bool lockTaken;
        std::chrono::milliseconds time;
    };
    for (const Row row : {Row{"a removal holds the lock", true, std::chrono::milliseconds(300)},
                          Row{"no time left", false, std::chrono::milliseconds(-1)}})
    {
        SCOPED_TRACE(row.name);
        ::Test::TempDir dir;
        ::Test::TinyTmpfs disk(dir / "disk", 4 << 20);
        ::Test::LogCapture log;
        const auto file = disk.Path() / "outbox.db";
        auto outbox = std::make_unique<Scripts::ScriptOutbox>(
            file, std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(),
                                                           Scripts::ScriptOutputs::DefaultDiskBudget));
        const auto kept = outbox->Add(Ended("kept"), "kept");
        ASSERT_NE(kept, 0);
        SQLite::Database(file.string(), SQLite::OPEN_READWRITE, 5000).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // The lock is taken before the records come (the first waits out the
        // lock), so none of them can slip into the store between their refusal
        // and the lock: a keeper's retry on the full disk can find room there.
        SQLite::Database holder(file.string(), SQLite::OPEN_READWRITE, 5000);
        holder.exec("BEGIN EXCLUSIVE");
        Fill(disk.Path() / "filler");
        for (const std::string id : {"e1", "e2", "e3"})
            ASSERT_NE(outbox->Add(Ended(id), id), 0);
        std::filesystem::remove(disk.Path() / "filler");
        std::atomic<bool> removed{false};
        std::thread remover;
        if (row.lockTaken)
        {
            remover = std::thread(
                [&]
                {
                    // A removal would be noted behind the held records, not wait.
                    outbox->GiveUpOldest(1);
                    removed = true;
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_FALSE(outbox->WriteHeldNow(std::chrono::steady_clock::now() + row.time));
        EXPECT_FALSE(removed.load());
        EXPECT_THAT(log.Messages(boost::log::trivial::error),
                    testing::Contains(
                        AllOf(HasSubstr("The agent ends with 3 result(s)"), HasSubstr("they are lost"))));
        holder.exec("ROLLBACK");
        if (remover.joinable())
            remover.join();
        outbox.reset();
        SQLite::Database store(file.string(), SQLite::OPEN_READONLY, 5000);
        EXPECT_EQ(store.execAndGet("SELECT COUNT(*) FROM records").getInt(), row.lockTaken ? 3 : 4);
    }
}
