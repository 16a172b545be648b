#include "util/SystemApiWrapper.h"

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Util
{
FILE* SystemApiWrapper::SetMntEnt(const char* file, const char* mode) const
{
    return setmntent(file, mode);
}

struct mntent* SystemApiWrapper::GetMntEntR(FILE* stream, struct mntent* entry, char* buffer,
                                            int length) const
{
    return getmntent_r(stream, entry, buffer, length);
}

int SystemApiWrapper::EndMntEnt(FILE* stream) const
{
    return endmntent(stream);
}

int SystemApiWrapper::StatVfs(const char* path, struct statvfs* result) const
{
    return statvfs(path, result);
}

int SystemApiWrapper::ReservedMountCall() const
{
    return -1;
}

int SystemApiWrapper::Socket(int domain, int type, int protocol) const
{
    return socket(domain, type, protocol);
}

int SystemApiWrapper::Close(int descriptor) const
{
    return close(descriptor);
}

int SystemApiWrapper::Ioctl(int descriptor, unsigned long request, void* argument) const
{
    return ioctl(descriptor, request, argument);
}

struct ifaddrs* SystemApiWrapper::GetIfAddrs() const
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return nullptr;
    return list;
}

void SystemApiWrapper::FreeIfAddrs(struct ifaddrs* list) const
{
    if (list != nullptr)
        freeifaddrs(list);
}

int SystemApiWrapper::Sysctl(int*, int, void*, size_t*, void*, size_t) const
{
    // The C library no longer offers sysctl(); the kernel's values are in /proc/sys.
    errno = ENOSYS;
    return -1;
}

int SystemApiWrapper::ReservedSysctlCall() const
{
    return -1;
}

void SystemApiWrapper::SetUtxEnt() const
{
    setutxent();
}

struct utmpx* SystemApiWrapper::GetUtxEnt() const
{
    return getutxent();
}

void SystemApiWrapper::EndUtxEnt() const
{
    endutxent();
}

int SystemApiWrapper::Kill(pid_t pid, int signal) const
{
    return kill(pid, signal);
}
} // namespace Util
