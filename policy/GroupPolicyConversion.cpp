#include "policy/GroupPolicyConversion.h"

#include "protobuf/GroupPolicyData.pb.h"

#include <cstdint>
#include <vector>

namespace GroupPolicy
{
namespace
{
using ZN::Monitor::Types::GroupPolicies::GroupPolicyData;
using ZN::Monitor::Types::GroupPolicies::GroupPolicyService;
using ZN::Monitor::Types::ProtobufGenerics::DecimalValue;

// An absent wrapper means the policy leaves the value open.
template <typename T, typename Wrapper>
void SetNullable(std::optional<T>& target, bool present, const Wrapper& wrapper)
{
    if (present)
        target = wrapper.value();
    else
        target.reset();
}

void KeepPriority(NotificationPriority& target, std::int32_t value)
{
    if (auto priority = NotificationPriorityFromInt(value))
        target = *priority;
}

// Thresholds such as 7.5 per cent keep their fraction.
double DecimalToDouble(bool present, const DecimalValue& value)
{
    if (!present)
        return 0.0;
    return static_cast<double>(value.units()) + static_cast<double>(value.nanos()) / 1e9;
}

// A field the schema knows that arrived with another wire type lands among the
// unknown fields; such a message is malformed, not a policy with gaps.
bool HasMistypedFields(const google::protobuf::Message& message)
{
    const auto* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    const auto& unknown = reflection->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i)
        if (descriptor->FindFieldByNumber(unknown.field(i).number()) != nullptr)
            return true;
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const auto* field : fields)
    {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated())
        {
            for (int j = 0; j < reflection->FieldSize(message, field); ++j)
                if (HasMistypedFields(reflection->GetRepeatedMessage(message, field, j)))
                    return true;
        }
        else if (HasMistypedFields(reflection->GetMessage(message, field)))
        {
            return true;
        }
    }
    return false;
}
} // namespace

bool ParseGroupPolicyData(PolicySettings& settings, const std::string& bytes)
{
    GroupPolicyData data;
    if (!data.ParseFromString(bytes) || HasMistypedFields(data))
        return false;
    ConvertGroupPolicyData(settings, data);
    return true;
}

void ConvertGroupPolicyService(PolicyService& service, const GroupPolicyService& message)
{
    service.Name = message.name();
    service.Description = message.description();
    service.NotStartedAction =
        NotStartedActionFromInt(message.notstartedaction()).value_or(NotStartedAction::Ignore);
}

// Fields of the message that the agent has no use for (remote control, the
// ticketing and paging integrations, e-mail, event logs, processes and
// performance counters) are not read.
void ConvertGroupPolicyData(PolicySettings& settings, const GroupPolicyData& data)
{
    SetNullable(settings.General().AllowLogin, data.has_allowlogin(), data.allowlogin());
    SetNullable(settings.General().AllowLock, data.has_allowlock(), data.allowlock());
    SetNullable(settings.General().AllowLogoff, data.has_allowlogoff(), data.allowlogoff());
    SetNullable(settings.General().AllowRestart, data.has_allowrestart(), data.allowrestart());
    SetNullable(settings.General().AllowShutDown, data.has_allowshutdown(), data.allowshutdown());
    SetNullable(settings.General().AllowPowerOff, data.has_allowpoweroff(), data.allowpoweroff());
    SetNullable(settings.General().AllowSuspend, data.has_allowsuspend(), data.allowsuspend());
    SetNullable(settings.General().AllowHibernate, data.has_allowhibernate(), data.allowhibernate());
    SetNullable(settings.General().ForceLogoff, data.has_forcelogoff(), data.forcelogoff());
    SetNullable(settings.General().ForceRestart, data.has_forcerestart(), data.forcerestart());
    SetNullable(settings.General().ForceShutDown, data.has_forceshutdown(), data.forceshutdown());
    SetNullable(settings.General().ForcePowerOff, data.has_forcepoweroff(), data.forcepoweroff());
    SetNullable(settings.General().ForceSuspend, data.has_forcesuspend(), data.forcesuspend());
    SetNullable(settings.General().ForceHibernate, data.has_forcehibernate(), data.forcehibernate());
    SetNullable(settings.General().HideKnownSystemProcesses, data.has_hideknownsystemprocesses(),
                data.hideknownsystemprocesses());
    SetNullable(settings.General().EventLogEventsPerPage, data.has_eventlogeventsperpage(),
                data.eventlogeventsperpage());
    settings.General().UnitOfMeasure = data.unitofmeasure();
    SetNullable(settings.Network().MonitorPing, data.has_monitorping(), data.monitorping());
    settings.Network().PingServer = data.pingserver();
    SetNullable(settings.Status().SendNotificationWhenOffline, data.has_sendnotificationwhenoffline(),
                data.sendnotificationwhenoffline());
    SetNullable(settings.Status().SendNotificationOnStartUp, data.has_sendnotificationonstartup(),
                data.sendnotificationonstartup());
    SetNullable(settings.Status().SendNotificationOnShutDown, data.has_sendnotificationonshutdown(),
                data.sendnotificationonshutdown());
    SetNullable(settings.Status().SendNotificationOnSuspend, data.has_sendnotificationonsuspend(),
                data.sendnotificationonsuspend());
    // The wake-up switch travels like its neighbours; without it its priority would
    // stand alone.
    SetNullable(settings.Status().SendNotificationOnWakeUp, data.has_sendnotificationonwakeup(),
                data.sendnotificationonwakeup());
    SetNullable(settings.Status().SendNotificationOnLowBattery, data.has_sendnotificationonlowbattery(),
                data.sendnotificationonlowbattery());
    SetNullable(settings.Status().SendNotificationOnUserLogin, data.has_sendnotificationonuserlogin(),
                data.sendnotificationonuserlogin());
    SetNullable(settings.Status().SendNotificationOnUserLogout, data.has_sendnotificationonuserlogout(),
                data.sendnotificationonuserlogout());
    SetNullable(settings.Status().SendNotificationWhenIPChanged, data.has_sendnotificationwhenipchanged(),
                data.sendnotificationwhenipchanged());
    SetNullable(settings.Status().SendNotificationOnWindowsUpdates,
                data.has_sendnotificationonwindowsupdates(), data.sendnotificationonwindowsupdates());
    SetNullable(settings.Status().SendNotificationOnWindowsUpdatesIgnoreImportant,
                data.has_sendnotificationonwindowsupdatesignoreimportant(),
                data.sendnotificationonwindowsupdatesignoreimportant());
    SetNullable(settings.Status().SendNotificationOnApplicationInstall,
                data.has_sendnotificationonapplicationinstall(), data.sendnotificationonapplicationinstall());
    SetNullable(settings.Status().SendNotificationOnApplicationUninstall,
                data.has_sendnotificationonapplicationuninstall(),
                data.sendnotificationonapplicationuninstall());
    SetNullable(settings.Status().SendNotificationOnUSBDeviceInsert,
                data.has_sendnotificationonusbdeviceinsert(), data.sendnotificationonusbdeviceinsert());
    SetNullable(settings.Status().SendNotificationOnUSBDeviceRemove,
                data.has_sendnotificationonusbdeviceremove(), data.sendnotificationonusbdeviceremove());
    SetNullable(settings.Status().SendNotificationOnSMARTWarning, data.has_sendnotificationonsmartwarning(),
                data.sendnotificationonsmartwarning());
    SetNullable(settings.Status().SendNotificationOnAntivirusDisabled,
                data.has_sendnotificationonantivirusdisabled(), data.sendnotificationonantivirusdisabled());
    SetNullable(settings.Status().SendNotificationOnAntivirusOutOfDate,
                data.has_sendnotificationonantivirusoutofdate(), data.sendnotificationonantivirusoutofdate());
    SetNullable(settings.Status().SendNotificationOnFirewallDisabled,
                data.has_sendnotificationonfirewalldisabled(), data.sendnotificationonfirewalldisabled());
    SetNullable(settings.MonitoredServices().SendNotificationOnServiceStop,
                data.has_sendnotificationonservicestop(), data.sendnotificationonservicestop());
    settings.MonitoredServices().NotificationOnServiceStopMinutes =
        static_cast<std::int64_t>(data.notificationonservicestopminutes());
    SetNullable(settings.Performance().SendNotificationOnLowMemory, data.has_sendnotificationonlowmemory(),
                data.sendnotificationonlowmemory());
    settings.Performance().LowMemoryPercentage = data.lowmemorypercentage();
    settings.Performance().LowMemoryTimeInterval = static_cast<std::int64_t>(data.lowmemorytimeinterval());
    SetNullable(settings.Performance().SendNotificationOnCPUUsage, data.has_sendnotificationoncpuusage(),
                data.sendnotificationoncpuusage());
    settings.Performance().CPUUsagePercentage = data.cpuusagepercentage();
    settings.Performance().CPUUsageTimeInterval = static_cast<std::int64_t>(data.cpuusagetimeinterval());
    SetNullable(settings.Performance().SendNotificationOnBelowCPUUsage,
                data.has_sendnotificationonbelowcpuusage(), data.sendnotificationonbelowcpuusage());
    settings.Performance().BelowCPUUsagePercentage = data.belowcpuusagepercentage();
    settings.Performance().BelowCPUUsageTimeInterval =
        static_cast<std::int64_t>(data.belowcpuusagetimeinterval());
    SetNullable(settings.Performance().SendNotificationOnPortNotAccessible,
                data.has_sendnotificationonportnotaccessible(), data.sendnotificationonportnotaccessible());
    settings.Performance().PortInterval = static_cast<std::int64_t>(data.portinterval());
    settings.Storage().SendNotificationOnLowStorageSpaceSystem =
        data.sendnotificationonlowstoragespacesystem();
    settings.Storage().LowStorageSpaceSystem =
        DecimalToDouble(data.has_lowstoragespacesystem(), data.lowstoragespacesystem());
    settings.Storage().LowStorageSpaceSystemPercentage = data.lowstoragespacesystempercentage();
    settings.Storage().SendNotificationOnLowStorageSpaceOther = data.sendnotificationonlowstoragespaceother();
    settings.Storage().LowStorageSpaceOther =
        DecimalToDouble(data.has_lowstoragespaceother(), data.lowstoragespaceother());
    settings.Storage().LowStorageSpaceOtherPercentage = data.lowstoragespaceotherpercentage();
    settings.Storage().DisableLocalStorageNotifications = data.disablelocalstoragenotifications();
    SetNullable(settings.SystemDetails().DisplayCPU, data.has_displaycpu(), data.displaycpu());
    SetNullable(settings.SystemDetails().DisplayMemory, data.has_displaymemory(), data.displaymemory());
    SetNullable(settings.SystemDetails().DisplayIPAddress, data.has_displayipaddress(),
                data.displayipaddress());
    SetNullable(settings.SystemDetails().DisplayPing, data.has_displayping(), data.displayping());
    SetNullable(settings.SystemDetails().DisplayAssets, data.has_displayassets(), data.displayassets());
    SetNullable(settings.SystemDetails().DisplayNotes, data.has_displaynotes(), data.displaynotes());
    SetNullable(settings.SystemDetails().DisplayHardwareInformation, data.has_displayhardwareinformation(),
                data.displayhardwareinformation());
    SetNullable(settings.SystemDetails().DisplayNetwork, data.has_displaynetwork(), data.displaynetwork());
    SetNullable(settings.SystemDetails().DisplayPorts, data.has_displayports(), data.displayports());
    SetNullable(settings.SystemDetails().DisplayPingResponses, data.has_displaypingresponses(),
                data.displaypingresponses());
    SetNullable(settings.SystemDetails().DisplayHardDisks, data.has_displayharddisks(),
                data.displayharddisks());
    SetNullable(settings.SystemDetails().DisplayPrinters, data.has_displayprinters(), data.displayprinters());
    SetNullable(settings.SystemDetails().DisplayServices, data.has_displayservices(), data.displayservices());
    SetNullable(settings.SystemDetails().DisplayProcesses, data.has_displayprocesses(),
                data.displayprocesses());
    SetNullable(settings.SystemDetails().DisplayCertificates, data.has_displaycertificates(),
                data.displaycertificates());
    SetNullable(settings.SystemDetails().DisplayWebSites, data.has_displaywebsites(), data.displaywebsites());
    SetNullable(settings.SystemDetails().DisplayScheduledTasks, data.has_displayscheduledtasks(),
                data.displayscheduledtasks());
    SetNullable(settings.SystemDetails().DisplayPerformanceCounters, data.has_displayperformancecounters(),
                data.displayperformancecounters());
    SetNullable(settings.SystemDetails().DisplayUsers, data.has_displayusers(), data.displayusers());
    SetNullable(settings.SystemDetails().DisplayUserChats, data.has_displayuserchats(),
                data.displayuserchats());
    SetNullable(settings.SystemDetails().DisplayLiveScreen, data.has_displaylivescreen(),
                data.displaylivescreen());
    SetNullable(settings.SystemDetails().DisplayWebCam, data.has_displaywebcam(), data.displaywebcam());
    SetNullable(settings.SystemDetails().DisplayEventLog, data.has_displayeventlog(), data.displayeventlog());
    SetNullable(settings.SystemDetails().DisplayTerminal, data.has_displayterminal(), data.displayterminal());
    SetNullable(settings.SystemDetails().DisplayPowerShell, data.has_displaypowershell(),
                data.displaypowershell());
    SetNullable(settings.SystemDetails().DisplayScripts, data.has_displayscripts(), data.displayscripts());
    SetNullable(settings.SystemDetails().DisplayRemoteDesktop, data.has_displayremotedesktop(),
                data.displayremotedesktop());
    SetNullable(settings.SystemDetails().DisplayIIS, data.has_displayiis(), data.displayiis());
    SetNullable(settings.SystemDetails().DisplayActiveDirectory, data.has_displayactivedirectory(),
                data.displayactivedirectory());
    SetNullable(settings.SystemDetails().DisplayExchange, data.has_displayexchange(), data.displayexchange());
    SetNullable(settings.SystemDetails().DisplayHyperV, data.has_displayhyperv(), data.displayhyperv());
    SetNullable(settings.SystemDetails().DisplayVMware, data.has_displayvmware(), data.displayvmware());
    SetNullable(settings.SystemDetails().DisplaySqlServer, data.has_displaysqlserver(),
                data.displaysqlserver());
    SetNullable(settings.SystemDetails().DisplayXenServer, data.has_displayxenserver(),
                data.displayxenserver());
    SetNullable(settings.SystemDetails().DisplayAmazon, data.has_displayamazon(), data.displayamazon());
    SetNullable(settings.SystemDetails().DisplayAzure, data.has_displayazure(), data.displayazure());
    SetNullable(settings.SystemDetails().DisplaySNMP, data.has_displaysnmp(), data.displaysnmp());
    SetNullable(settings.SystemDetails().DisplayWindowsServerBackup, data.has_displaywindowsserverbackup(),
                data.displaywindowsserverbackup());
    SetNullable(settings.SystemDetails().DisplaySCOM, data.has_displayscom(), data.displayscom());
    SetNullable(settings.SystemDetails().DisplayERA, data.has_displayera(), data.displayera());
    SetNullable(settings.SystemDetails().DisplayStorageCraft, data.has_displaystoragecraft(),
                data.displaystoragecraft());
    SetNullable(settings.SystemDetails().DisplayWSUS, data.has_displaywsus(), data.displaywsus());
    SetNullable(settings.SystemDetails().DisplayWindowsUpdates, data.has_displaywindowsupdates(),
                data.displaywindowsupdates());
    SetNullable(settings.SystemDetails().DisplayInstalledApplications,
                data.has_displayinstalledapplications(), data.displayinstalledapplications());
    SetNullable(settings.SystemDetails().DisplayTesmarkVersion, data.has_displaytesmarkversion(),
                data.displaytesmarkversion());
    SetNullable(settings.SystemDetails().DisplaySecurityCenter, data.has_displaysecuritycenter(),
                data.displaysecuritycenter());
    SetNullable(settings.SystemDetails().DisplayLogin, data.has_displaylogin(), data.displaylogin());
    SetNullable(settings.SystemDetails().DisplayLock, data.has_displaylock(), data.displaylock());
    SetNullable(settings.SystemDetails().DisplayLogoff, data.has_displaylogoff(), data.displaylogoff());
    SetNullable(settings.SystemDetails().DisplayRestart, data.has_displayrestart(), data.displayrestart());
    SetNullable(settings.SystemDetails().DisplayShutDown, data.has_displayshutdown(), data.displayshutdown());
    SetNullable(settings.SystemDetails().DisplayPowerOff, data.has_displaypoweroff(), data.displaypoweroff());
    SetNullable(settings.SystemDetails().DisplaySuspend, data.has_displaysuspend(), data.displaysuspend());
    SetNullable(settings.SystemDetails().DisplayHibernate, data.has_displayhibernate(),
                data.displayhibernate());
    SetNullable(settings.SystemDetails().DisplayWakeUp, data.has_displaywakeup(), data.displaywakeup());
    SetNullable(settings.SystemDetails().DisplayMaintenanceMode, data.has_displaymaintenancemode(),
                data.displaymaintenancemode());
    SetNullable(settings.Syslog().EnableSyslog, data.has_enablesyslog(), data.enablesyslog());
    settings.Syslog().SyslogServer = data.syslogserver();
    settings.Syslog().SyslogPort = static_cast<std::uint16_t>(data.syslogport());
    settings.Syslog().EnableSyslogReport = data.enablesyslogreport();
    settings.Syslog().SyslogReportIntervalMinutes =
        static_cast<std::int64_t>(data.syslogreportintervalminutes());
    settings.Syslog().EnableSyslogProcessorReport = data.enablesyslogprocessorreport();
    settings.Syslog().EnableSyslogMemoryReport = data.enablesyslogmemoryreport();
    settings.Syslog().EnableSyslogDiskReport = data.enablesyslogdiskreport();
    settings.Syslog().EnableSyslogUsersReport = data.enablesyslogusersreport();
    settings.Syslog().EnableSyslogNetworkReport = data.enablesyslognetworkreport();
    settings.Syslog().EnableSyslogPingReport = data.enablesyslogpingreport();
    settings.Syslog().EnableSyslogPingResponseReport = data.enablesyslogpingresponsereport();
    settings.Syslog().SyslogReportUseCustomServer = data.syslogreportusecustomserver();
    settings.Syslog().SyslogReportCustomServer = data.syslogreportcustomserver();
    settings.Syslog().SyslogReportCustomServerPort =
        static_cast<std::uint16_t>(data.syslogreportcustomserverport());
    settings.Status().PrioritySendNotificationOnStartUp =
        NotificationPriorityFromInt(data.prioritysendnotificationonstartup());
    settings.Status().PrioritySendNotificationOnShutDown =
        NotificationPriorityFromInt(data.prioritysendnotificationonshutdown());
    settings.Status().PrioritySendNotificationOnSuspend =
        NotificationPriorityFromInt(data.prioritysendnotificationonsuspend());
    settings.Status().PrioritySendNotificationOnWakeUp =
        NotificationPriorityFromInt(data.prioritysendnotificationonwakeup());
    settings.Status().PrioritySendNotificationOnLowBattery =
        NotificationPriorityFromInt(data.prioritysendnotificationonlowbattery());
    settings.Status().PrioritySendNotificationOnUserLogin =
        NotificationPriorityFromInt(data.prioritysendnotificationonuserlogin());
    settings.Status().PrioritySendNotificationOnUserLogout =
        NotificationPriorityFromInt(data.prioritysendnotificationonuserlogout());
    settings.Status().PrioritySendNotificationWhenIPChanged =
        NotificationPriorityFromInt(data.prioritysendnotificationwhenipchanged());
    settings.Status().PrioritySendNotificationOnWindowsUpdates =
        NotificationPriorityFromInt(data.prioritysendnotificationonwindowsupdates());
    settings.Status().PrioritySendNotificationOnApplicationInstall =
        NotificationPriorityFromInt(data.prioritysendnotificationonapplicationinstall());
    settings.Status().PrioritySendNotificationOnApplicationUninstall =
        NotificationPriorityFromInt(data.prioritysendnotificationonapplicationuninstall());
    settings.Status().PrioritySendNotificationOnUSBDeviceInsert =
        NotificationPriorityFromInt(data.prioritysendnotificationonusbdeviceinsert());
    settings.Status().PrioritySendNotificationOnUSBDeviceRemove =
        NotificationPriorityFromInt(data.prioritysendnotificationonusbdeviceremove());
    settings.Status().PrioritySendNotificationOnSMARTWarning =
        NotificationPriorityFromInt(data.prioritysendnotificationonsmartwarning());
    settings.Status().PrioritySendNotificationOnFirewallDisabled =
        NotificationPriorityFromInt(data.prioritysendnotificationonfirewalldisabled());
    settings.Status().PrioritySendNotificationOnAntivirusDisabled =
        NotificationPriorityFromInt(data.prioritysendnotificationonantivirusdisabled());
    settings.Status().PrioritySendNotificationOnAntivirusOutOfDate =
        NotificationPriorityFromInt(data.prioritysendnotificationonantivirusoutofdate());
    settings.Performance().PrioritySendNotificationOnLowMemory =
        NotificationPriorityFromInt(data.prioritysendnotificationonlowmemory());
    settings.Performance().PrioritySendNotificationOnCPUUsage =
        NotificationPriorityFromInt(data.prioritysendnotificationoncpuusage());
    settings.Performance().PrioritySendNotificationOnBelowCPUUsage =
        NotificationPriorityFromInt(data.prioritysendnotificationonbelowcpuusage());
    settings.Performance().PrioritySendNotificationOnPortNotAccessible =
        NotificationPriorityFromInt(data.prioritysendnotificationonportnotaccessible());
    settings.MonitoredServices().PrioritySendNotificationOnServiceStop =
        NotificationPriorityFromInt(data.prioritysendnotificationonservicestop());
    KeepPriority(settings.Storage().PrioritySendNotificationOnLowStorageSpaceSystem,
                 data.prioritysendnotificationonlowstoragespacesystem());
    KeepPriority(settings.Storage().PrioritySendNotificationOnLowStorageSpaceOther,
                 data.prioritysendnotificationonlowstoragespaceother());
    settings.MonitoredServices().Services.clear();
    for (const auto& message : data.services())
    {
        PolicyService service;
        ConvertGroupPolicyService(service, message);
        settings.MonitoredServices().Services.push_back(std::move(service));
    }
    settings.MonitoredServices().AutomaticallyStartedServicesNotStartedAction =
        NotStartedActionFromInt(data.automaticallystartedservicesnotstartedaction())
            .value_or(NotStartedAction::Ignore);
}
} // namespace GroupPolicy
