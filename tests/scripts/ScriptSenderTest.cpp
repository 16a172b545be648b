// The one sender of what scripts owe the server, on items of its own: the
// attempts and the one offer again after the server answers, the pages of
// what an earlier run left, one item per thing owed, and the stop. No server:
// each item answers as the case says.

#include "scripts/ScriptSender.h"

#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>

using namespace std::chrono_literals;

namespace
{
// What the items of one case saw, by item.
struct Seen
{
    std::mutex mutex;
    std::map<std::string, int> attempts, delivered, givenUp, twins;
    std::map<std::string, bool> lastGivenUpWasOfferedAgain;
    std::atomic<std::size_t> mostQueued{0};
};

class FakeItem : public Scripts::ScriptSender::Item
{
  public:
    FakeItem(std::string name, std::shared_ptr<Seen> seen, bool refused)
        : m_name(std::move(name)), m_seen(std::move(seen)), m_refused(refused)
    {
    }

    std::string Describe() const override { return "item " + m_name; }
    bool Same(const Item& queued) const override
    {
        const auto* other = dynamic_cast<const FakeItem*>(&queued);
        return other && other->m_name == m_name;
    }
    void Twin(const Item&) const override { Count(m_seen->twins); }
    Scripts::SendAnswer Send(Connection*) const override
    {
        Count(m_seen->attempts);
        Scripts::SendAnswer answer;
        answer.result = m_refused ? Scripts::SendAnswer::Refused : Scripts::SendAnswer::Sent;
        return answer;
    }
    void Delivered() const override { Count(m_seen->delivered); }
    std::function<Scripts::ScriptSender::ItemPtr()> Again() const override
    {
        auto seen = m_seen;
        auto name = m_name;
        const bool refused = m_refused;
        return [seen, name, refused] { return std::make_shared<FakeItem>(name, seen, refused); };
    }
    void LogGivenUp(int) const override
    {
        Count(m_seen->givenUp);
        const std::lock_guard<std::mutex> lock(m_seen->mutex);
        m_seen->lastGivenUpWasOfferedAgain[m_name] = offeredAgain;
    }

  private:
    void Count(std::map<std::string, int>& counts) const
    {
        const std::lock_guard<std::mutex> lock(m_seen->mutex);
        ++counts[m_name];
    }

    std::string m_name;
    std::shared_ptr<Seen> m_seen;
    bool m_refused;
};

Scripts::ScriptSender::Options Fast()
{
    Scripts::ScriptSender::Options options;
    options.what = "fake item";
    options.beforeEachPass = 1ms;
    options.second = 1ms;
    options.pauseSeconds = 1;
    return options;
}

int Of(Seen& seen, std::map<std::string, int>& counts, const std::string& name)
{
    const std::lock_guard<std::mutex> lock(seen.mutex);
    return counts[name];
}
} // namespace

// Refused every time: 12 attempts, then it waits; the next item taken makes
// the server answer, and the refused one goes again once, 12 attempts more,
// and then waits for good (the server's request or the next start).
TEST(ScriptSenderTest, OutOfAttemptsItGoesAgainOnceAfterTheServerAnswers)
{
    auto seen = std::make_shared<Seen>();
    Scripts::ScriptSender sender(Fast());
    ASSERT_TRUE(sender.Queue(std::make_shared<FakeItem>("refused", seen, true)));
    ASSERT_TRUE(::Test::WaitUntil([&] { return Of(*seen, seen->givenUp, "refused") == 1; }));
    EXPECT_EQ(Of(*seen, seen->attempts, "refused"), Scripts::ScriptSender::MaxAttempts);
    ASSERT_TRUE(sender.Queue(std::make_shared<FakeItem>("taken", seen, false)));
    ASSERT_TRUE(::Test::WaitUntil([&] { return Of(*seen, seen->givenUp, "refused") == 2; }));
    ASSERT_TRUE(::Test::WaitUntil([&] { return sender.Size() == 0 && !sender.Running(); }));
    EXPECT_EQ(Of(*seen, seen->attempts, "refused"), 2 * Scripts::ScriptSender::MaxAttempts);
    EXPECT_EQ(Of(*seen, seen->delivered, "taken"), 1);
    EXPECT_EQ(Of(*seen, seen->delivered, "refused"), 0);
    {
        const std::lock_guard<std::mutex> lock(seen->mutex);
        EXPECT_TRUE(seen->lastGivenUpWasOfferedAgain["refused"]);
    }
    // Once offered again, another answer of the server brings it back no more.
    sender.ServerReached();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Of(*seen, seen->attempts, "refused"), 2 * Scripts::ScriptSender::MaxAttempts);
}

// What an earlier run left in the outbox comes a page at a time, never more
// queued than a page, and every item of it is delivered once: from an outbox
// open at the start, and from one another process held then, once it opens
// without a restart.
TEST(ScriptSenderTest, AnEarlierRunsItemsComeAPageAtATime)
{
    for (const bool heldAtTheStart : {false, true})
    {
        SCOPED_TRACE(heldAtTheStart ? "held at the start" : "open at the start");
        ::Test::TempDir dir;
        const auto file = dir / "outbox.db";
        const auto outputs = std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(), 1 << 20);
        {
            Scripts::ScriptOutbox earlier(file, outputs);
            for (int execution = 1; execution <= 50; ++execution)
            {
                Scripts::OutboxRecord row;
                row.kind = Scripts::OutboxRecord::Task;
                row.phase = Scripts::OutboxRecord::Ended;
                row.taskId = 1;
                row.taskExecutionId = execution;
                ASSERT_GT(earlier.Add(row, "row"), 0);
            }
        }
        std::unique_ptr<SQLite::Database> holder;
        if (heldAtTheStart)
        {
            holder = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE);
            holder->exec("BEGIN EXCLUSIVE");
            holder->exec("UPDATE records SET state = state");
        }
        auto outbox = std::make_shared<Scripts::ScriptOutbox>(file, outputs);
        ASSERT_EQ(outbox->IsOpen(), !heldAtTheStart);
        auto seen = std::make_shared<Seen>();
        Scripts::ScriptSender* self = nullptr;
        auto options = Fast();
        options.outbox = outbox;
        options.earlierKind = Scripts::OutboxRecord::Task;
        options.earlierItem = [&](std::int64_t id) -> Scripts::ScriptSender::ItemPtr
        {
            // Made while the page before is queued: never past a page with it.
            seen->mostQueued = std::max(seen->mostQueued.load(), self->Size() + 1);
            return std::make_shared<FakeItem>("e" + std::to_string(id), seen, false);
        };
        Scripts::ScriptSender sender(options);
        self = &sender;
        sender.OfferEarlierRun(false);
        if (holder)
        {
            holder->exec("ROLLBACK");
            holder.reset();
        }
        ASSERT_TRUE(::Test::WaitUntil(
            [&]
            {
                const std::lock_guard<std::mutex> lock(seen->mutex);
                return seen->delivered.size() == 50u;
            },
            std::chrono::seconds(60)));
        ASSERT_TRUE(::Test::WaitUntil([&] { return !sender.Running(); }));
        sender.Stop();
        const std::lock_guard<std::mutex> lock(seen->mutex);
        EXPECT_EQ(seen->delivered.size(), 50u);
        for (const auto& [name, count] : seen->delivered)
            EXPECT_EQ(count, 1) << name;
        EXPECT_LE(seen->mostQueued.load(), Scripts::ScriptSender::Page);
    }
}

// One item per thing owed: a second is not queued, and is told which stays;
// after the stop nothing is queued, and what was queued is not sent.
TEST(ScriptSenderTest, OneItemPerThingOwedAndNoneAfterTheStop)
{
    auto seen = std::make_shared<Seen>();
    auto options = Fast();
    options.beforeEachPass = 1h;
    Scripts::ScriptSender sender(options);
    ASSERT_TRUE(sender.Queue(std::make_shared<FakeItem>("a", seen, false)));
    ASSERT_TRUE(sender.Queue(std::make_shared<FakeItem>("a", seen, false)));
    ASSERT_TRUE(sender.Queue(std::make_shared<FakeItem>("b", seen, false)));
    EXPECT_EQ(sender.Size(), 2u);
    EXPECT_EQ(Of(*seen, seen->twins, "a"), 1);
    EXPECT_EQ(
        sender.RemoveIf([](const Scripts::ScriptSender::Item& item) { return item.Describe() == "item b"; }),
        1u);
    sender.Stop();
    EXPECT_FALSE(sender.Queue(std::make_shared<FakeItem>("c", seen, false)));
    EXPECT_EQ(Of(*seen, seen->attempts, "a"), 0);
    EXPECT_FALSE(sender.Running());
}
