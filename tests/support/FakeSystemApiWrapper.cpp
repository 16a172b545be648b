#include "tests/support/FakeSystemApiWrapper.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <type_traits>

namespace Test
{
namespace
{
// One getifaddrs entry together with the storage its pointers refer to.
// Plain data only, so that the entry's address is the owner's address.
struct OwnedEntry
{
    struct ifaddrs entry;
    char name[256];
    struct sockaddr_storage address;
    struct sockaddr_storage netmask;
    struct sockaddr_storage broadcast;
};
static_assert(std::is_standard_layout_v<OwnedEntry>);

bool FillAddress(const std::string& text, struct sockaddr_storage& storage)
{
    std::memset(&storage, 0, sizeof(storage));
    if (text.find(':') != std::string::npos)
    {
        auto* ipv6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        return inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1;
    }
    auto* ipv4 = reinterpret_cast<struct sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    return inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr) == 1;
}

// Hands the shared fake out as an owning pointer of its own.
class Forwarder : public Util::ISystemApiWrapper
{
  public:
    explicit Forwarder(std::shared_ptr<FakeSystemApiWrapper> target) : m_target(std::move(target)) {}

    FILE* SetMntEnt(const char* file, const char* mode) const override
    {
        return m_target->SetMntEnt(file, mode);
    }
    struct mntent* GetMntEntR(FILE* stream, struct mntent* entry, char* buffer, int length) const override
    {
        return m_target->GetMntEntR(stream, entry, buffer, length);
    }
    int EndMntEnt(FILE* stream) const override { return m_target->EndMntEnt(stream); }
    int StatVfs(const char* path, struct statvfs* result) const override
    {
        return m_target->StatVfs(path, result);
    }
    int ReservedMountCall() const override { return m_target->ReservedMountCall(); }
    int Socket(int domain, int type, int protocol) const override
    {
        return m_target->Socket(domain, type, protocol);
    }
    int Close(int descriptor) const override { return m_target->Close(descriptor); }
    int Ioctl(int descriptor, unsigned long request, void* argument) const override
    {
        return m_target->Ioctl(descriptor, request, argument);
    }
    struct ifaddrs* GetIfAddrs() const override { return m_target->GetIfAddrs(); }
    void FreeIfAddrs(struct ifaddrs* list) const override { m_target->FreeIfAddrs(list); }
    int Sysctl(int* name, int nameLength, void* oldValue, size_t* oldLength, void* newValue,
               size_t newLength) const override
    {
        return m_target->Sysctl(name, nameLength, oldValue, oldLength, newValue, newLength);
    }
    int ReservedSysctlCall() const override { return m_target->ReservedSysctlCall(); }
    void SetUtxEnt() const override { m_target->SetUtxEnt(); }
    struct utmpx* GetUtxEnt() const override { return m_target->GetUtxEnt(); }
    void EndUtxEnt() const override { m_target->EndUtxEnt(); }
    int Kill(pid_t pid, int signal) const override { return m_target->Kill(pid, signal); }

  private:
    std::shared_ptr<FakeSystemApiWrapper> m_target;
};
} // namespace

std::unique_ptr<Util::ISystemApiWrapper> FakeSystemApiWrapper::Share()
{
    return std::make_unique<Forwarder>(shared_from_this());
}

void FakeSystemApiWrapper::AddAddress(const std::string& name, const std::string& address,
                                      const std::string& netmask, const std::string& broadcast)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry entry;
    entry.name = name;
    entry.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    entry.hasAddress = true;
    entry.address = address;
    entry.netmask = netmask;
    entry.broadcast = broadcast;
    m_entries.push_back(entry);
}

void FakeSystemApiWrapper::AddEntry(const std::string& name, int family)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry entry;
    entry.name = name;
    entry.family = family;
    m_entries.push_back(entry);
}

void FakeSystemApiWrapper::SetFlags(const std::string& name, int flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flags[name] = flags;
}

void FakeSystemApiWrapper::SetHardwareAddress(const std::string& name, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hardwareAddresses[name] = bytes;
}

void FakeSystemApiWrapper::SetSocketFails(bool fails)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_socketFails = fails;
}

void FakeSystemApiWrapper::SetGetIfAddrsFails(bool fails)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_getIfAddrsFails = fails;
}

int FakeSystemApiWrapper::OpenSockets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_openSockets.size());
}

int FakeSystemApiWrapper::OpenInterfaceLists() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openLists;
}

std::vector<std::string> FakeSystemApiWrapper::IoctlNames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ioctlNames;
}

void FakeSystemApiWrapper::SetMountTable(const std::optional<std::filesystem::path>& file)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mountTable = file;
}

void FakeSystemApiWrapper::SetStatVfs(const std::string& path, const struct statvfs& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statVfs[path] = result;
}

std::vector<std::string> FakeSystemApiWrapper::MountTablesOpened() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mountTablesOpened;
}

int FakeSystemApiWrapper::OpenMountTables() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openMountTables;
}

void FakeSystemApiWrapper::SetUtmpRecords(std::vector<struct utmpx> records)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_utmp = std::move(records);
    m_utmpPosition = 0;
}

FILE* FakeSystemApiWrapper::SetMntEnt(const char* file, const char* mode) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mountTablesOpened.push_back(file != nullptr ? file : "");
    if (!m_mountTable)
    {
        errno = ENOENT;
        return nullptr;
    }
    FILE* stream = ::setmntent(m_mountTable->c_str(), mode);
    if (stream != nullptr)
        ++m_openMountTables;
    return stream;
}

struct mntent* FakeSystemApiWrapper::GetMntEntR(FILE* stream, struct mntent* entry, char* buffer,
                                                int length) const
{
    return ::getmntent_r(stream, entry, buffer, length);
}

int FakeSystemApiWrapper::EndMntEnt(FILE* stream) const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_openMountTables;
    }
    return ::endmntent(stream);
}

int FakeSystemApiWrapper::StatVfs(const char* path, struct statvfs* result) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_statVfs.find(path);
    if (found == m_statVfs.end())
    {
        errno = ENOENT;
        return -1;
    }
    *result = found->second;
    return 0;
}

int FakeSystemApiWrapper::Socket(int, int, int) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socketFails)
    {
        errno = EMFILE;
        return -1;
    }
    const int descriptor = m_nextDescriptor++;
    m_openSockets.push_back(descriptor);
    return descriptor;
}

int FakeSystemApiWrapper::Close(int descriptor) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = std::find(m_openSockets.begin(), m_openSockets.end(), descriptor);
    if (found == m_openSockets.end())
    {
        errno = EBADF;
        return -1;
    }
    m_openSockets.erase(found);
    return 0;
}

int FakeSystemApiWrapper::Ioctl(int descriptor, unsigned long request, void* argument) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_openSockets.begin(), m_openSockets.end(), descriptor) == m_openSockets.end())
    {
        errno = EBADF;
        return -1;
    }
    auto* interfaceRequest = static_cast<struct ifreq*>(argument);
    // The kernel reads at most IFNAMSIZ bytes of the name.
    const std::string name(interfaceRequest->ifr_name, strnlen(interfaceRequest->ifr_name, IFNAMSIZ));
    m_ioctlNames.push_back(name);
    if (request == SIOCGIFFLAGS)
    {
        const auto found = m_flags.find(name);
        if (found == m_flags.end())
        {
            errno = ENODEV;
            return -1;
        }
        interfaceRequest->ifr_flags = static_cast<short>(found->second);
        return 0;
    }
    if (request == SIOCGIFHWADDR)
    {
        const auto found = m_hardwareAddresses.find(name);
        if (found == m_hardwareAddresses.end())
        {
            errno = ENODEV;
            return -1;
        }
        std::memset(&interfaceRequest->ifr_hwaddr, 0, sizeof(interfaceRequest->ifr_hwaddr));
        std::memcpy(interfaceRequest->ifr_hwaddr.sa_data, found->second.data(),
                    std::min(found->second.size(), sizeof(interfaceRequest->ifr_hwaddr.sa_data)));
        return 0;
    }
    errno = EINVAL;
    return -1;
}

struct ifaddrs* FakeSystemApiWrapper::GetIfAddrs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_getIfAddrsFails)
    {
        errno = ENOMEM;
        return nullptr;
    }
    struct ifaddrs* head = nullptr;
    struct ifaddrs** tail = &head;
    for (const auto& entry : m_entries)
    {
        auto* owned = new OwnedEntry;
        std::memset(&owned->entry, 0, sizeof(owned->entry));
        std::memset(owned->name, 0, sizeof(owned->name));
        std::memcpy(owned->name, entry.name.data(), std::min(entry.name.size(), sizeof(owned->name) - 1));
        owned->entry.ifa_name = owned->name;
        if (entry.hasAddress)
        {
            FillAddress(entry.address, owned->address);
            owned->entry.ifa_addr = reinterpret_cast<struct sockaddr*>(&owned->address);
            if (!entry.netmask.empty() && FillAddress(entry.netmask, owned->netmask))
                owned->entry.ifa_netmask = reinterpret_cast<struct sockaddr*>(&owned->netmask);
            if (!entry.broadcast.empty() && FillAddress(entry.broadcast, owned->broadcast))
                owned->entry.ifa_broadaddr = reinterpret_cast<struct sockaddr*>(&owned->broadcast);
        }
        else if (entry.family != 0)
        {
            std::memset(&owned->address, 0, sizeof(owned->address));
            owned->address.ss_family = static_cast<sa_family_t>(entry.family);
            owned->entry.ifa_addr = reinterpret_cast<struct sockaddr*>(&owned->address);
        }
        *tail = &owned->entry;
        tail = &owned->entry.ifa_next;
    }
    ++m_openLists;
    return head;
}

void FakeSystemApiWrapper::FreeIfAddrs(struct ifaddrs* list) const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_openLists;
    }
    while (list != nullptr)
    {
        struct ifaddrs* next = list->ifa_next;
        // The entry is the first member of its owner.
        delete reinterpret_cast<OwnedEntry*>(list);
        list = next;
    }
}

void FakeSystemApiWrapper::SetUtxEnt() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_utmpPosition = 0;
}

struct utmpx* FakeSystemApiWrapper::GetUtxEnt() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_utmpPosition >= m_utmp.size())
        return nullptr;
    m_utmpCurrent = m_utmp[m_utmpPosition++];
    return &m_utmpCurrent;
}

void FakeSystemApiWrapper::EndUtxEnt() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_utmpPosition = 0;
}
} // namespace Test
