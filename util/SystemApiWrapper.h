#pragma once

#include "util/ISystemApiWrapper.h"

namespace Util
{
class SystemApiWrapper : public ISystemApiWrapper
{
  public:
    FILE* SetMntEnt(const char* file, const char* mode) const override;
    struct mntent* GetMntEntR(FILE* stream, struct mntent* entry, char* buffer, int length) const override;
    int EndMntEnt(FILE* stream) const override;
    int StatVfs(const char* path, struct statvfs* result) const override;
    int ReservedMountCall() const override;
    int Socket(int domain, int type, int protocol) const override;
    int Close(int descriptor) const override;
    int Ioctl(int descriptor, unsigned long request, void* argument) const override;
    struct ifaddrs* GetIfAddrs() const override;
    void FreeIfAddrs(struct ifaddrs* list) const override;
    int Sysctl(int* name, int nameLength, void* oldValue, size_t* oldLength, void* newValue,
               size_t newLength) const override;
    int ReservedSysctlCall() const override;
    void SetUtxEnt() const override;
    struct utmpx* GetUtxEnt() const override;
    void EndUtxEnt() const override;
    int Kill(pid_t pid, int signal) const override;
};
} // namespace Util
