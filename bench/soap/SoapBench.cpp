// The two messages of every publish cycle through the client proxy, on a
// transport that goes nowhere: sending RegisterLinuxComputer with a full
// computer record (counting pass and sending pass, as on the wire), and reading
// a RegisterOnline answer with 100 commands. Besides the time, each benchmark
// reports heap allocations and allocated bytes per operation.

#include "soapTessalineSoapProxy.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include OVIK_SOAP_NSMAP

extern "C"
{
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
}

namespace
{
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_bytes{0};

void Count(size_t bytes)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
}
} // namespace

// Every allocation of the process goes through these (operator new included),
// so the counts cover our code, the generated layer and the runtime alike.
extern "C" void* malloc(size_t size)
{
    Count(size);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    Count(count * size);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* old, size_t size)
{
    Count(size);
    return __libc_realloc(old, size);
}

namespace
{
// Sends into nothing and reads a canned answer; never opens a socket.
class NullTransport
{
  public:
    explicit NullTransport(struct soap* ctx)
    {
        ctx->user = this;
        ctx->fopen = [](struct soap*, const char*, const char*, int) -> SOAP_SOCKET { return 1 << 24; };
        ctx->fclose = [](struct soap* s)
        {
            s->socket = SOAP_INVALID_SOCKET;
            return static_cast<int>(SOAP_OK);
        };
        ctx->fclosesocket = [](struct soap*, SOAP_SOCKET) { return static_cast<int>(SOAP_OK); };
        ctx->fshutdownsocket = [](struct soap*, SOAP_SOCKET, int) { return static_cast<int>(SOAP_OK); };
        ctx->fsend = [](struct soap* s, const char*, size_t n)
        {
            static_cast<NullTransport*>(s->user)->sent += n;
            return static_cast<int>(SOAP_OK);
        };
        ctx->frecv = [](struct soap* s, char* buf, size_t n) -> size_t
        {
            NullTransport& self = *static_cast<NullTransport*>(s->user);
            const size_t count = std::min(n, self.answer.size() - self.position);
            std::memcpy(buf, self.answer.data() + self.position, count);
            self.position += count;
            return count;
        };
    }

    std::string answer;
    size_t position = 0;
    size_t sent = 0;
};

constexpr const char* kEndpoint = "https://server.example/Tessaline.asmx";

void ReportAllocations(benchmark::State& state, size_t allocations, size_t bytes)
{
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["alloc_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_SendRegisterLinuxComputer(benchmark::State& state)
{
    std::string identifier = "7f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b", name = "build-server-17.example.lan",
                group = "Linux servers", description = "Rack 4, unit 12 <primary> & backup",
                upTime = "17 days, 3:04", ip = "192.168.17.42", version = "10.15.2025011521",
                features = "Terminal,Scripts,Reporting,Backup", serialNumber = "20250115-0042",
                serial = "VMware-56 4d 2a 11 8f 3c 90 01", serverFeatures = "A,B,C",
                hash = "9b74c9897bac770ffc029102a200c5de", groupName = "Servers", siteName = "Main site",
                organizationName = "Example Ltd", systemIdentifier = "vm-4711", itemId = "item-42",
                user = "agent@example.com", password = "secret-password";
    time_t expiration = 1736899200, lastSeen = 1736985600;
    LONG64 agentGroup = 5000000000, groupId = 11, siteId = 12, organizationId = 13;
    int subType = 2;

    ns1__OrganizationStructure organization;
    organization.GroupName = &groupName;
    organization.GroupId = &groupId;
    organization.SiteName = &siteName;
    organization.SiteId = &siteId;
    organization.OrganizationName = &organizationName;
    organization.OrganizationId = &organizationId;
    ns1__VirtualizationItemEnrollmentDto enrollment;
    enrollment.Id = 99;
    enrollment.SystemIdentifier = &systemIdentifier;
    enrollment.ConnectorId = 3;
    enrollment.ItemId = &itemId;

    ns1__ComputerInformation computer;
    computer.Identifier = &identifier;
    computer.Name = &name;
    computer.Group = &group;
    computer.Description = &description;
    computer.UpTime = &upTime;
    computer.IsOnline = true;
    computer.ComputerType = 3;
    computer.IPAddress = &ip;
    computer.NotifyWhenOffline = true;
    computer.CPU = 37;
    computer.Memory = 61;
    computer.Users = 2;
    computer.WoWPort = 9;
    computer.NCritical = 1;
    computer.NElevated = 2;
    computer.NNormal = 3;
    computer.NLow = 4;
    computer.DiagnosticLoggingExpirationTime = &expiration;
    computer.ClientVersion = &version;
    computer.Features = &features;
    computer.GroupPolicySerialNumber = &serialNumber;
    computer.AgentGroupId = &agentGroup;
    computer.UpTimeSeconds = 1479840.25;
    computer.ComputerID = 4711;
    computer.SubType = &subType;
    computer.SerialNumber = &serial;
    computer.ServerFeatures = &serverFeatures;
    computer.SystemFieldsHash = &hash;
    computer.OrganizationStructure = &organization;
    computer.VirtualizationItemEnrollment = &enrollment;
    computer.LastSeen = &lastSeen;

    _ns1__RegisterLinuxComputer request;
    request.username = &user;
    request.password = &password;
    request.computer = &computer;

    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    NullTransport transport(&proxy);
    size_t allocations = 0, bytes = 0;
    for (auto _ : state)
    {
        const size_t a = g_allocations.load(), b = g_bytes.load();
        if (proxy.send_RegisterLinuxComputer(kEndpoint, nullptr, &request) != SOAP_OK)
            state.SkipWithError("send failed");
        proxy.destroy();
        allocations += g_allocations.load() - a;
        bytes += g_bytes.load() - b;
    }
    ReportAllocations(state, allocations, bytes);
    state.counters["message_bytes"] =
        benchmark::Counter(static_cast<double>(transport.sent), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SendRegisterLinuxComputer);

std::string RegisterOnlineAnswer(int commands)
{
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body><RegisterOnlineResponse xmlns=\"" +
        std::string(OVIK_SOAP_NAMESPACE) + "\"><RegisterOnlineResult>";
    static const char* const kCommands[] = {"GET_PROCESSES", "GET_SERVICES", "RESTART_SERVICE",
                                            "GET_HARDDRIVES"};
    for (int i = 0; i < commands; ++i)
        body += "<Request><ComputerIdentifier>7f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b</ComputerIdentifier>"
                "<MobileDeviceIdentifier xsi:nil=\"true\" /><Command>" +
                std::string(kCommands[i % 4]) + "</Command><Arguments>argument-" + std::to_string(i) +
                "</Arguments></Request>";
    body += "</RegisterOnlineResult></RegisterOnlineResponse></soap:Body></soap:Envelope>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_ReadRegisterOnline(benchmark::State& state)
{
    const int commands = static_cast<int>(state.range(0));
    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    NullTransport transport(&proxy);
    transport.answer = RegisterOnlineAnswer(commands);
    _ns1__RegisterOnlineResponse response;
    size_t allocations = 0, bytes = 0;
    for (auto _ : state)
    {
        transport.position = 0;
        const size_t a = g_allocations.load(), b = g_bytes.load();
        if (proxy.recv_RegisterOnline(&response) != SOAP_OK || response.RegisterOnlineResult == nullptr ||
            static_cast<int>(response.RegisterOnlineResult->Request.size()) != commands)
            state.SkipWithError("answer not read");
        proxy.destroy();
        allocations += g_allocations.load() - a;
        bytes += g_bytes.load() - b;
    }
    ReportAllocations(state, allocations, bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transport.answer.size()));
}
BENCHMARK(BM_ReadRegisterOnline)->Arg(100);
} // namespace
