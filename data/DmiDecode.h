#pragma once

#include "data/DmiTypes.h"
#include "data/IDmiDecode.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
class IPackageManager;
class IProcessFactory;
class IUtilFactory;
} // namespace Util

namespace Data
{
// Reads the SMBIOS tables through dmidecode, which it finds on first use and
// installs through the package manager when the machine lacks it. Each public
// call runs the tool once; nothing is cached but the tool's path.
//
// An install holds the host's package manager while it runs, and one that
// cannot finish (no mirror in reach) fails again at once: it is tried once
// an hour at most, whatever the number of calls, decoders and starts of the
// agent in between. The time of the last try is kept in a file (written
// before the try, so that a try a stop or crash cut short counts too) and
// removed once the tool is installed. An install a stop ended is finished at
// the agent's next run (FinishCutShortInstall).
class DmiDecode : public IDmiDecode
{
  public:
    static constexpr const char* DefaultInstallRecord = "/var/ovik/dmidecode-install";
    static constexpr std::chrono::hours InstallRetryAfter{1};

    explicit DmiDecode(const Util::IUtilFactory& utilFactory,
                       std::filesystem::path installRecord = DefaultInstallRecord);
    ~DmiDecode() override;

    // The first record of the type: lower-case label to value.
    std::optional<std::map<std::string, std::string>> GetDmiBlock(DmiType type) override;
    // The handles of every record of the type, in output order.
    std::vector<std::string> GetDmiHandles(DmiType type) override;
    std::optional<std::map<std::string, std::string>> GetDmiBlockByHandle(const std::string& handle) override;
    // "3.2.0" from the banner line "SMBIOS 3.2.0 present."
    std::optional<std::string> GetSmbiosVersion() override;

  private:
    // The first record of a dmidecode output; empty when it has no entry line.
    static std::optional<std::map<std::string, std::string>> ParseDmiBlock(const std::string& output);
    bool FindDmiDecode();
    bool EnsureDmiDecode();
    // A try whose record is still there was cut short, by a stop or a crash,
    // or failed: the package manager finishes what it may have left half
    // done, which the administrator's next install would trip over, once in
    // the agent's run before the tool is looked for. True when the record
    // was there and nothing is left undone.
    bool FinishCutShortInstall();
    // Whether an install may be tried now; the caller holds m_installMutex.
    bool InstallDue();
    void NoteInstallTry();
    void ForgetInstallTry();
    // The tool's output for these arguments, or empty when it did not run,
    // failed or printed nothing.
    std::optional<std::string> Run(const std::vector<std::string>& arguments);

    std::unique_ptr<Util::IPackageManager> m_packageManager;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    // Set once, on the first successful search; never cleared.
    std::string m_toolPath;
    std::mutex m_toolPathMutex;
    // One install at a time; a caller that comes meanwhile finds its record.
    std::mutex m_installMutex;
    const std::filesystem::path m_installRecord;
    // The last try's time, once known (read from the record, or made here):
    // a record that cannot be written still holds for this decoder.
    std::optional<std::chrono::system_clock::time_point> m_installTried;
};
} // namespace Data
