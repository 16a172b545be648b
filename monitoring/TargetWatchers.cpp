#include "monitoring/TargetWatchers.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "util/LogText.h"
#include "util/StringUtils.h"

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

std::atomic<bool> g_portWatcherRunning{false};
std::atomic<bool> g_webSiteWatcherRunning{false};
std::atomic<bool> g_certificateWatcherRunning{false};
std::atomic<std::time_t> g_portWatcherFinishTime{0};
std::atomic<std::time_t> g_webSiteWatcherFinishTime{0};
std::atomic<std::time_t> g_certificateWatcherFinishTime{0};

namespace
{
// The published results. Never destroyed: a detached watcher may still finish
// while the process exits.
struct Results
{
    std::mutex portMutex;
    PortStatusMap ports;
    std::mutex webSiteMutex;
    WebSiteStatusMap webSites;
    std::mutex historyMutex;
    UrlResponseHistory history;
    std::mutex certificateMutex;
    CertificateStatusMap certificates;
    std::mutex probeMutex;
    std::atomic<bool> stopping{false};
};

Results& Shared()
{
    static auto* results = new Results;
    return *results;
}

bool Stopping()
{
    return Shared().stopping.load();
}

std::string LogText(const std::string& text)
{
    return Util::LogSafeText(text);
}

void Finish(std::atomic<bool>& running, std::atomic<std::time_t>& finishTime)
{
    finishTime = std::time(nullptr);
    running = false;
}

// A watcher thread must end with its flag cleared, whatever happened inside.
template <typename Run>
void RunWatcher(const char* name, std::atomic<bool>& running, std::atomic<std::time_t>& finishTime, Run run)
{
    try
    {
        run();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << name << " failed: " << error.what();
    }
    Finish(running, finishTime);
}
} // namespace

std::string UrlResponseHistoryKey(const WebSiteEntry& site)
{
    return site.Name + "_" + site.Url + "_" + (site.Type == 0 ? "GET" : "HEAD");
}

void CheckMonitoredPorts(const std::vector<MonitoredPortEntry>& ports)
{
    PortStatusMap statuses;
    if (!ports.empty())
        OVIK_LOG(debug) << "port_watcher_thread";
    for (const MonitoredPortEntry& port : ports)
    {
        if (Stopping())
            return;
        const bool udp = port.Type == 1;
        const int code = udp ? check_udp_port(port.Number) : check_tcp_port(port.Address, port.Number);
        const int error = errno;
        statuses[port] = code == 0;
        if (code != 0)
            OVIK_LOG(debug) << port_check_error_name(code) << " (" << code << ", " << error << ", "
                            << std::generic_category().message(error) << ") while checking "
                            << (udp ? "UDP" : "TCP") << " port "
                            << (port.Address.empty() ? std::string("local") : LogText(port.Address)) << ":"
                            << port.Number;
    }
    // A run cut short by the shutdown publishes nothing rather than half.
    if (Stopping())
        return;
    std::lock_guard<std::mutex> lock(Shared().portMutex);
    Shared().ports.swap(statuses);
}

void CheckMonitoredWebSites(const std::vector<WebSiteEntry>& sites, const UrlCheckOptions& givenOptions)
{
    UrlCheckOptions options = givenOptions;
    if (!options.stopRequested)
        options.stopRequested = Stopping;
    WebSiteStatusMap statuses;
    OVIK_LOG(debug) << "Found " << sites.size() << " monitored sites";
    for (const WebSiteEntry& site : sites)
    {
        if (Stopping())
            return;
        url_check_result result = check_url(site.Url, site.Type == 0 ? 0 : 1, options);
        // The entry's own URL, also when the probe could not set up a transfer.
        result.url = site.Url;
        {
            std::lock_guard<std::mutex> lock(Shared().historyMutex);
            std::list<std::int64_t>& history = Shared().history[UrlResponseHistoryKey(site)];
            history.push_back(static_cast<std::int64_t>(result.elapsed_ms));
            if (history.size() > UrlResponseHistorySize)
                history.pop_front();
        }
        OVIK_LOG(debug) << "Website name: " << LogText(site.Name) << ", url " << LogText(site.Url)
                        << ", status " << LogText(result.status_text) << ", time " << result.elapsed_ms
                        << " ms";
        statuses[site] = std::move(result);
    }
    // A run cut short by the shutdown publishes nothing rather than half.
    if (Stopping())
        return;
    std::lock_guard<std::mutex> lock(Shared().webSiteMutex);
    Shared().webSites.swap(statuses);
}

void CheckMonitoredCertificates(const std::vector<CertificateEntry>& certificates, bool debug,
                                const SslCheckOptions& givenOptions)
{
    SslCheckOptions options = givenOptions;
    if (!options.stopRequested)
        options.stopRequested = Stopping;
    CertificateStatusMap statuses;
    OVIK_LOG(debug) << "Found " << certificates.size() << " monitored certificates";
    for (const CertificateEntry& certificate : certificates)
    {
        if (Stopping())
            return;
        ssl_check_result result;
        {
            std::lock_guard<std::mutex> lock(Shared().probeMutex);
            result = check_ssl_certificate(certificate.Server, std::to_string(certificate.Port), options);
        }
        if (debug)
        {
            const std::string server = LogText(certificate.Server);
            if (result.error)
                OVIK_LOG(debug) << "Check SSL certificate: url: " << server
                                << ", error: " << LogText(*result.error);
            else if (result.identity_error)
                OVIK_LOG(debug) << "Check SSL certificate: url: " << server
                                << ", days until expire: " << result.days_left
                                << ", warrning: " << LogText(*result.identity_error);
            else if (result.status)
                OVIK_LOG(debug) << "Check SSL certificate: url: " << server
                                << ", days until expire: " << result.days_left
                                << ", status: " << LogText(*result.status);
        }
        result.host = certificate.Server;
        statuses[certificate] = std::move(result);
    }
    // A run cut short by the shutdown publishes nothing rather than half.
    if (Stopping())
        return;
    std::lock_guard<std::mutex> lock(Shared().certificateMutex);
    Shared().certificates.swap(statuses);
}

void* port_watcher_thread(void*)
{
    RunWatcher("Port watcher", g_portWatcherRunning, g_portWatcherFinishTime,
               [] { CheckMonitoredPorts(Configuration::Instance().GetMonitoredPorts()); });
    return nullptr;
}

void* website_watcher_thread(void*)
{
    RunWatcher("Web-site watcher", g_webSiteWatcherRunning, g_webSiteWatcherFinishTime,
               [] { CheckMonitoredWebSites(Configuration::Instance().GetWebSites()); });
    return nullptr;
}

void* certificate_watcher_thread(void*)
{
    RunWatcher("Certificate watcher", g_certificateWatcherRunning, g_certificateWatcherFinishTime,
               []
               {
                   const Configuration& config = Configuration::Instance();
                   CheckMonitoredCertificates(config.GetCertificates(), config.GetDebug());
               });
    return nullptr;
}

PortStatusMap GetPortStatuses()
{
    std::lock_guard<std::mutex> lock(Shared().portMutex);
    return Shared().ports;
}

WebSiteStatusMap GetWebSiteStatuses()
{
    std::lock_guard<std::mutex> lock(Shared().webSiteMutex);
    return Shared().webSites;
}

UrlResponseHistory GetUrlResponseHistory()
{
    std::lock_guard<std::mutex> lock(Shared().historyMutex);
    return Shared().history;
}

std::list<std::int64_t> GetUrlResponseHistory(const std::string& key)
{
    std::lock_guard<std::mutex> lock(Shared().historyMutex);
    const auto found = Shared().history.find(key);
    return found == Shared().history.end() ? std::list<std::int64_t>{} : found->second;
}

CertificateStatusMap GetCertificateStatuses()
{
    std::lock_guard<std::mutex> lock(Shared().certificateMutex);
    return Shared().certificates;
}

std::mutex& CertificateProbeMutex()
{
    return Shared().probeMutex;
}

bool StartWatcherWhenDue(std::atomic<bool>& running, const std::atomic<std::time_t>& finishTime,
                         bool configured, bool firstPassDone, double gapSeconds, std::time_t now,
                         const std::function<bool()>& start)
{
    if (!configured || running)
        return false;
    bool idle = false;
    if (!running.compare_exchange_strong(idle, true))
        return false;
    const double since = std::difftime(now, finishTime.load());
    if (firstPassDone && since >= 0 && since < gapSeconds)
    {
        running = false;
        return false;
    }
    if (!start())
    {
        running = false;
        return false;
    }
    return true;
}

void StopTargetWatchers()
{
    Shared().stopping = true;
}

void ResumeTargetWatchers()
{
    Shared().stopping = false;
}

void ClearTargetWatcherResults()
{
    Results& shared = Shared();
    {
        std::lock_guard<std::mutex> lock(shared.portMutex);
        shared.ports.clear();
    }
    {
        std::lock_guard<std::mutex> lock(shared.webSiteMutex);
        shared.webSites.clear();
    }
    {
        std::lock_guard<std::mutex> lock(shared.historyMutex);
        shared.history.clear();
    }
    {
        std::lock_guard<std::mutex> lock(shared.certificateMutex);
        shared.certificates.clear();
    }
    for (auto* running : {&g_portWatcherRunning, &g_webSiteWatcherRunning, &g_certificateWatcherRunning})
        *running = false;
    for (auto* finish :
         {&g_portWatcherFinishTime, &g_webSiteWatcherFinishTime, &g_certificateWatcherFinishTime})
        *finish = 0;
}
