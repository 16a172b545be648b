// The agent daemon ovik.

#include "daemon/Daemon.h"

int main(int argc, char** argv)
{
    return RunDaemon(argc, argv);
}
