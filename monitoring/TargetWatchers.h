#pragma once

// The port, web-site and certificate watchers: short-lived threads that the
// data collection pass starts when their targets are configured and their gap
// since the last run has passed. Each run probes every target once, in order,
// and then replaces its result map as a whole; the web-site watcher also keeps
// a response-time history per site across runs.
//
// Readers (the alerts, the command threads) take copies through the getters.

#include "config/ConfigurationValues.h"
#include "config/MonitoringEntries.h"
#include "monitoring/probes/NetworkProbes.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using PortStatusMap = std::map<MonitoredPortEntry, bool, MonitoredPortEntryOrder>;
using WebSiteStatusMap = std::map<WebSiteEntry, url_check_result, WebSiteEntryOrder>;
using UrlResponseHistory = std::map<std::string, std::list<std::int64_t>>;
using CertificateStatusMap = std::map<CertificateEntry, ssl_check_result, CertificateEntryOrder>;

constexpr std::size_t UrlResponseHistorySize = 50;
constexpr double PortWatcherGapSeconds = 15;
constexpr double WebSiteWatcherGapSeconds = 15;
constexpr double CertificateWatcherGapSeconds = 150;

// Run state of each watcher: the pass sets the flag just before it starts the
// thread, the thread clears it and records its finish time (wall-clock seconds).
extern std::atomic<bool> g_portWatcherRunning;
extern std::atomic<bool> g_webSiteWatcherRunning;
extern std::atomic<bool> g_certificateWatcherRunning;
extern std::atomic<std::time_t> g_portWatcherFinishTime;
extern std::atomic<std::time_t> g_webSiteWatcherFinishTime;
extern std::atomic<std::time_t> g_certificateWatcherFinishTime;

// One run over the given targets, installing the new result map at the end.
// A stop request (StopTargetWatchers) ends a run between two targets without
// replacing the map.
void CheckMonitoredPorts(const std::vector<MonitoredPortEntry>& ports);
void CheckMonitoredWebSites(const std::vector<WebSiteEntry>& sites, const UrlCheckOptions& options = {});
void CheckMonitoredCertificates(const std::vector<CertificateEntry>& certificates, bool debug,
                                const SslCheckOptions& options = {});

// Thread start routines of the three watchers (argument ignored, null result):
// the run over the configured targets, then the flag and the finish time.
void* port_watcher_thread(void* argument);
void* website_watcher_thread(void* argument);
void* certificate_watcher_thread(void* argument);

// The history key of a site: "<name>_<url>_GET" (type 0) or "..._HEAD".
std::string UrlResponseHistoryKey(const WebSiteEntry& site);

// Copies of the results, each taken under its own lock.
PortStatusMap GetPortStatuses();
WebSiteStatusMap GetWebSiteStatuses();
UrlResponseHistory GetUrlResponseHistory();
std::list<std::int64_t> GetUrlResponseHistory(const std::string& key);
CertificateStatusMap GetCertificateStatuses();

// Serialises the certificate probes of the watcher with those of the
// certificate alert (each is a blocking TLS connection). The result map has a
// lock of its own, so readers never wait for a handshake.
std::mutex& CertificateProbeMutex();

// Starts a watcher when it is due: targets configured, no run in progress, and
// at least gapSeconds since its last finish (no gap before the first pass is
// done; a finish time ahead of the clock, after the clock was set back, counts
// as due). The flag is set before start runs and cleared again when start
// fails, so a thread that could not be made does not stop the watcher for
// good. True when start was called and succeeded.
bool StartWatcherWhenDue(std::atomic<bool>& running, const std::atomic<std::time_t>& finishTime,
                         bool configured, bool firstPassDone, double gapSeconds, std::time_t now,
                         const std::function<bool()>& start);

// Asks running watchers to stop after their current target (shutdown);
// ResumeTargetWatchers undoes it (tests).
void StopTargetWatchers();
void ResumeTargetWatchers();
// Empties the result maps and the history and resets the run state (tests).
void ClearTargetWatcherResults();
