#pragma once

#include "util/IFileDownloader.h"

#include <string>

namespace Util
{
// The first existing CA bundle file of the usual distribution paths, or empty.
// Looked up once per process.
const std::string& FindCaBundleFile();
// The first existing CA folder of the usual distribution paths, or empty.
// Looked up once per process.
const std::string& FindCaDirectory();

class FileDownloader : public IFileDownloader
{
  public:
    // Trusts the system's certificate store.
    FileDownloader();
    // Trusts exactly the given bundle file and folder (either may be empty), for
    // a private CA such as a test's.
    FileDownloader(std::string caBundleFile, std::string caDirectory);

    void Download(const std::string& url, const std::filesystem::path& destination,
                  std::optional<long> timeoutSeconds = std::nullopt,
                  const std::optional<std::string>& proxyHost = std::nullopt,
                  std::optional<std::uint16_t> proxyPort = std::nullopt,
                  const std::optional<std::string>& proxyUser = std::nullopt,
                  const std::optional<std::string>& proxyPassword = std::nullopt,
                  DownloadProtocols protocols = DownloadProtocols::HttpOrHttps,
                  const DownloadLimits& limits = {}) const override;

    std::uint64_t
    GetContentLength(const std::string& url, const std::optional<std::string>& proxyHost = std::nullopt,
                     std::optional<std::uint16_t> proxyPort = std::nullopt,
                     const std::optional<std::string>& proxyUser = std::nullopt,
                     const std::optional<std::string>& proxyPassword = std::nullopt) const override;

  private:
    std::string m_caBundleFile;
    std::string m_caDirectory;
    // Set for an explicit trust store: libcurl's built-in default folder must
    // then not widen it.
    bool m_exclusiveTrust = false;
};
} // namespace Util
