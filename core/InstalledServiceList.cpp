#include "core/InstalledServiceList.h"

#include "soapH.h"

namespace
{
ns1__ServiceControllerStatus StatusOf(Data::ServiceState state)
{
    switch (state)
    {
    case Data::ServiceState::StartPending:
        return ns1__ServiceControllerStatus__StartPending;
    case Data::ServiceState::StopPending:
        return ns1__ServiceControllerStatus__StopPending;
    case Data::ServiceState::Running:
        return ns1__ServiceControllerStatus__Running;
    case Data::ServiceState::ContinuePending:
        return ns1__ServiceControllerStatus__ContinuePending;
    case Data::ServiceState::PausePending:
        return ns1__ServiceControllerStatus__PausePending;
    case Data::ServiceState::Paused:
        return ns1__ServiceControllerStatus__Paused;
    default:
        // Stopped, and whatever else a state may hold.
        return ns1__ServiceControllerStatus__Stopped;
    }
}
} // namespace

InstalledServiceList::InstalledServiceList(const std::vector<Data::ServiceInfo>& services)
    : m_services(services)
{
    m_records.reserve(m_services.size());
    m_recordView.reserve(m_services.size());
    for (auto& service : m_services)
    {
        auto record = std::make_unique<ns1__InstalledService>();
        record->Name = &service.Name;
        record->DisplayName = &service.Description;
        record->Status = StatusOf(service.State);
        record->CanStop = false;
        record->CanPauseAndContinue = false;
        record->IsDisabled = false;
        record->IsMissed = &service.IsMissed;
        m_recordView.push_back(record.get());
        m_records.push_back(std::move(record));
    }
}

InstalledServiceList::~InstalledServiceList() = default;
