#include "tests/support/FakeUtilFactory.h"

#include "tests/support/Sandbox.h"
#include "util/FileSystem.h"
#include "util/PackageManager.h"
#include "util/SystemApiWrapper.h"

namespace fs = std::filesystem;

namespace Test
{
namespace
{
std::string NormalKey(const fs::path& path)
{
    std::string key = path.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

// The keys directly below a folder key.
bool IsChildOf(const std::string& key, const std::string& folder)
{
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           key.find('/', prefix.size()) == std::string::npos;
}

bool IsBelow(const std::string& key, const std::string& folder)
{
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

std::chrono::system_clock::time_point Now()
{
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}
} // namespace

std::string ReadFixture(const std::string& relativePath)
{
    return ReadAll(SourceDir() / "tests/fixtures" / relativePath);
}

// --- FakeSystem ---

std::string FakeSystem::Key(const std::string& executable, const std::vector<std::string>& arguments)
{
    std::string key = executable;
    for (const auto& argument : arguments)
        key += " " + argument;
    return key;
}

void FakeSystem::AnswerShell(const std::string& command, std::string output, int exitCode)
{
    AnswerSequence(command, {ProcessRun{exitCode, std::move(output)}});
}

void FakeSystem::Answer(const std::string& executable, const std::vector<std::string>& arguments,
                        std::string output, int exitCode)
{
    AnswerSequence(Key(executable, arguments), {ProcessRun{exitCode, std::move(output)}});
}

void FakeSystem::AnswerSequence(const std::string& key, std::vector<ProcessRun> runs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs[key] =
        std::deque<ProcessRun>(std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
}

void FakeSystem::SetUnansweredRun(std::optional<ProcessRun> run)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unanswered = std::move(run);
}

void FakeSystem::SetExecutable(const std::string& name, const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (path.empty())
        m_executables.erase(name);
    else
        m_executables[name] = path;
}

void FakeSystem::SetStartPid(std::optional<pid_t> pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startPid = pid;
}

void FakeSystem::SetDetachedResult(bool started)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_detachedResult = started;
}

std::vector<ProcessCall> FakeSystem::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::string> FakeSystem::Commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> commands;
    for (const auto& call : m_calls)
        commands.push_back(call.command);
    return commands;
}

void FakeSystem::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

std::unique_ptr<Util::IProcess> FakeSystem::Run(ProcessCall call, const Util::ProcessStartCallback& onStart)
{
    std::optional<ProcessRun> run;
    std::optional<pid_t> pid;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_runs.find(call.command);
        if (found != m_runs.end() && !found->second.empty())
        {
            run = found->second.front();
            if (found->second.size() > 1)
                found->second.pop_front();
        }
        else
        {
            run = m_unanswered;
        }
        pid = m_startPid;
        m_calls.push_back(std::move(call));
    }
    if (!run)
        return nullptr;
    // Outside the lock: the callback may well ask the fake for something.
    if (pid && onStart)
        onStart(*pid);
    return std::make_unique<FakeProcess>(std::move(*run));
}

std::optional<std::string> FakeSystem::FindExecutable(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_executables.find(name);
    if (found == m_executables.end())
        return std::nullopt;
    return found->second;
}

bool FakeSystem::StartDetached(ProcessCall call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    call.detached = true;
    m_calls.push_back(std::move(call));
    return m_detachedResult;
}

void FakeSystem::AddParents(const std::string& path)
{
    for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path())
    {
        auto& node = m_nodes[NormalKey(parent)];
        node.directory = true;
        if (node.time == std::chrono::system_clock::time_point())
            node.time = Now();
        if (parent == parent.parent_path())
            break;
    }
}

void FakeSystem::AddFile(const fs::path& path, std::string content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = NormalKey(path);
    m_nodes[key] = Node{false, std::move(content), Now()};
    AddParents(key);
}

void FakeSystem::AddDirectory(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = NormalKey(path);
    m_nodes[key] = Node{true, {}, Now()};
    AddParents(key);
}

void FakeSystem::SetFileTime(const fs::path& path, std::chrono::system_clock::time_point time)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_nodes.find(NormalKey(path));
    if (found != m_nodes.end())
        found->second.time = time;
}

std::optional<std::string> FakeSystem::File(const fs::path& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_nodes.find(NormalKey(path));
    if (found == m_nodes.end() || found->second.directory)
        return std::nullopt;
    return found->second.content;
}

bool FakeSystem::Exists(const fs::path& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes.count(NormalKey(path)) != 0;
}

std::shared_ptr<FakeSystem::TimerSlot> FakeSystem::NewTimer()
{
    auto slot = std::make_shared<TimerSlot>();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.push_back(slot);
    return slot;
}

void FakeSystem::ArmTimer(const std::shared_ptr<TimerSlot>& slot, std::chrono::milliseconds delay,
                          bool repeating, std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    slot->state = TimerState{delay, repeating, true};
    slot->callback = std::move(callback);
}

void FakeSystem::StopTimer(const std::shared_ptr<TimerSlot>& slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    slot->state.armed = false;
}

std::vector<TimerState> FakeSystem::Timers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TimerState> states;
    for (const auto& weak : m_timers)
        if (auto slot = weak.lock())
            states.push_back(slot->state);
    return states;
}

int FakeSystem::FireTimers()
{
    std::vector<std::shared_ptr<TimerSlot>> slots;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& weak : m_timers)
            if (auto slot = weak.lock())
                slots.push_back(slot);
    }
    int fired = 0;
    for (const auto& slot : slots)
    {
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!slot->state.armed)
                continue;
            callback = slot->callback;
            if (!slot->state.repeating)
                slot->state.armed = false;
        }
        if (callback)
            callback();
        ++fired;
    }
    return fired;
}

// --- FakeProcessFactory ---

std::unique_ptr<Util::IProcess> FakeProcessFactory::CreateShellProcess(const std::string& command) const
{
    return m_system->Run({command, {}, {}, false}, {});
}

std::unique_ptr<Util::IProcess>
FakeProcessFactory::CreateProcess(const std::string& executable,
                                  const std::vector<std::string>& arguments) const
{
    return m_system->Run({FakeSystem::Key(executable, arguments), {}, {}, false}, {});
}

std::unique_ptr<Util::IProcess>
FakeProcessFactory::CreateShellProcessInDirectory(const std::string& command,
                                                  const std::string& workingDirectory) const
{
    return m_system->Run({command, workingDirectory, {}, false}, {});
}

std::unique_ptr<Util::IProcess>
FakeProcessFactory::CreateProcessInDirectory(const std::string& executable,
                                             const std::vector<std::string>& arguments,
                                             const std::string& workingDirectory) const
{
    return m_system->Run({FakeSystem::Key(executable, arguments), workingDirectory, {}, false}, {});
}

std::unique_ptr<Util::IProcess>
FakeProcessFactory::CreateShellProcessWithEnvironment(const std::string& command,
                                                      const Util::ProcessEnvironment& environment,
                                                      Util::ProcessStartCallback onStart) const
{
    return m_system->Run({command, {}, environment, false}, onStart);
}

std::unique_ptr<Util::IProcess> FakeProcessFactory::CreateProcessWithEnvironment(
    const std::string& executable, const std::vector<std::string>& arguments,
    const Util::ProcessEnvironment& environment, Util::ProcessStartCallback onStart) const
{
    return m_system->Run({FakeSystem::Key(executable, arguments), {}, environment, false}, onStart);
}

std::unique_ptr<Util::IProcess> FakeProcessFactory::CreateProcessWithInput(
    const std::string& executable, const std::vector<std::string>& arguments, const std::string& input) const
{
    return m_system->Run({FakeSystem::Key(executable, arguments), {}, {}, false, input}, {});
}

std::optional<std::string> FakeProcessFactory::FindExecutable(const std::string& name) const
{
    return m_system->FindExecutable(name);
}

bool FakeProcessFactory::RunDetached(const std::string& executable,
                                     const std::vector<std::string>& arguments) const
{
    return m_system->StartDetached({FakeSystem::Key(executable, arguments), {}, {}, true});
}

// --- FakeFileSystem ---

bool FakeFileSystem::Copy(const fs::path& from, const fs::path& to) const noexcept
{
    std::lock_guard<std::mutex> lock(m_system->m_mutex);
    auto& nodes = m_system->m_nodes;
    const std::string source = NormalKey(from);
    const std::string target = NormalKey(to);
    const auto found = nodes.find(source);
    if (found == nodes.end())
        return false;
    std::vector<std::pair<std::string, FakeSystem::Node>> copies{{target, found->second}};
    if (found->second.directory)
        for (const auto& [key, node] : nodes)
            if (IsBelow(key, source))
                copies.emplace_back(target + key.substr(source.size()), node);
    for (auto& [key, node] : copies)
        nodes[key] = std::move(node);
    m_system->AddParents(target);
    return true;
}

bool FakeFileSystem::Move(const fs::path& from, const fs::path& to) const noexcept
{
    if (!Copy(from, to))
        return false;
    if (NormalKey(from) != NormalKey(to))
        Remove(from, true);
    return true;
}

bool FakeFileSystem::Exists(const fs::path& path) const noexcept
{
    return m_system->Exists(path);
}

bool FakeFileSystem::Remove(const fs::path& path, bool recursive) const noexcept
{
    std::lock_guard<std::mutex> lock(m_system->m_mutex);
    auto& nodes = m_system->m_nodes;
    const std::string key = NormalKey(path);
    const auto found = nodes.find(key);
    if (found == nodes.end())
        return false;
    bool hasChildren = false;
    for (const auto& entry : nodes)
        hasChildren = hasChildren || IsBelow(entry.first, key);
    if (hasChildren && !recursive)
        return false;
    for (auto it = nodes.begin(); it != nodes.end();)
        it = it->first == key || IsBelow(it->first, key) ? nodes.erase(it) : std::next(it);
    return true;
}

bool FakeFileSystem::CreateDirectory(const fs::path& path) const noexcept
{
    if (m_system->Exists(path))
        return false;
    m_system->AddDirectory(path);
    return true;
}

bool FakeFileSystem::CreateParentDirectories(const fs::path& filePath) const noexcept
{
    std::lock_guard<std::mutex> lock(m_system->m_mutex);
    m_system->AddParents(NormalKey(filePath));
    return true;
}

std::optional<std::string> FakeFileSystem::ReadFile(const fs::path& path) const noexcept
{
    return m_system->File(path);
}

bool FakeFileSystem::WriteFile(const fs::path& path, const std::string& content) const noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_system->m_mutex);
        const auto found = m_system->m_nodes.find(NormalKey(path));
        if (found != m_system->m_nodes.end() && found->second.directory)
            return false;
    }
    m_system->AddFile(path, content);
    return true;
}

std::optional<std::vector<fs::path>> FakeFileSystem::ListDirectory(const fs::path& path) const noexcept
{
    std::lock_guard<std::mutex> lock(m_system->m_mutex);
    const std::string key = NormalKey(path);
    const auto found = m_system->m_nodes.find(key);
    if (found == m_system->m_nodes.end() || !found->second.directory)
        return std::nullopt;
    std::vector<fs::path> entries;
    for (const auto& entry : m_system->m_nodes)
        if (IsChildOf(entry.first, key))
            entries.push_back(path / fs::path(entry.first).filename());
    return entries;
}

std::optional<std::chrono::system_clock::time_point>
FakeFileSystem::GetChangeTime(const fs::path& path) const noexcept
{
    return GetModificationTime(path);
}

std::optional<std::chrono::system_clock::time_point>
FakeFileSystem::GetModificationTime(const fs::path& path) const noexcept
{
    std::lock_guard<std::mutex> lock(m_system->m_mutex);
    const auto found = m_system->m_nodes.find(NormalKey(path));
    if (found == m_system->m_nodes.end())
        return std::nullopt;
    return found->second.time;
}

std::optional<std::chrono::system_clock::time_point>
FakeFileSystem::GetAccessTime(const fs::path& path) const noexcept
{
    return GetModificationTime(path);
}

bool FakeFileSystem::DecompressFile(const fs::path&, const fs::path&) const noexcept
{
    return false;
}

bool FakeFileSystem::CompressFile(Util::ArchiveFormat, const fs::path&, const fs::path&) const noexcept
{
    return false;
}

// --- FakeTimer ---

FakeTimer::FakeTimer(std::shared_ptr<FakeSystem> system)
    : m_system(std::move(system)), m_slot(m_system->NewTimer())
{
}

FakeTimer::~FakeTimer()
{
    m_system->StopTimer(m_slot);
}

void FakeTimer::FireOnce(std::chrono::milliseconds delay, std::function<void()> callback)
{
    m_system->ArmTimer(m_slot, delay, false, std::move(callback));
}

void FakeTimer::FireRepeatedly(std::chrono::milliseconds interval, std::function<void()> callback)
{
    m_system->ArmTimer(m_slot, interval, true, std::move(callback));
}

void FakeTimer::Stop()
{
    m_system->StopTimer(m_slot);
}

// --- FakeUtilFactory ---

FakeUtilFactory::FakeUtilFactory(std::shared_ptr<FakeSystem> system) : m_system(std::move(system)) {}

std::unique_ptr<Util::IFileDownloader> FakeUtilFactory::CreateFileDownloader() const
{
    return makeFileDownloader ? makeFileDownloader() : nullptr;
}

std::unique_ptr<Util::IFileSystem> FakeUtilFactory::CreateFileSystem() const
{
    return makeFileSystem ? makeFileSystem() : std::make_unique<FakeFileSystem>(m_system);
}

std::unique_ptr<Util::IPackageManager> FakeUtilFactory::CreatePackageManager() const
{
    return makePackageManager ? makePackageManager() : std::make_unique<Util::PackageManager>(*this);
}

std::unique_ptr<Util::IProcessFactory> FakeUtilFactory::CreateProcessFactory() const
{
    return std::make_unique<FakeProcessFactory>(m_system);
}

std::unique_ptr<Util::ISystemApiWrapper> FakeUtilFactory::CreateSystemApiWrapper() const
{
    return makeSystemApiWrapper ? makeSystemApiWrapper() : std::make_unique<Util::SystemApiWrapper>();
}

std::unique_ptr<Util::ITimer> FakeUtilFactory::CreateTimer() const
{
    return makeTimer ? makeTimer() : std::make_unique<FakeTimer>(m_system);
}

void FakeUtilFactory::UseRealFileSystem()
{
    makeFileSystem = [] { return std::make_unique<Util::FileSystem>(); };
}
} // namespace Test
