// ovik-start: what a service start's intermediate becomes once the program
// runs. Its wait needs nothing of the agent, whose copy it was until then: an
// image of its own frees the agent's memory for as long as the program runs,
// and its executable and command line are not the agent's, so pidof ovik,
// pgrep -f and start-stop-daemon --exec do not take it for the agent.
// Started by the agent alone, as "ovik-start <status descriptor> <release
// descriptor>", with the program its only child.

#include "util/ServiceStartWait.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    char* end = nullptr;
    const long status = argc == 3 ? std::strtol(argv[1], &end, 10) : -1;
    const bool statusRead = end != nullptr && *end == '\0' && status > 2;
    const long release = statusRead ? std::strtol(argv[2], &end, 10) : -1;
    if (!statusRead || *end != '\0' || release <= 2)
    {
        std::fputs("ovik-start: only the agent starts this, for a service start\n", stderr);
        return 2;
    }
    // The program, its only child.
    Util::EndServiceStart(-1, static_cast<int>(status), static_cast<int>(release));
}
