// Stands in for the system logger in the updater's sandbox run: receives
// datagrams on a Unix socket (the sandbox's /dev/log) and appends each one as a
// line to a file. Lives at most a few minutes, whatever happens to its caller.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <socket path> <output file>\n", argv[0]);
        return 2;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path)
    {
        std::fprintf(stderr, "socket path too long\n");
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out < 0 || sock < 0)
    {
        std::perror("open");
        return 1;
    }
    unlink(argv[1]);
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("bind");
        return 1;
    }
    chmod(argv[1], 0666);
    alarm(300);
    char buffer[8192];
    for (;;)
    {
        ssize_t got = recv(sock, buffer, sizeof buffer - 1, 0);
        if (got < 0)
            continue;
        std::string line(buffer, static_cast<size_t>(got));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0'))
            line.pop_back();
        line += '\n';
        if (write(out, line.data(), line.size()) < 0)
            return 1;
    }
}
