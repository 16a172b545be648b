#pragma once

// A name server on a loopback address of the test process's own, which the
// resolver of this mount namespace asks alone (the sandbox's /etc is private):
// /etc/resolv.conf, /etc/nsswitch.conf and /etc/hosts are bound over while it
// lives. It answers every address query after a delay, each on its own time,
// as a slow upstream or forwarder does: an A query with 127.0.0.1, an AAAA
// query with ::1 when so made, any other with no record, and a name of the
// reserved "invalid" domain as one that does not exist. It counts what it was
// asked.

#include "tests/support/Sandbox.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Test
{
// A UDP socket bound to port 53 of an address of 127.0.0.0/8 that no other
// process holds, since cases run side by side and each needs port 53. Its
// address goes to `host`. `type` is socket(2)'s type, flags included. Throws
// when none can be had.
int BindNameServerPort(int type, std::string& host);

class NameServer
{
  public:
    // `hosts` is the hosts file while it lives: a name it holds is not asked.
    // `ipv6`: AAAA queries are answered with ::1.
    explicit NameServer(std::chrono::milliseconds delay, const std::string& hosts = "", bool ipv6 = false);
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // Queries of the name (without its final dot; empty: any) and type (1
    // for A, 28 for AAAA; 0: any) that came so far.
    std::size_t Asked(const std::string& name = "", int type = 0) const;
    // Queries answered so far.
    std::size_t Answered() const;

  private:
    void Serve();

    std::chrono::milliseconds m_delay;
    bool m_ipv6 = false;
    TempDir m_folder;
    std::vector<std::filesystem::path> m_mounted;
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::size_t> m_asked;
    std::size_t m_answered = 0;
    std::thread m_thread;
};
} // namespace Test
