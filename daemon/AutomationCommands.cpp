#include "daemon/AutomationCommands.h"

#include "common/LogManager.h"
#include "scripts/AutomationTasks.h"
#include "soap/client/Connection.h"
#include "soapH.h"
#include "util/StringUtils.h"

#include <cstdlib>
#include <memory>

namespace
{
struct AutomationService
{
    explicit AutomationService(Scripts::AutomationProgressQueue::Sender sender)
        : queue(std::move(sender)), runner(queue)
    {
    }
    Scripts::AutomationProgressQueue queue;
    Scripts::AutomationTaskRunner runner;
};

std::unique_ptr<Connection> Open(const Core::ConnectionMaker& makeConnection)
{
    return makeConnection ? makeConnection() : std::make_unique<Connection>();
}

// The leading decimal number of an item, 0 when it holds none.
std::int64_t LeadingNumber(const std::string& item)
{
    return std::strtoll(item.c_str(), nullptr, 10);
}

// The two identifiers of a task's argument; empty (after the error line for a
// list that is too short) when there are not two.
std::optional<Scripts::TaskSerial> TaskSerialOf(const std::string& argument, const char* errorPrefix)
{
    const auto items = Util::ParseLengthPrefixedList(argument, 2);
    if (items.empty())
        return std::nullopt;
    if (items.size() < 2)
    {
        OVIK_LOG(error) << errorPrefix << "Arguments Out of Range error: the argument holds " << items.size()
                        << " item(s), 2 are needed";
        return std::nullopt;
    }
    OVIK_LOG(debug) << "Task Id: " << items[0] << ", Task Execution Id: " << items[1];
    return Scripts::TaskSerial{LeadingNumber(items[0]), LeadingNumber(items[1])};
}

std::string Text(const std::string* text)
{
    return text ? *text : std::string();
}

// The runner's own copy: nothing of it points into the connection's answer.
Scripts::AutomationTask TaskCopy(const ns1__AutomationTaskData& data)
{
    Scripts::AutomationTask task;
    task.maximumOutputInBytes = data.MaximumOutputInBytes;
    task.continueOnError = data.ContinueOnError;
    if (!data.Scripts)
        return task;
    for (const ns1__AutomationScriptData* script : data.Scripts->AutomationScriptData)
    {
        Scripts::TaskScript copy;
        copy.hasContents = script && script->Contents && script->Contents->Text;
        if (script)
        {
            copy.uuid = Text(script->UUID);
            copy.name = Text(script->Name);
            if (copy.hasContents)
                copy.text = *script->Contents->Text;
        }
        task.scripts.push_back(std::move(copy));
    }
    return task;
}

Scripts::SendAnswer SendProgress(const Scripts::TaskProgress& progress, const std::string& computerId,
                                 const Core::ConnectionMaker& makeConnection)
{
    ns1__AutomationTaskSerialNumber serial;
    serial.TaskId = progress.serial.taskId;
    serial.TaskExecutionId = progress.serial.executionId;
    std::string uuid = progress.scriptUuid, state = "good", output = progress.output;
    ns1__AutomationTaskProgress record;
    record.TaskSerial = &serial;
    record.ScriptUUID = &uuid;
    record.ScriptProgress = &state;
    record.ScriptOutput = &output;
    record.ScriptSequence = progress.sequence;
    record.ScriptExitCode = progress.exitCode;
    record.ScriptOutputTrimmed = progress.outputTrimmed;
    record.TaskEnded = progress.taskEnded;

    Scripts::SendAnswer answer;
    const auto connection = Open(makeConnection);
    if (!connection)
        return answer;
    const ns1__AutomationSetTaskProgressResponse* response =
        connection->setAutomationTaskProgress(computerId, &record);
    if (!response)
    {
        answer.error = connection->getLastError();
        return answer;
    }
    if (!response->IsError)
    {
        answer.result = Scripts::SendAnswer::Sent;
        return answer;
    }
    answer.result = Scripts::SendAnswer::Refused;
    answer.retryAfterSeconds = response->RetryAfter;
    answer.error = response->ErrorMessage ? *response->ErrorMessage : "ErrorMessage is null";
    return answer;
}

void SendRunningTasks(const std::vector<Scripts::TaskSerial>& running, const std::string& computerId,
                      const Core::ConnectionMaker& makeConnection)
{
    OVIK_LOG(debug) << "Send automation running tasks thread started";
    std::vector<ns1__AutomationTaskSerialNumber> serials(running.size());
    ns1__ArrayOfAutomationTaskSerialNumber array;
    for (std::size_t i = 0; i < running.size(); ++i)
    {
        serials[i].TaskId = running[i].taskId;
        serials[i].TaskExecutionId = running[i].executionId;
        array.AutomationTaskSerialNumber.push_back(&serials[i]);
        OVIK_LOG(debug) << "Add TaskId: " << running[i].taskId
                        << " and TaskExecutionId: " << running[i].executionId << " to the running tasks";
    }
    ns1__AutomationRunningTasks tasks;
    tasks.RunningTasks = &array;
    const auto connection = Open(makeConnection);
    if (!connection)
        return;
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        if (connection->setAutomationRunningTasks(computerId, &tasks))
            return;
        OVIK_LOG(debug) << "Failed to send automation running tasks: " << connection->getLastError();
    }
    OVIK_LOG(error) << "Failed 3 times to send automation running tasks: " << connection->getLastError();
}
} // namespace

void InstallAutomationCommandHandlers(CommandDispatcher& dispatcher)
{
    const CommandEnvironment& environment = dispatcher.Environment();
    const auto computerId = [id = environment.computerId] { return id ? id() : std::string(); };
    const Core::ConnectionMaker makeConnection = environment.createConnection;
    auto service = std::make_shared<AutomationService>(
        [computerId, makeConnection](const Scripts::TaskProgress& progress)
        { return SendProgress(progress, computerId(), makeConnection); });

    dispatcher.SetHandler(
        ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK,
        [&dispatcher, service, computerId, makeConnection](const ns1__Request& request)
        {
            LogCommandRequest(&request);
            if (!request.Arguments)
                return HandlerResult::Continue;
            OVIK_LOG(debug) << "Execute Automation task - Arguments: " << request.Arguments->size()
                            << " bytes";
            dispatcher.StartCommandThread(
                request.Command,
                [service, argument = *request.Arguments, id = computerId(), makeConnection]
                {
                    const auto serial = TaskSerialOf(argument, "Execute Automation Task error- ");
                    if (!serial)
                        return;
                    OVIK_LOG(debug) << "Run Automation Task. Task Id: " << serial->taskId
                                    << " Task Execution Id: " << serial->executionId;
                    ns1__AutomationTaskSerialNumber record;
                    record.TaskId = serial->taskId;
                    record.TaskExecutionId = serial->executionId;
                    std::optional<Scripts::AutomationTask> task;
                    if (auto connection = Open(makeConnection))
                        if (const ns1__AutomationTaskData* data =
                                connection->getAutomationTaskData(id, &record))
                            task = TaskCopy(*data);
                    // The connection is gone before the task runs: the copy is all it needs.
                    if (!task)
                    {
                        OVIK_LOG(error)
                            << "getAutomationTaskData - taskData is null. Thread will be closed ...";
                        return;
                    }
                    service->runner.Run(*serial, *task);
                });
            return HandlerResult::Continue;
        });

    dispatcher.SetHandler(
        ns1__Command__STOP_USCOREAUTOMATION_USCORETASK,
        [&dispatcher, service](const ns1__Request& request)
        {
            LogCommandRequest(&request);
            if (!request.Arguments)
                return HandlerResult::Continue;
            const auto serial = TaskSerialOf(*request.Arguments, "Stop Automation Task error- ");
            if (!serial)
                return HandlerResult::Continue;
            const auto shells = service->runner.Close(*serial);
            // The grace period must not hold up the publish loop.
            if (!shells.empty())
                dispatcher.StartCommandThread(
                    request.Command,
                    [shells]
                    {
                        Scripts::AutomationTaskRunner::StopShells(
                            shells,
                            std::chrono::duration_cast<std::chrono::milliseconds>(AutomationStopGrace));
                    });
            return HandlerResult::Continue;
        });

    dispatcher.SetHandler(ns1__Command__GET_USCORERUNNING_USCOREAUTOMATION_USCORETASKS,
                          [&dispatcher, service, computerId, makeConnection](const ns1__Request& request)
                          {
                              LogCommandRequest(&request);
                              dispatcher.StartCommandThread(
                                  request.Command,
                                  [running = service->runner.RunningTasks(), id = computerId(),
                                   makeConnection] { SendRunningTasks(running, id, makeConnection); });
                              return HandlerResult::Continue;
                          });
}
