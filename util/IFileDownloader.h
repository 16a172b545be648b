#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Util
{
// Which schemes a transfer may use, for the first request and for every
// redirect. Callers that will run what they fetch ask for HttpsOnly.
enum class DownloadProtocols
{
    HttpOrHttps,
    HttpsOnly,
};

// Bounds of one download beside its time limit.
struct DownloadLimits
{
    // The most bytes the body may have; 0 for no bound.
    std::uint64_t maxBytes = 0;
    // Asked at least once a second during the transfer; true ends it as failed,
    // so a stopping agent never waits for a slow server.
    std::function<bool()> stopRequested;
};

// Fetches files over HTTP or HTTPS and asks servers for file sizes. Server
// certificates and host names are always verified.
//
// Both operations throw std::logic_error on failure; callers catch it (catching
// std::exception is enough).
class IFileDownloader
{
  public:
    virtual ~IFileDownloader() = default;

    // Writes the body of the answer to destination. The body goes to a private
    // temporary file beside destination that replaces it only when the whole
    // transfer succeeded, so a failure leaves an existing destination as it was.
    // An HTTP status of 400 or more is a failure. timeoutSeconds is the limit of
    // the whole transfer (1800 when absent, none when 0). The proxy is used only
    // when both host and port are given. A body beyond limits.maxBytes and a
    // stop request are failures.
    virtual void Download(const std::string& url, const std::filesystem::path& destination,
                          std::optional<long> timeoutSeconds = std::nullopt,
                          const std::optional<std::string>& proxyHost = std::nullopt,
                          std::optional<std::uint16_t> proxyPort = std::nullopt,
                          const std::optional<std::string>& proxyUser = std::nullopt,
                          const std::optional<std::string>& proxyPassword = std::nullopt,
                          DownloadProtocols protocols = DownloadProtocols::HttpOrHttps,
                          const DownloadLimits& limits = {}) const = 0;

    // The Content-Length of the final answer to a HEAD request (redirects are
    // followed), within 10 seconds.
    virtual std::uint64_t
    GetContentLength(const std::string& url, const std::optional<std::string>& proxyHost = std::nullopt,
                     std::optional<std::uint16_t> proxyPort = std::nullopt,
                     const std::optional<std::string>& proxyUser = std::nullopt,
                     const std::optional<std::string>& proxyPassword = std::nullopt) const = 0;
};
} // namespace Util
