// ovik-demo-server: the loopback management server set up for watching the
// agent run (scripts/run.sh). It announces short publish intervals, answers
// the second RegisterOnline with one "Get processes" command and prints every
// request it reads. HTTPS only, with the test CA written to --ca-out.
// --intervals sets the publish intervals it announces (default 2 and 4 s).
// --garbage makes it a broken server once the agent has registered fully:
// from then on every answer is garbage, taking the broken kinds in turn.
// --idle sends no command at all, for measuring an idle agent.
//
//   ovik-demo-server --ca-out FILE [--intervals MIN MAX] [--garbage | --idle]

#include "tests/daemon/GarbageReplies.h"
#include "tests/server/LoopbackServer.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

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
    int minInterval = 2, maxInterval = 4;
    bool garbage = false;
    bool idle = false;
    bool usable = argc >= 3 && std::strcmp(argv[1], "--ca-out") == 0;
    for (int i = 3; usable && i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--intervals") == 0 && i + 2 < argc)
        {
            minInterval = std::atoi(argv[i + 1]);
            maxInterval = std::atoi(argv[i + 2]);
            i += 2;
        }
        else if (std::strcmp(argv[i], "--garbage") == 0)
            garbage = true;
        else if (std::strcmp(argv[i], "--idle") == 0)
            idle = true;
        else
            usable = false;
    }
    if (!usable)
    {
        std::cerr << "usage: " << argv[0] << " --ca-out FILE [--intervals MIN MAX] [--garbage | --idle]\n";
        return 2;
    }
    {
        std::ofstream out(argv[2]);
        out << Test::TestPki::Get().caPem;
        if (!out)
        {
            std::cerr << "cannot write " << argv[2] << "\n";
            return 1;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    Test::LoopbackServer server(Test::LoopbackServer::Https, Test::TestPki::Get().server);
    // As the management server does, over HTTP/1.1.
    server.KeepConnectionsAlive();
    std::map<std::string, Test::Reply> proper;
    proper.emplace("GetServerInfoForAccount",
                   Test::Reply::Soap(Test::Reply::Element(
                       "GetServerInfoForAccount",
                       "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                       "<ns1:IsCustomServer>true</ns1:IsCustomServer>"
                       "<ns1:MinRefreshInterval>" +
                           std::to_string(minInterval) + "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>" +
                           std::to_string(maxInterval) +
                           "</ns1:MaxRefreshInterval><ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                           "</ns1:GetServerInfoForAccountResult>")));
    for (const char* operation : {"RegisterOnline", "RegisterLinuxComputer"})
        proper.emplace(operation, Test::Reply::Soap(Test::Reply::Element(
                                      operation, std::string("<ns1:") + operation + "Result/>")));
    if (!garbage)
    {
        for (const auto& [operation, reply] : proper)
            server.Answer(operation, reply);
    }
    if (!garbage && !idle)
    {
        server.AnswerOnce("RegisterOnline", Test::Reply::Soap(Test::Reply::Element(
                                                "RegisterOnline", "<ns1:RegisterOnlineResult/>")));
        server.AnswerOnce("RegisterOnline",
                          Test::Reply::Soap(Test::Reply::Element(
                              "RegisterOnline", "<ns1:RegisterOnlineResult><ns1:Request>"
                                                "<ns1:Command>GET_PROCESSES</ns1:Command>"
                                                "</ns1:Request></ns1:RegisterOnlineResult>")));
    }
    else
    {
        // Everything goes through the fallback, which runs under the server's
        // lock, so its own state needs none.
        bool registered = false;
        std::size_t turn = 0;
        server.SetFallback(
            [proper, registered, turn](const Test::RecordedRequest& request) mutable
            {
                if (!registered)
                {
                    registered = request.operation == "RegisterLinuxComputer";
                    const auto found = proper.find(request.operation);
                    return found != proper.end() ? found->second
                                                 : Test::LoopbackServer::EmptyResponse(request);
                }
                const auto kinds = Test::GarbageKinds(request.operation);
                return kinds[turn++ % kinds.size()].reply;
            });
    }
    std::cout << "listening on " << server.Address() << std::endl;

    std::size_t printed = 0;
    while (!g_stop)
    {
        server.WaitForRequests(printed + 1, std::chrono::milliseconds(200));
        const auto requests = server.Requests();
        for (; printed < requests.size(); ++printed)
            std::cout << "server: " << requests[printed].operation << " (" << requests[printed].body.size()
                      << " bytes, connection " << requests[printed].connection << ")" << std::endl;
    }
    return 0;
}
