#pragma once

#include "util/IFileDownloader.h"
#include "util/IFileSystem.h"
#include "util/IPackageManager.h"
#include "util/IProcessFactory.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A stand-in for the platform services, so that code which runs tools, reads
// files or arms timers can be tested against canned command output and an
// in-memory file system:
//
//   auto system = std::make_shared<::Test::FakeSystem>();   // "::": inside TEST, Test is gtest's
//   system->AnswerShell("ps -e", ::Test::ReadFixture("data/ps.txt"));
//   ::Test::FakeUtilFactory factory(system);
//   Data::Processes processes(factory);   // runs "ps -e" against the fake
//   EXPECT_THAT(system->Commands(), ElementsAre("ps -e"));
namespace Test
{
// The content of tests/fixtures/<relativePath> (empty when missing).
std::string ReadFixture(const std::string& relativePath);

struct ProcessRun
{
    int exitCode = 0;
    std::string output;
};

// One process run (or detached start) asked of the fake, as its caller made it.
struct ProcessCall
{
    std::string command; // the key the run is answered by (see FakeSystem)
    std::string workingDirectory;
    Util::ProcessEnvironment environment;
    bool detached = false;
    std::optional<std::string> input = std::nullopt; // fed on standard input, if anything
};

struct TimerState
{
    std::chrono::milliseconds delay{0};
    bool repeating = false;
    bool armed = false;
};

// What the fake services share: canned runs, programs on the search path, files
// and folders, the calls made and the timers created. Safe to use from several
// threads.
class FakeSystem
{
  public:
    // Runs are answered by a key: the shell command text itself for shell runs,
    // the executable and its arguments joined by single spaces for the others.
    // A run without an answer does not start (the factory gives an empty pointer),
    // as if the fork had failed, unless SetUnansweredRun was given.
    static std::string Key(const std::string& executable, const std::vector<std::string>& arguments);
    void AnswerShell(const std::string& command, std::string output, int exitCode = 0);
    void Answer(const std::string& executable, const std::vector<std::string>& arguments, std::string output,
                int exitCode = 0);
    // Consecutive runs of the same key get these answers in order; the last one repeats.
    void AnswerSequence(const std::string& key, std::vector<ProcessRun> runs);
    void SetUnansweredRun(std::optional<ProcessRun> run);

    // What FindExecutable answers; a name not set here (or set to an empty path) is not found.
    void SetExecutable(const std::string& name, const std::string& path);
    // Start callbacks receive this identifier; without one they are not called,
    // so that code under test never signals a real process by accident.
    void SetStartPid(std::optional<pid_t> pid);
    void SetDetachedResult(bool started);

    std::vector<ProcessCall> Calls() const;
    std::vector<std::string> Commands() const;
    void ClearCalls();

    // The in-memory file system of FakeFileSystem. Paths are compared as given
    // (lexically normal form); a file's folders exist implicitly.
    void AddFile(const std::filesystem::path& path, std::string content);
    void AddDirectory(const std::filesystem::path& path);
    void SetFileTime(const std::filesystem::path& path, std::chrono::system_clock::time_point time);
    std::optional<std::string> File(const std::filesystem::path& path) const;
    bool Exists(const std::filesystem::path& path) const;

    // Timers made by the factory, in order of creation (destroyed ones left out).
    std::vector<TimerState> Timers() const;
    // Calls each armed timer's callback once, on this thread; a once-timer is
    // disarmed before its call. Returns how many were called.
    int FireTimers();

    // --- Used by the fake services. ---
    std::unique_ptr<Util::IProcess> Run(ProcessCall call, const Util::ProcessStartCallback& onStart);
    std::optional<std::string> FindExecutable(const std::string& name) const;
    bool StartDetached(ProcessCall call);

    struct TimerSlot
    {
        TimerState state;
        std::function<void()> callback;
    };
    std::shared_ptr<TimerSlot> NewTimer();
    void ArmTimer(const std::shared_ptr<TimerSlot>& slot, std::chrono::milliseconds delay, bool repeating,
                  std::function<void()> callback);
    void StopTimer(const std::shared_ptr<TimerSlot>& slot);

  private:
    friend class FakeFileSystem;

    struct Node
    {
        bool directory = false;
        std::string content;
        std::chrono::system_clock::time_point time;
    };
    // Adds the folders above path; the mutex must be held.
    void AddParents(const std::string& path);

    mutable std::mutex m_mutex;
    std::map<std::string, Node> m_nodes; // keyed by the lexically normal path text
    std::map<std::string, std::deque<ProcessRun>> m_runs;
    std::optional<ProcessRun> m_unanswered;
    std::map<std::string, std::string> m_executables;
    std::optional<pid_t> m_startPid;
    bool m_detachedResult = true;
    std::vector<ProcessCall> m_calls;
    std::vector<std::weak_ptr<TimerSlot>> m_timers;
};

class FakeProcess : public Util::IProcess
{
  public:
    explicit FakeProcess(ProcessRun run) : m_run(std::move(run)) {}
    bool Succeeded() const override { return m_run.exitCode == 0; }
    int GetExitCode() const override { return m_run.exitCode; }
    std::string GetOutput() const override { return m_run.output; }

  private:
    ProcessRun m_run;
};

class FakeProcessFactory : public Util::IProcessFactory
{
  public:
    explicit FakeProcessFactory(std::shared_ptr<FakeSystem> system) : m_system(std::move(system)) {}

    std::unique_ptr<Util::IProcess> CreateShellProcess(const std::string& command) const override;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& executable,
                                                  const std::vector<std::string>& arguments) const override;
    std::unique_ptr<Util::IProcess>
    CreateShellProcessInDirectory(const std::string& command,
                                  const std::string& workingDirectory) const override;
    std::unique_ptr<Util::IProcess>
    CreateProcessInDirectory(const std::string& executable, const std::vector<std::string>& arguments,
                             const std::string& workingDirectory) const override;
    std::unique_ptr<Util::IProcess>
    CreateShellProcessWithEnvironment(const std::string& command, const Util::ProcessEnvironment& environment,
                                      Util::ProcessStartCallback onStart) const override;
    std::unique_ptr<Util::IProcess>
    CreateProcessWithEnvironment(const std::string& executable, const std::vector<std::string>& arguments,
                                 const Util::ProcessEnvironment& environment,
                                 Util::ProcessStartCallback onStart) const override;
    std::unique_ptr<Util::IProcess> CreateProcessWithInput(const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string& input) const override;
    std::optional<std::string> FindExecutable(const std::string& name) const override;
    bool RunDetached(const std::string& executable, const std::vector<std::string>& arguments) const override;

  private:
    std::shared_ptr<FakeSystem> m_system;
};

// In memory, over FakeSystem's files. Archives are not supported (false).
class FakeFileSystem : public Util::IFileSystem
{
  public:
    explicit FakeFileSystem(std::shared_ptr<FakeSystem> system) : m_system(std::move(system)) {}

    bool Copy(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept override;
    bool Move(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept override;
    bool Exists(const std::filesystem::path& path) const noexcept override;
    bool Remove(const std::filesystem::path& path, bool recursive) const noexcept override;
    bool CreateDirectory(const std::filesystem::path& path) const noexcept override;
    bool CreateParentDirectories(const std::filesystem::path& filePath) const noexcept override;
    std::optional<std::string> ReadFile(const std::filesystem::path& path) const noexcept override;
    bool WriteFile(const std::filesystem::path& path, const std::string& content) const noexcept override;
    std::optional<std::vector<std::filesystem::path>>
    ListDirectory(const std::filesystem::path& path) const noexcept override;
    std::optional<std::chrono::system_clock::time_point>
    GetChangeTime(const std::filesystem::path& path) const noexcept override;
    std::optional<std::chrono::system_clock::time_point>
    GetModificationTime(const std::filesystem::path& path) const noexcept override;
    std::optional<std::chrono::system_clock::time_point>
    GetAccessTime(const std::filesystem::path& path) const noexcept override;
    bool DecompressFile(const std::filesystem::path& archive,
                        const std::filesystem::path& destination) const noexcept override;
    bool CompressFile(Util::ArchiveFormat format, const std::filesystem::path& source,
                      const std::filesystem::path& archive) const noexcept override;

  private:
    std::shared_ptr<FakeSystem> m_system;
};

// Armed and fired by hand through FakeSystem::FireTimers; no thread of its own.
class FakeTimer : public Util::ITimer
{
  public:
    explicit FakeTimer(std::shared_ptr<FakeSystem> system);
    ~FakeTimer() override;

    void FireOnce(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void FireRepeatedly(std::chrono::milliseconds interval, std::function<void()> callback) override;
    void Stop() override;

  private:
    std::shared_ptr<FakeSystem> m_system;
    std::shared_ptr<FakeSystem::TimerSlot> m_slot;
};

// Gives the fake process factory, file system and timer; the package manager is
// the real one working over those fakes, so its parsers see canned output. Each
// service can be replaced by setting its maker; the downloader is absent (an
// empty pointer) unless a maker is set, the system call wrapper is the real one.
class FakeUtilFactory : public Util::IUtilFactory
{
  public:
    explicit FakeUtilFactory(std::shared_ptr<FakeSystem> system);

    std::unique_ptr<Util::IFileDownloader> CreateFileDownloader() const override;
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() const override;
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() const override;
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() const override;
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() const override;
    std::unique_ptr<Util::ITimer> CreateTimer() const override;

    // The real file system, for code under test that works in a Test::TempDir.
    void UseRealFileSystem();

    std::function<std::unique_ptr<Util::IFileDownloader>()> makeFileDownloader;
    std::function<std::unique_ptr<Util::IFileSystem>()> makeFileSystem;
    std::function<std::unique_ptr<Util::IPackageManager>()> makePackageManager;
    std::function<std::unique_ptr<Util::ISystemApiWrapper>()> makeSystemApiWrapper;
    std::function<std::unique_ptr<Util::ITimer>()> makeTimer;

    const std::shared_ptr<FakeSystem>& System() const { return m_system; }

  private:
    std::shared_ptr<FakeSystem> m_system;
};
} // namespace Test
