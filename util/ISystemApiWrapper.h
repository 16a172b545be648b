#pragma once

#include <cstddef>
#include <cstdio>
#include <ifaddrs.h>
#include <mntent.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utmpx.h>

namespace Util
{
// One operation per C library call that the inventory collectors make, passed
// through unchanged (results and errno alike) so tests can stand in for them.
class ISystemApiWrapper
{
  public:
    virtual ~ISystemApiWrapper() = default;

    virtual FILE* SetMntEnt(const char* file, const char* mode) const = 0;
    virtual struct mntent* GetMntEntR(FILE* stream, struct mntent* entry, char* buffer, int length) const = 0;
    virtual int EndMntEnt(FILE* stream) const = 0;
    virtual int StatVfs(const char* path, struct statvfs* result) const = 0;
    // Keeps its slot; does nothing on Linux and returns -1.
    virtual int ReservedMountCall() const = 0;
    virtual int Socket(int domain, int type, int protocol) const = 0;
    virtual int Close(int descriptor) const = 0;
    virtual int Ioctl(int descriptor, unsigned long request, void* argument) const = 0;
    // The list head, or a null pointer when the call failed.
    virtual struct ifaddrs* GetIfAddrs() const = 0;
    virtual void FreeIfAddrs(struct ifaddrs* list) const = 0;
    // The C library has no sysctl(): returns -1 with errno ENOSYS.
    virtual int Sysctl(int* name, int nameLength, void* oldValue, size_t* oldLength, void* newValue,
                       size_t newLength) const = 0;
    // Keeps its slot; does nothing on Linux and returns -1.
    virtual int ReservedSysctlCall() const = 0;
    virtual void SetUtxEnt() const = 0;
    virtual struct utmpx* GetUtxEnt() const = 0;
    virtual void EndUtxEnt() const = 0;
    virtual int Kill(pid_t pid, int signal) const = 0;
};
} // namespace Util
