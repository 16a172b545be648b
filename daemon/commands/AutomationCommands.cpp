#include "daemon/commands/AutomationCommands.h"

#include "common/LogManager.h"
#include "daemon/DaemonGlobals.h"
#include "scripts/AutomationAdHoc.h"
#include "scripts/AutomationTasks.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "soap/client/Connection.h"
#include "soapH.h"
#include "util/LogText.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace
{
struct AutomationService
{
    AutomationService(Scripts::AutomationProgressQueue::Sender sender,
                      Scripts::AutomationProgressQueue::Timing timing)
        : queue(std::move(sender), timing, std::atomic_load(&g_scriptOutbox),
                std::atomic_load(&g_scriptOutputs)),
          runner(queue, RunnerOptions())
    {
    }
    // The tasks keep their outputs with the ad-hoc scripts': one owner of the budgets for both.
    static Scripts::AutomationTaskRunner::Options RunnerOptions()
    {
        Scripts::AutomationTaskRunner::Options options;
        options.outputs = std::atomic_load(&g_scriptOutputs);
        return options;
    }
    Scripts::AutomationProgressQueue queue;
    Scripts::AutomationTaskRunner runner;
};

// The leading decimal number of an item, 0 when it holds none.
std::int64_t ItemNumber(const std::string& item)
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
    OVIK_LOG(debug) << "Task Id: " << Util::LogSafeText(items[0])
                    << ", Task Execution Id: " << Util::LogSafeText(items[1]);
    return Scripts::TaskSerial{ItemNumber(items[0]), ItemNumber(items[1])};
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
    std::string uuid = progress.scriptUuid, state = "good";
    ns1__AutomationTaskProgress record;
    record.TaskSerial = &serial;
    record.ScriptUUID = &uuid;
    record.ScriptProgress = &state;
    // Only read while the record is written out; a copy would cost as much as the output again.
    std::string kept;
    bool whole = true;
    if (progress.outputFile)
        kept = progress.outputFile->Read(&whole);
    // A budget may have taken a queued output: it goes empty and trimmed; one
    // whose file reads short goes trimmed.
    const bool dropped = progress.outputFile && progress.outputFile->Dropped();
    if (dropped)
        kept.clear();
    record.ScriptOutput = progress.outputFile ? &kept : const_cast<std::string*>(&progress.output);
    record.ScriptSequence = progress.sequence;
    record.ScriptExitCode = progress.exitCode;
    record.ScriptOutputTrimmed = progress.outputTrimmed || dropped || !whole;
    record.TaskEnded = progress.taskEnded;

    Scripts::SendAnswer answer;
    const auto connection = Core::OpenConnection(makeConnection);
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
    const auto connection = Core::OpenConnection(makeConnection);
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

// The services installed, so that the shutdown can stop their senders while
// the logger and the configuration still exist.
std::mutex g_servicesMutex;
std::vector<std::weak_ptr<AutomationService>> g_services;

// The two items of a stop or result argument; empty (after the error line for
// a list that is too short) when there are not two.
std::optional<std::pair<std::string, std::string>> TwoItems(const std::string& argument,
                                                            const char* errorPrefix)
{
    const auto items = Util::ParseLengthPrefixedList(argument);
    if (items.empty())
        return std::nullopt;
    if (items.size() < 2)
    {
        OVIK_LOG(error) << errorPrefix << "the argument holds " << items.size() << " item(s), 2 are needed";
        return std::nullopt;
    }
    return std::make_pair(items[0], items[1]);
}

// The runner's variables, in the server's order.
std::vector<AdHocScriptVariable> AdHocVariables(const ns1__AutomationAdHocScriptData& data)
{
    std::vector<AdHocScriptVariable> variables;
    if (!data.Variables)
        return variables;
    variables.reserve(data.Variables->AutomationScriptVariableDefinition.size());
    for (const ns1__AutomationScriptVariableDefinition* definition :
         data.Variables->AutomationScriptVariableDefinition)
    {
        if (!definition)
            continue;
        AdHocScriptVariable variable;
        variable.id = definition->Id;
        variable.name = Text(definition->Name);
        variable.value = definition->Value ? definition->Value : "";
        const int dataType = static_cast<int>(definition->DataType);
        variable.dataType = dataType >= 1 && dataType <= 3 ? dataType : 0;
        variable.isOutput = definition->Type == ns1__ScriptVariableType__Output;
        variables.push_back(std::move(variable));
    }
    return variables;
}

// Whether the agent's stop has begun: an exchange that failed then was cut by it.
bool AgentStopping()
{
    return Connection::retriesInterrupted() || Util::ProcessGroups::Stopping();
}

// What the runner needs of the fetched script, copied out of the connection's answer.
struct AdHocScript
{
    std::string name, uuid, text;
    std::int64_t maximumOutputInBytes = 0;
    std::vector<AdHocScriptVariable> variables;
};

std::optional<AdHocScript> FetchAdHocScript(const std::string& computerId, const std::string& uuid,
                                            const std::string& accountId, const std::string& executionId,
                                            const Core::ConnectionMaker& makeConnection)
{
    const auto connection = Core::OpenConnection(makeConnection);
    if (!connection)
        return std::nullopt;
    const ns1__AutomationAdHocScriptData* data =
        connection->getAutomationAdHocScriptData(computerId, uuid, accountId, executionId);
    if (!data || !data->Name || !data->UUID || !data->Contents || !data->Contents->Text)
        return std::nullopt;
    return AdHocScript{*data->Name, *data->UUID, *data->Contents->Text, data->MaximumOutputInBytes,
                       AdHocVariables(*data)};
}

void ExecuteAdHocScript(const std::string& argument, const std::string& computerId,
                        const Core::ConnectionMaker& makeConnection)
{
    const auto items = Util::ParseLengthPrefixedList(argument);
    // The fifth item must be there, though nothing reads it.
    if (items.size() < 5)
        return;
    OVIK_LOG(debug) << "Execute automation ad-hoc script decoded arguments. account_id: "
                    << Util::LogSafeText(items[0]) << " uuid: " << Util::LogSafeText(items[1])
                    << " execution_id: " << Util::LogSafeText(items[2])
                    << " start_time (ticks): " << Util::LogSafeText(items[3]);
    const auto runner = std::atomic_load(&g_automationAdHoc);
    if (!runner)
        return;
    // The connection is gone before the script runs: the copy is all it needs.
    const auto script = FetchAdHocScript(computerId, items[1], items[0], items[2], makeConnection);
    if (!script && AgentStopping())
    {
        // Cut by the stop: answered as those that waited for a place then are.
        OVIK_LOG(info) << "The agent stops; automation ad-hoc execution (uuid=" << Util::LogSafeText(items[1])
                       << ", executionId=" << Util::LogSafeText(items[2])
                       << ") is reported stopped before it started";
        runner->ReportRefused(items[0], items[2], items[3], items[1], Scripts::ScriptOutbox::NotStartedOutput,
                              AutomationAdHoc::Stopped);
        return;
    }
    if (!script)
    {
        // The server waits for a result of every execution it asked for; the
        // report takes the place of the execution recorded as expected.
        OVIK_LOG(error) << "Could not get automation ad-hoc script (uuid=" << Util::LogSafeText(items[1])
                        << ", executionId=" << Util::LogSafeText(items[2])
                        << ") from the server; reported as not executed";
        runner->ReportRefused(items[0], items[2], items[3], items[1], AutomationAdHoc::NotExecutedOutput);
        return;
    }
    // Under the id it was expected and may have been stopped under, whatever
    // the fetched script calls itself (another letter case, say).
    runner->Execute(items[0], items[2], items[3], script->name, items[1], script->text,
                    script->maximumOutputInBytes, script->variables);
}

// An execution that could not even wait for a thread is reported failed: the
// server would otherwise wait for its result for ever.
void ReportRefusedAdHocScript(const std::string& argument)
{
    const auto items = Util::ParseLengthPrefixedList(argument);
    const auto runner = std::atomic_load(&g_automationAdHoc);
    if (items.size() >= 5 && runner)
        runner->ReportRefused(items[0], items[2], items[3], items[1]);
}

// A task that did not run is reported as one whose shell could not be
// executed. Its one progress record ends it, so the server does not wait for it.
void ReportRefusedTask(Scripts::AutomationProgressQueue& queue, const std::string& argument,
                       const std::string& output = "The agent is too busy; the task was refused")
{
    const auto serial = TaskSerialOf(argument, "Execute Automation Task error- ");
    if (!serial)
        return;
    Scripts::TaskProgress progress;
    progress.serial = *serial;
    progress.output = output;
    progress.sequence = 1;
    progress.exitCode = Scripts::AutomationTaskRunner::ShellNotExecutedStatus;
    progress.taskEnded = true;
    queue.Insert(std::move(progress));
}
} // namespace

void StopAutomationProgressQueues()
{
    const std::lock_guard<std::mutex> lock(g_servicesMutex);
    for (const auto& installed : g_services)
        if (const auto service = installed.lock())
            service->queue.Stop();
}

void ScriptResultsServerReached()
{
    {
        const std::lock_guard<std::mutex> lock(g_servicesMutex);
        for (const auto& installed : g_services)
            if (const auto service = installed.lock())
                service->queue.ServerReached();
    }
    if (const auto runner = std::atomic_load(&g_automationAdHoc))
        runner->ServerReached();
}

std::optional<std::chrono::milliseconds> TestResultPause()
{
    const char* pause = std::getenv("OVIK_TEST_RESULT_PAUSE_MS");
    const auto ms = Util::ParseInt(pause ? pause : "");
    if (!ms || *ms < 0 || *ms >= 1000)
        return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

void InstallAutomationCommandHandlers(CommandDispatcher& dispatcher)
{
    Scripts::AutomationProgressQueue::Timing timing;
    if (const auto pause = TestResultPause())
    {
        timing.beforeEachPass = *pause;
        timing.second = *pause;
    }
    InstallAutomationCommandHandlers(dispatcher, timing);
}

void InstallAutomationCommandHandlers(CommandDispatcher& dispatcher,
                                      Scripts::AutomationProgressQueue::Timing progressTiming)
{
    const CommandEnvironment& environment = dispatcher.Environment();
    const auto computerId = [id = environment.computerId] { return id ? id() : std::string(); };
    const Core::ConnectionMaker makeConnection = environment.createConnection;
    auto service = std::make_shared<AutomationService>(
        [computerId, makeConnection](const Scripts::TaskProgress& progress)
        { return SendProgress(progress, computerId(), makeConnection); },
        progressTiming);
    {
        const std::lock_guard<std::mutex> lock(g_servicesMutex);
        g_services.erase(std::remove_if(g_services.begin(), g_services.end(),
                                        [](const std::weak_ptr<AutomationService>& installed)
                                        { return installed.expired(); }),
                         g_services.end());
        g_services.push_back(service);
    }

    dispatcher.SetHandler(
        ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK,
        [&dispatcher, service, computerId, makeConnection](const ns1__Request& request)
        {
            LogCommandRequest(&request);
            if (!request.Arguments)
                return HandlerResult::Continue;
            OVIK_LOG(debug) << "Execute Automation task - Arguments: " << request.Arguments->size()
                            << " bytes";
            // Known before it may wait for a place, so that a stop finds it.
            std::optional<Scripts::TaskSerial> expected;
            if (const auto items = Util::ParseLengthPrefixedList(*request.Arguments, 2); items.size() == 2)
            {
                expected = Scripts::TaskSerial{ItemNumber(items[0]), ItemNumber(items[1])};
                service->runner.Expect(*expected);
            }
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
                    if (auto connection = Core::OpenConnection(makeConnection))
                        if (const ns1__AutomationTaskData* data =
                                connection->getAutomationTaskData(id, &record))
                            task = TaskCopy(*data);
                    // The connection is gone before the task runs: the copy is all it needs.
                    if (!task)
                    {
                        // Cut by the stop, it ends as those that waited for
                        // a place then do.
                        const bool stopping = AgentStopping();
                        if (stopping)
                            OVIK_LOG(info) << "The agent stops; automation task (TaskId: " << serial->taskId
                                           << ", TaskExecutionId: " << serial->executionId
                                           << ") is reported ended before it started";
                        else
                            OVIK_LOG(error)
                                << "getAutomationTaskData - taskData is null. Thread will be closed ...";
                        // The server waits for the end of every task it asked
                        // for, unless a stop has answered it already.
                        if (!service->runner.Forget(*serial))
                            ReportRefusedTask(service->queue, argument,
                                              stopping ? Scripts::ScriptOutbox::NotStartedOutput : "");
                        return;
                    }
                    service->runner.Run(*serial, *task);
                },
                [service, argument = *request.Arguments, expected]
                {
                    if (!expected || !service->runner.Forget(*expected))
                        ReportRefusedTask(service->queue, argument);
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
            // The grace period must not hold up the publish loop. The task is
            // already off the running list: a stop that cannot get a thread
            // ends its shells here and now, or they would run on forgotten.
            if (!shells.empty())
                dispatcher.StartCommandThread(
                    request.Command,
                    [shells]
                    {
                        // The grace holds no other stop back.
                        CommandDispatcher::LeavePlace();
                        Scripts::AutomationTaskRunner::StopShells(
                            shells,
                            std::chrono::duration_cast<std::chrono::milliseconds>(AutomationStopGrace));
                    },
                    [shells]
                    { Scripts::AutomationTaskRunner::StopShells(shells, std::chrono::milliseconds(0)); });
            return HandlerResult::Continue;
        });

    dispatcher.SetHandler(ns1__Command__GET_USCORERUNNING_USCOREAUTOMATION_USCORETASKS,
                          [&dispatcher, service, computerId, makeConnection](const ns1__Request& request)
                          {
                              dispatcher.StartCommandThread(
                                  request.Command,
                                  [running = service->runner.RunningTasks(), id = computerId(),
                                   makeConnection] { SendRunningTasks(running, id, makeConnection); });
                              return HandlerResult::Continue;
                          });

    dispatcher.SetHandler(ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTIONS,
                          [&dispatcher](const ns1__Request& request)
                          {
                              if (!request.Arguments)
                                  return HandlerResult::Continue;
                              OVIK_LOG(debug) << "Get automation ad-hoc executions - Arguments: "
                                              << Util::LogSafeText(*request.Arguments);
                              dispatcher.StartCommandThread(request.Command,
                                                            [argument = *request.Arguments]
                                                            {
                                                                if (const auto runner =
                                                                        std::atomic_load(&g_automationAdHoc))
                                                                    runner->SendExecutions(argument);
                                                            });
                              return HandlerResult::Continue;
                          });

    dispatcher.SetHandler(ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION_USCORERESULT,
                          [&dispatcher](const ns1__Request& request)
                          {
                              if (!request.Arguments)
                                  return HandlerResult::Continue;
                              OVIK_LOG(debug) << "Get automation ad-hoc execution result - Arguments: "
                                              << Util::LogSafeText(*request.Arguments);
                              dispatcher.StartCommandThread(
                                  request.Command,
                                  [argument = *request.Arguments]
                                  {
                                      const auto items = TwoItems(argument, "");
                                      const auto runner = std::atomic_load(&g_automationAdHoc);
                                      if (items && runner)
                                          runner->SendExecutionResult(items->first, items->second);
                                  });
                              return HandlerResult::Continue;
                          });

    dispatcher.SetHandler(
        ns1__Command__STOP_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION,
        [&dispatcher](const ns1__Request& request)
        {
            LogCommandRequest(&request);
            if (!request.Arguments)
                return HandlerResult::Continue;
            OVIK_LOG(debug) << "Stop automation ad-hoc script - Arguments: "
                            << Util::LogSafeText(*request.Arguments);
            // A stop blocks for the grace period of the script's process group.
            dispatcher.StartCommandThread(
                request.Command,
                [argument = *request.Arguments]
                {
                    // The grace holds no other stop back. At most one stop of
                    // a running execution waits one: the others find it stopped.
                    CommandDispatcher::LeavePlace();
                    const auto items = TwoItems(
                        argument, "Stop automation ad-hoc script error - Arguments Out of Range error: ");
                    if (!items)
                        return;
                    OVIK_LOG(debug) << "Stop automation ad-hoc script decoded arguments. uuid: "
                                    << Util::LogSafeText(items->first)
                                    << " end_time: " << Util::LogSafeText(items->second);
                    if (const auto runner = std::atomic_load(&g_automationAdHoc))
                        runner->StopExecution(items->first, items->second);
                });
            return HandlerResult::Continue;
        });

    dispatcher.SetHandler(ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT,
                          [&dispatcher, computerId, makeConnection](const ns1__Request& request)
                          {
                              LogCommandRequest(&request);
                              if (!request.Arguments)
                                  return HandlerResult::Continue;
                              OVIK_LOG(debug) << "Execute automation ad-hoc script - Arguments: "
                                              << Util::LogSafeText(*request.Arguments);
                              // Known before it may wait for a place, so that a stop finds it.
                              const auto items = Util::ParseLengthPrefixedList(*request.Arguments);
                              if (const auto runner = std::atomic_load(&g_automationAdHoc);
                                  runner && items.size() >= 5)
                                  runner->Expect(items[0], items[2], items[3], items[1]);
                              dispatcher.StartCommandThread(
                                  request.Command,
                                  [argument = *request.Arguments, id = computerId(), makeConnection]
                                  { ExecuteAdHocScript(argument, id, makeConnection); },
                                  [argument = *request.Arguments] { ReportRefusedAdHocScript(argument); });
                              return HandlerResult::Continue;
                          });
}
