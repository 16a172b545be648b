#include "util/FileDownloader.h"

#include "common/LogManager.h"
#include "util/AtomicFile.h"
#include "util/CurlLibrary.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stdlib.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace Util
{
namespace
{
constexpr long DefaultTimeoutSeconds = 1800;
constexpr long ContentLengthTimeoutSeconds = 10;
// Debian 12's libcurl follows redirects without limit, so a redirect loop would
// run until the time limit; later versions stop at 30 too.
constexpr long MaxRedirects = 30;

// Only valid once CreateHandle succeeded: every easy handle exists only then.
const CurlLibrary& CurlApi()
{
    return *Curl();
}

struct EasyDeleter
{
    void operator()(CURL* handle) const { CurlApi().easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct TransferSettings
{
    std::string url;
    long timeoutSeconds = DefaultTimeoutSeconds;
    std::optional<std::string> proxyHost;
    std::optional<std::uint16_t> proxyPort;
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    DownloadProtocols protocols = DownloadProtocols::HttpOrHttps;
};

[[noreturn]] void Fail(const std::string& message)
{
    throw std::logic_error(message);
}

[[noreturn]] void FailTransfer(CURLcode code, const char* detail)
{
    const std::string text = CurlApi().easy_strerror(code);
    OVIK_LOG(warning) << "Failed to download content: " << text
                      << (detail != nullptr && detail[0] != '\0' ? std::string(" (") + detail + ")" : "");
    Fail("Failed to download content: " + text);
}

EasyHandle CreateHandle()
{
    const CurlLibrary* curl = Curl();
    if (curl == nullptr)
    {
        // The loader has logged why libcurl is unusable.
        OVIK_LOG(warning) << "Failed to initialize CURL";
        Fail("Failed to initialize CURL");
    }
    // curl_global_init is not safe to race with other threads' first handles.
    static std::once_flag initialised;
    std::call_once(initialised, [curl] { curl->global_init(CURL_GLOBAL_DEFAULT); });
    EasyHandle handle(curl->easy_init());
    if (!handle)
    {
        OVIK_LOG(warning) << "Failed to initialize CURL";
        Fail("Failed to initialize CURL");
    }
    return handle;
}

std::string FirstExisting(const std::vector<std::string>& candidates, bool directory)
{
    for (const auto& candidate : candidates)
    {
        std::error_code error;
        const auto status = std::filesystem::status(candidate, error);
        if (!error && (directory ? std::filesystem::is_directory(status) : std::filesystem::exists(status)))
            return candidate;
    }
    return {};
}

// Tracks the Content-Length of the latest answer. A new status line starts a new
// answer, so a redirect's own length never stands for the final file's.
size_t ContentLengthHeader(char* buffer, size_t size, size_t count, void* userData)
{
    const size_t length = size * count;
    try
    {
        auto& result = *static_cast<std::int64_t*>(userData);
        const std::string line(buffer, length);
        static const std::string name = "content-length:";
        if (StartsWith(line, "HTTP/"))
            result = -1;
        else if (line.size() >= name.size() && ToLower(line.substr(0, name.size())) == name)
        {
            const auto value = ParseUInt64(Trim(line.substr(name.size())));
            if (value && *value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                result = static_cast<std::int64_t>(*value);
        }
        return length;
    }
    catch (...)
    {
        // Nothing may unwind through libcurl; a short count aborts the transfer.
        return 0;
    }
}

class OptionSetter
{
  public:
    explicit OptionSetter(CURL* handle) : m_handle(handle) {}

    template <typename Value> OptionSetter& Set(CURLoption option, Value value)
    {
        // The value goes through "...": libcurl reads a long, a pointer or a
        // curl_off_t, so an int or a narrower type would be read as garbage.
        static_assert(std::is_pointer_v<Value> || std::is_same_v<Value, long> ||
                          std::is_same_v<Value, curl_off_t>,
                      "libcurl options take a long, a pointer or a curl_off_t");
        // A security option that libcurl refuses must not leave a weaker transfer.
        const CURLcode code = CurlApi().easy_setopt(m_handle, option, value);
        if (code != CURLE_OK)
            FailTransfer(code, "option refused");
        return *this;
    }

  private:
    CURL* m_handle;
};

void SetCommonOptions(CURL* handle, const TransferSettings& settings, const std::string& caBundleFile,
                      const std::string& caDirectory, bool exclusiveTrust, char* errorBuffer)
{
    OptionSetter options(handle);
    options.Set(CURLOPT_ERRORBUFFER, errorBuffer)
        .Set(CURLOPT_NOSIGNAL, 1L)
        .Set(CURLOPT_URL, settings.url.c_str());
    const CURLcode protocols =
        SetAllowedProtocols(CurlApi(), handle, settings.protocols == DownloadProtocols::HttpsOnly);
    if (protocols != CURLE_OK)
        FailTransfer(protocols, "option refused");
    options.Set(CURLOPT_FOLLOWLOCATION, 1L)
        .Set(CURLOPT_MAXREDIRS, MaxRedirects)
        .Set(CURLOPT_FAILONERROR, 1L)
        .Set(CURLOPT_SSL_VERIFYHOST, 2L)
        .Set(CURLOPT_SSL_VERIFYPEER, 1L);
    if (!caBundleFile.empty())
        options.Set(CURLOPT_CAINFO, caBundleFile.c_str());
    else if (exclusiveTrust)
        options.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (!caDirectory.empty())
        options.Set(CURLOPT_CAPATH, caDirectory.c_str());
    else if (exclusiveTrust)
        options.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    options.Set(CURLOPT_TIMEOUT, settings.timeoutSeconds);
    if (settings.proxyHost && settings.proxyPort)
    {
        const std::string proxy = *settings.proxyHost + ":" + std::to_string(*settings.proxyPort);
        options.Set(CURLOPT_PROXY, proxy.c_str());
    }
    if (settings.proxyUser && !settings.proxyUser->empty())
        options.Set(CURLOPT_PROXYUSERNAME, settings.proxyUser->c_str());
    if (settings.proxyPassword && !settings.proxyPassword->empty())
        options.Set(CURLOPT_PROXYPASSWORD, settings.proxyPassword->c_str());
}

// What the callbacks of one download share.
struct PendingDownload
{
    AtomicFile& file;
    const DownloadLimits& limits;
    std::uint64_t written = 0;
    bool tooLarge = false;
    bool stopped = false;
};

// libcurl's write callback: a short count aborts the transfer.
size_t WriteToFile(char* data, size_t size, size_t count, void* userData)
{
    auto& pending = *static_cast<PendingDownload*>(userData);
    const size_t length = size * count;
    // Counted while written: a server that sends no length, or lies about it,
    // is stopped here.
    if (pending.limits.maxBytes != 0 && length > pending.limits.maxBytes - pending.written)
    {
        pending.tooLarge = true;
        return 0;
    }
    if (!pending.file.Write(data, length))
        return 0;
    pending.written += length;
    return length;
}

// libcurl's progress callback, called at least once a second even while no
// data arrives: non-zero aborts the transfer.
int CheckStop(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& pending = *static_cast<PendingDownload*>(userData);
    try
    {
        if (pending.limits.stopRequested && pending.limits.stopRequested())
            pending.stopped = true;
    }
    catch (...)
    {
        // Nothing may unwind through libcurl.
        pending.stopped = true;
    }
    return pending.stopped ? 1 : 0;
}
} // namespace

const std::string& FindCaBundleFile()
{
    static const std::string found = FirstExisting(
        {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem",
         "/etc/pki/tls/cacert.pem", "/etc/ssl/ca-bundle.pem",
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/usr/share/ssl/certs/ca-bundle.crt",
         "/usr/local/share/certs/ca-root-nss.crt", "/etc/mail/certs/cacert.pem"},
        false);
    return found;
}

const std::string& FindCaDirectory()
{
    static const std::string found = FirstExisting({"/etc/ssl/certs", "/etc/pki/tls/certs"}, true);
    return found;
}

FileDownloader::FileDownloader() : m_caBundleFile(FindCaBundleFile()), m_caDirectory(FindCaDirectory()) {}

FileDownloader::FileDownloader(std::string caBundleFile, std::string caDirectory)
    : m_caBundleFile(std::move(caBundleFile)), m_caDirectory(std::move(caDirectory)), m_exclusiveTrust(true)
{
}

void FileDownloader::Download(const std::string& url, const std::filesystem::path& destination,
                              std::optional<long> timeoutSeconds, const std::optional<std::string>& proxyHost,
                              std::optional<std::uint16_t> proxyPort,
                              const std::optional<std::string>& proxyUser,
                              const std::optional<std::string>& proxyPassword, DownloadProtocols protocols,
                              const DownloadLimits& limits) const
{
    EasyHandle handle = CreateHandle();

    // Mode 0600: the file is the caller's to hand on, and until then nobody's else.
    AtomicFile pending(destination, 0600);
    if (!pending.IsOpen())
    {
        OVIK_LOG(warning) << "Failed to open file for writing: " << destination.string() << ": "
                          << std::strerror(pending.Error());
        Fail("Failed to open file for writing");
    }

    char errorBuffer[CURL_ERROR_SIZE] = {};
    const TransferSettings settings{url,       timeoutSeconds.value_or(DefaultTimeoutSeconds),
                                    proxyHost, proxyPort,
                                    proxyUser, proxyPassword,
                                    protocols};
    SetCommonOptions(handle.get(), settings, m_caBundleFile, m_caDirectory, m_exclusiveTrust, errorBuffer);
    PendingDownload transfer{pending, limits};
    OptionSetter(handle.get())
        .Set(CURLOPT_WRITEFUNCTION, &WriteToFile)
        .Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (limits.maxBytes != 0)
    {
        // Refuses an announced length at once; the write callback counts the rest.
        const auto announced = static_cast<curl_off_t>(
            std::min<std::uint64_t>(limits.maxBytes, std::numeric_limits<curl_off_t>::max()));
        OptionSetter(handle.get()).Set(CURLOPT_MAXFILESIZE_LARGE, announced);
    }
    if (limits.stopRequested)
        OptionSetter(handle.get())
            .Set(CURLOPT_XFERINFOFUNCTION, &CheckStop)
            .Set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer))
            .Set(CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = CurlApi().easy_perform(handle.get());
    if (transfer.stopped)
    {
        OVIK_LOG(warning) << "Download stopped after " << transfer.written << " bytes: the agent is stopping";
        Fail("Download stopped: the agent is stopping");
    }
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    {
        OVIK_LOG(warning) << "Download refused after " << transfer.written << " bytes: larger than "
                          << limits.maxBytes << " bytes";
        Fail("Failed to download content: larger than " + std::to_string(limits.maxBytes) + " bytes");
    }
    if (code != CURLE_OK)
        FailTransfer(code, errorBuffer);
    if (!pending.Commit())
    {
        OVIK_LOG(warning) << "Failed to download content: " << pending.ErrorText();
        Fail(std::string("Failed to download content: ") + CurlApi().easy_strerror(CURLE_WRITE_ERROR));
    }
}

std::uint64_t FileDownloader::GetContentLength(const std::string& url,
                                               const std::optional<std::string>& proxyHost,
                                               std::optional<std::uint16_t> proxyPort,
                                               const std::optional<std::string>& proxyUser,
                                               const std::optional<std::string>& proxyPassword) const
{
    EasyHandle handle = CreateHandle();

    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::int64_t length = -1;
    const TransferSettings settings{
        url,           ContentLengthTimeoutSeconds,   proxyHost, proxyPort, proxyUser,
        proxyPassword, DownloadProtocols::HttpOrHttps};
    SetCommonOptions(handle.get(), settings, m_caBundleFile, m_caDirectory, m_exclusiveTrust, errorBuffer);
    OptionSetter(handle.get())
        .Set(CURLOPT_NOBODY, 1L)
        .Set(CURLOPT_HEADERFUNCTION, &ContentLengthHeader)
        .Set(CURLOPT_HEADERDATA, &length);

    const CURLcode code = CurlApi().easy_perform(handle.get());
    if (code != CURLE_OK)
        FailTransfer(code, errorBuffer);
    if (length < 0)
    {
        OVIK_LOG(warning) << "Failed to acquire content length: the answer has no Content-Length";
        Fail(std::string("Failed to acquire content length: ") + CurlApi().easy_strerror(CURLE_OK));
    }
    return static_cast<std::uint64_t>(length);
}
} // namespace Util
