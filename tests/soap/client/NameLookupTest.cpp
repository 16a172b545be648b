// The server's name is looked up once per exchange, on a few threads at the
// most: against a name server of the test's own that refuses every name or
// answers none, a failed lookup fails the exchange without the runtime asking
// again, and a burst of exchanges of many names holds a few lookup threads.

#include "tests/soap/client/ClientFixture.h"
#include "tests/support/NameServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A name server on a loopback address of the test process's own, which the
// resolver's configuration (bound over the sandbox's) asks alone, for one
// second and one attempt, after a hosts file that knows localhost alone. It
// counts the queries; it answers each with "no such name", or not at all.
class StubResolver
{
  public:
    StubResolver(const fs::path& folder, bool silent) : m_silent(silent)
    {
        std::string host;
        m_fd = ::Test::BindNameServerPort(SOCK_DGRAM | SOCK_CLOEXEC, host);
        ::Test::WriteAll(folder / "resolv.conf", "nameserver " + host + "\noptions timeout:1 attempts:1\n");
        ::Test::WriteAll(folder / "nsswitch.conf", "hosts: files dns\n");
        ::Test::WriteAll(folder / "hosts", "127.0.0.1 localhost\n");
        for (const char* name : {"resolv.conf", "nsswitch.conf", "hosts"})
        {
            const fs::path target = fs::path("/etc") / name;
            if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("cannot bind over " + target.string() + ": " + std::strerror(errno));
            m_mounted.push_back(target);
        }
        m_thread = std::thread([this] { Serve(); });
    }
    ~StubResolver()
    {
        m_stop = true;
        m_thread.join();
        for (const fs::path& target : m_mounted)
            ::umount2(target.c_str(), MNT_DETACH);
        ::close(m_fd);
    }
    StubResolver(const StubResolver&) = delete;
    StubResolver& operator=(const StubResolver&) = delete;

    std::size_t Queries() const { return m_queries; }
    void Reset() { m_queries = 0; }

  private:
    void Serve()
    {
        while (!m_stop)
        {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            unsigned char query[1500];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length =
                ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length < 12)
                continue;
            ++m_queries;
            if (m_silent)
                continue;
            // The question back, flagged as an answer: no such name.
            std::size_t end = 12;
            while (end < static_cast<std::size_t>(length) && query[end] != 0)
                end += query[end] + 1u;
            end += 5;
            if (end > static_cast<std::size_t>(length))
                continue;
            query[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));
            query[3] = 0x83;
            std::fill(query + 6, query + 12, 0);
            ::sendto(m_fd, query, end, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    bool m_silent;
    int m_fd = -1;
    std::vector<fs::path> m_mounted;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_queries{0};
    std::thread m_thread;
};

std::set<std::string> TasksOfThisProcess()
{
    std::set<std::string> tasks;
    std::error_code error;
    for (auto entry = fs::directory_iterator("/proc/self/task", error);
         !error && entry != fs::directory_iterator(); entry.increment(error))
        tasks.insert(entry->path().filename().string());
    return tasks;
}

const std::string Name = "server.ovik-test.example";

class NameLookupTest : public LiveClientTest
{
};
} // namespace

// Whether the name server refuses the name at once or lets the lookup run
// out its time, the exchange fails with the lookup's reason after as many
// queries as one lookup of the name makes.
TEST_F(NameLookupTest, AFailedLookupFailsTheExchangeWithNoSecondLookup)
{
    for (const bool silent : {false, true})
    {
        SCOPED_TRACE(silent ? "no answer" : "no such name");
        ::Test::TempDir dir;
        StubResolver resolver(dir.Path(), silent);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        ASSERT_NE(::getaddrinfo(Name.c_str(), nullptr, &hints, &found), 0);
        const std::size_t oneLookup = resolver.Queries();
        ASSERT_GT(oneLookup, 0u);
        resolver.Reset();

        Connection connection(::Test::LocalSettings(Name + ":4430"));
        EXPECT_TRUE(connection.registerOnline("id").empty());
        EXPECT_EQ(resolver.Queries(), oneLookup);
        EXPECT_NE(connection.getLastError().find("Name lookup failed"), std::string::npos)
            << connection.getLastError();
        EXPECT_NE(connection.getLastError().find(Name), std::string::npos) << connection.getLastError();
    }
}

// Sixteen exchanges of eight names that get no answer: the lookups run on a
// few threads at a time, and every exchange still ends with the lookup's
// failure, none with a hang.
TEST_F(NameLookupTest, ConcurrentLookupThreadsAreCapped)
{
    ::Test::TempDir dir;
    StubResolver resolver(dir.Path(), true);
    constexpr std::size_t Exchanges = 16;
    // The threads that are neither there before nor an exchange's are the
    // lookups': each exchange notes its own before any begins, so that one
    // slow to start (an instrumented build starts a thread in tenths of a
    // second) is never taken for a lookup's.
    const std::set<std::string> before = TasksOfThisProcess();
    std::mutex mutex;
    std::condition_variable noted;
    std::set<std::string> exchangeTasks;
    bool go = false;
    std::atomic<std::size_t> ended{0};
    std::vector<std::string> errors(Exchanges);
    std::vector<std::thread> exchanges;
    for (std::size_t i = 0; i < Exchanges; ++i)
        exchanges.emplace_back(
            [&, i]
            {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    exchangeTasks.insert(std::to_string(::gettid()));
                    noted.notify_all();
                    noted.wait(lock, [&] { return go; });
                }
                Connection connection(
                    ::Test::LocalSettings("n" + std::to_string(i % 8) + ".ovik-test.example:4430"));
                connection.registerOnline("id");
                errors[i] = connection.getLastError();
                ++ended;
            });
    {
        std::unique_lock<std::mutex> lock(mutex);
        noted.wait(lock, [&] { return exchangeTasks.size() == Exchanges; });
        go = true;
        noted.notify_all();
    }
    std::size_t most = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (ended < Exchanges && std::chrono::steady_clock::now() < end)
    {
        std::size_t lookups = 0;
        for (const std::string& task : TasksOfThisProcess())
            lookups += before.count(task) == 0 && exchangeTasks.count(task) == 0 ? 1 : 0;
        most = std::max(most, lookups);
        std::this_thread::sleep_for(2ms);
    }
    for (auto& exchange : exchanges)
        exchange.join();
    std::cout << "lookup threads at the most: " << most << std::endl;
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, 4u);
    for (const std::string& error : errors)
        EXPECT_NE(error.find("Name lookup failed"), std::string::npos) << error;
}

// A burst of exchanges of a name that resolves all reach the server, each
// after its lookup, whether it made one, waited for one of its name or waited
// for a lookup thread.
TEST_F(NameLookupTest, ConcurrentExchangesOfANameThatResolvesAllGetThrough)
{
    ::Test::TempDir dir;
    StubResolver resolver(dir.Path(), false);
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
    const std::string address = "localhost" + server.Address().substr(server.Address().rfind(':'));
    constexpr std::size_t Exchanges = 12;
    std::vector<std::string> errors(Exchanges);
    std::vector<std::thread> exchanges;
    for (std::size_t i = 0; i < Exchanges; ++i)
        exchanges.emplace_back(
            [&, i]
            {
                Connection connection(::Test::LocalSettings(address));
                connection.registerOnline("id");
                errors[i] = connection.getLastError();
            });
    for (auto& exchange : exchanges)
        exchange.join();
    for (const std::string& error : errors)
        EXPECT_EQ(error.find("Name lookup"), std::string::npos) << error;
    EXPECT_EQ(server.Count("RegisterOnline"), Exchanges);
    EXPECT_EQ(resolver.Queries(), 0u);
}
