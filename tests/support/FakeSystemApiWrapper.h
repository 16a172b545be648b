#pragma once

#include "util/ISystemApiWrapper.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A stand-in for the C library calls of the inventory collectors:
//
//   auto api = std::make_shared<::Test::FakeSystemApiWrapper>();
//   api->AddAddress("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.255");
//   api->SetFlags("eth0", IFF_UP | IFF_BROADCAST);
//   api->SetMountTable(::Test::SourceDir() / "tests/fixtures/data/mtab-mixed");
//   factory.makeSystemApiWrapper = [api] { return api->Share(); };
//
// The interface list is built afresh by every GetIfAddrs; the mount table is a
// real file read by the C library (so its octal escapes are decoded as on a
// real system) whatever path the caller opens. Safe from several threads.
namespace Test
{
class FakeSystemApiWrapper : public Util::ISystemApiWrapper,
                             public std::enable_shared_from_this<FakeSystemApiWrapper>
{
  public:
    // A wrapper object that forwards to this one, for factories that hand out owning pointers.
    std::unique_ptr<Util::ISystemApiWrapper> Share();

    // --- Network interfaces ---
    // One getifaddrs entry, in call order. The address decides the family (a
    // ":" makes it IPv6); an empty netmask or broadcast leaves that pointer null.
    void AddAddress(const std::string& name, const std::string& address, const std::string& netmask = "",
                    const std::string& broadcast = "");
    // An entry with another family (AF_PACKET) or without an address.
    void AddEntry(const std::string& name, int family);
    // What SIOCGIFFLAGS answers; a name without flags fails with ENODEV.
    void SetFlags(const std::string& name, int flags);
    // What SIOCGIFHWADDR answers (the first bytes of sa_data).
    void SetHardwareAddress(const std::string& name, const std::string& bytes);
    void SetSocketFails(bool fails);
    void SetGetIfAddrsFails(bool fails);
    // Sockets opened and not yet closed, and interface lists not yet freed.
    int OpenSockets() const;
    int OpenInterfaceLists() const;
    // The interface names of every ioctl, in order.
    std::vector<std::string> IoctlNames() const;

    // --- Mount table and statvfs ---
    // The file every SetMntEnt opens; without one SetMntEnt fails with ENOENT.
    void SetMountTable(const std::optional<std::filesystem::path>& file);
    // What StatVfs answers for a path; other paths fail with ENOENT.
    void SetStatVfs(const std::string& path, const struct statvfs& result);
    // The paths SetMntEnt was called with, and streams not yet ended.
    std::vector<std::string> MountTablesOpened() const;
    int OpenMountTables() const;

    // --- Sessions ---
    void SetUtmpRecords(std::vector<struct utmpx> records);

    FILE* SetMntEnt(const char* file, const char* mode) const override;
    struct mntent* GetMntEntR(FILE* stream, struct mntent* entry, char* buffer, int length) const override;
    int EndMntEnt(FILE* stream) const override;
    int StatVfs(const char* path, struct statvfs* result) const override;
    int ReservedMountCall() const override { return -1; }
    int Socket(int domain, int type, int protocol) const override;
    int Close(int descriptor) const override;
    int Ioctl(int descriptor, unsigned long request, void* argument) const override;
    struct ifaddrs* GetIfAddrs() const override;
    void FreeIfAddrs(struct ifaddrs* list) const override;
    int Sysctl(int*, int, void*, size_t*, void*, size_t) const override { return -1; }
    int ReservedSysctlCall() const override { return -1; }
    void SetUtxEnt() const override;
    struct utmpx* GetUtxEnt() const override;
    void EndUtxEnt() const override;
    int Kill(pid_t, int) const override { return -1; }

  private:
    struct Entry
    {
        std::string name;
        int family = 0;
        bool hasAddress = false;
        std::string address;
        std::string netmask;
        std::string broadcast;
    };

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::map<std::string, int> m_flags;
    std::map<std::string, std::string> m_hardwareAddresses;
    bool m_socketFails = false;
    bool m_getIfAddrsFails = false;
    mutable int m_nextDescriptor = 1000;
    mutable std::vector<int> m_openSockets;
    mutable int m_openLists = 0;
    mutable std::vector<std::string> m_ioctlNames;

    std::optional<std::filesystem::path> m_mountTable;
    std::map<std::string, struct statvfs> m_statVfs;
    mutable std::vector<std::string> m_mountTablesOpened;
    mutable int m_openMountTables = 0;

    std::vector<struct utmpx> m_utmp;
    mutable std::size_t m_utmpPosition = 0;
    mutable struct utmpx m_utmpCurrent;
};
} // namespace Test
