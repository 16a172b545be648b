// ovik-test-server: the loopback management server as a program, for running
// the agent against it by hand. Answers registrations with no commands and
// every other operation with an empty response; prints each request.
//
//   ovik-test-server [--https] [--port N] [--ca-out FILE]

#include "tests/server/LoopbackServer.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace
{
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}
} // namespace

int main(int argc, char** argv)
{
    bool https = false;
    unsigned long port = 0;
    std::string caOut;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--https") == 0)
            https = true;
        else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--ca-out") == 0 && i + 1 < argc)
            caOut = argv[++i];
        else
        {
            std::cerr << "usage: " << argv[0] << " [--https] [--port N] [--ca-out FILE]\n";
            return 2;
        }
    }
    if (port > 65535)
    {
        std::cerr << "bad port\n";
        return 2;
    }
    if (!caOut.empty())
    {
        std::ofstream out(caOut);
        out << Test::TestPki::Get().caPem;
        if (!out)
        {
            std::cerr << "cannot write " << caOut << "\n";
            return 1;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    Test::LoopbackServer server(https ? Test::LoopbackServer::Https : Test::LoopbackServer::Http, {},
                                static_cast<std::uint16_t>(port));
    // As the management server does, over HTTP/1.1.
    server.KeepConnectionsAlive();
    for (const char* operation : {"RegisterOnline", "RegisterLinuxComputer"})
        server.Answer(operation, Test::Reply::Soap(Test::Reply::Element(
                                     operation, std::string("<ns1:") + operation + "Result/>")));
    std::cout << "listening on " << server.Url() << std::endl;

    std::size_t printed = 0;
    while (!g_stop)
    {
        server.WaitForRequests(printed + 1, std::chrono::milliseconds(200));
        const auto requests = server.Requests();
        for (; printed < requests.size(); ++printed)
            std::cout << requests[printed].method << " " << requests[printed].target << " "
                      << requests[printed].operation << std::endl;
    }
    return 0;
}
