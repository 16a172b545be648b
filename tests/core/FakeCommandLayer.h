#pragma once

// Stand-ins around the command layer: a reporter that records what would go to
// the server, a core factory that hands it out (and the real classes for the
// rest), and collectors with canned answers.

#include "core/CommandExecutor.h"
#include "core/ICoreFactory.h"
#include "core/INetwork.h"
#include "core/TrackableCommandHandler.h"
#include "core/WorkflowGetVariable.h"
#include "data/IDriveCollector.h"
#include "data/IOsCollector.h"
#include "data/IProcesses.h"
#include "data/IServices.h"
#include "data/ServiceTypes.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Test
{
// What the fake reporters were asked to send, from any thread.
class ReportLog
{
  public:
    void Add(const std::string& computerId, const Core::TrackableCommandReport& report)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back(report);
            m_computerIds.push_back(computerId);
        }
        m_changed.notify_all();
    }
    void Add(const std::string& computerId, const Core::WorkflowActionStatus& status)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back(status);
        m_computerIds.push_back(computerId);
    }
    // The computer identifier of every send, reports and statuses alike.
    std::vector<std::string> ComputerIds() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_computerIds;
    }
    std::vector<Core::TrackableCommandReport> Reports() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    std::vector<Core::WorkflowActionStatus> Statuses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }
    bool WaitForReports(std::size_t count, std::chrono::milliseconds timeout = std::chrono::minutes(1)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_reports.size() >= count; });
    }

    // What the next sends do: true (accepted), false, or throw this text.
    bool accept = true;
    std::optional<std::string> failure;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Core::TrackableCommandReport> m_reports;
    std::vector<Core::WorkflowActionStatus> m_statuses;
    std::vector<std::string> m_computerIds;
};

class RecordingNetwork : public Core::INetwork
{
  public:
    explicit RecordingNetwork(std::shared_ptr<ReportLog> log) : m_log(std::move(log)) {}
    bool SendTrackableCommandOutcome(const std::string& computerId,
                                     const Core::TrackableCommandReport& report) override
    {
        m_log->Add(computerId, report);
        if (m_log->failure)
            throw std::runtime_error(*m_log->failure);
        return m_log->accept;
    }
    bool SendWorkflowActionStatus(const std::string& computerId,
                                  const Core::WorkflowActionStatus& status) override
    {
        m_log->Add(computerId, status);
        if (m_log->failure)
            throw std::runtime_error(*m_log->failure);
        return m_log->accept;
    }

  private:
    std::shared_ptr<ReportLog> m_log;
};

// The real command layer with a recording reporter.
class FakeCoreFactory : public Core::ICoreFactory
{
  public:
    std::unique_ptr<Core::ICommandExecutor>
    CreateCommandExecutor(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                          const Core::ComputerIdSource& computerId) const override
    {
        return std::make_unique<Core::CommandExecutor>(*this, utilFactory, dataSource, computerId, 0);
    }
    std::unique_ptr<Core::INetwork> CreateNetwork() const override
    {
        return std::make_unique<RecordingNetwork>(log);
    }
    std::unique_ptr<Core::ITrackableCommandHandler>
    CreateTrackableCommandHandler(const std::shared_ptr<Core::ICommandExecutor>& executor,
                                  const Core::ComputerIdSource& computerId) const override
    {
        return std::make_unique<Core::TrackableCommandHandler>(*this, executor, computerId);
    }
    std::unique_ptr<Core::IWorkflowGetVariable>
    CreateWorkflowGetVariable(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                              const Core::ComputerIdSource& computerId) const override
    {
        return std::make_unique<Core::WorkflowGetVariable>(*this, utilFactory, dataSource, computerId);
    }

    std::shared_ptr<ReportLog> log = std::make_shared<ReportLog>();
};

class CannedDrives : public Data::IDriveCollector
{
  public:
    void Stop() override {}
    std::optional<std::vector<Types::DriveInfo>> GetDrivesList() const override { return std::nullopt; }
    std::optional<std::vector<Types::DiskActivity>> GetDiskActivity() override { return std::nullopt; }
    std::optional<Types::DiskSpace> GetDiskSpace(const std::string&) override { return space; }
    std::optional<std::uint64_t> GetFolderSize(const std::string&) override { return std::nullopt; }

    std::optional<Types::DiskSpace> space;
};

class CannedUsers : public Data::IOsCollector
{
  public:
    std::optional<Types::OsData> GetOsData() override { return std::nullopt; }
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override { return std::nullopt; }
    std::optional<std::string> GetSystemDrive() override { return std::nullopt; }
    std::optional<std::vector<Types::UserAccount>> GetUserAccounts() override { return std::nullopt; }
    std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const override { return users; }
    std::optional<std::vector<Types::UserGroup>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLoggedInUser() override { return std::nullopt; }

    std::optional<std::vector<Types::LoggedInUser>> users;
};

class CannedProcesses : public Data::IProcesses
{
  public:
    std::vector<Types::ProcessInfo> GetProcesses() const override { return processes; }
    std::vector<Types::ProcessInfo> GetProcessesSortedBy(SortOrder) const override { return processes; }

    std::vector<Types::ProcessInfo> processes;
};

class CannedServices : public Data::IServices
{
  public:
    Data::ServiceManagerType GetServiceManagerType() override { return Data::ServiceManagerType::Systemd; }
    std::optional<std::vector<Data::ServiceInfo>> GetServices() override { return services; }
    bool Control(const std::string&, const std::string&) override { return false; }

    std::optional<std::vector<Data::ServiceInfo>> services;
};

inline Types::LoggedInUser User(std::int32_t session, std::string name, std::string terminal)
{
    Types::LoggedInUser user;
    user.sessionId = session;
    user.userName = std::move(name);
    user.terminal = std::move(terminal);
    return user;
}
} // namespace Test
