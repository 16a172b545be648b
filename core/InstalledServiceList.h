#pragma once

#include "data/ServiceTypes.h"

#include <memory>
#include <vector>

class ns1__InstalledService;

// A service list as the records of SetAllServices. The records point into the
// list's own copy of the services, so it must outlive the call that sends them;
// it is neither copied nor moved.
class InstalledServiceList
{
  public:
    explicit InstalledServiceList(const std::vector<Data::ServiceInfo>& services);
    ~InstalledServiceList();
    InstalledServiceList(const InstalledServiceList&) = delete;
    InstalledServiceList& operator=(const InstalledServiceList&) = delete;

    // One record per service, in list order; owned by the list.
    const std::vector<ns1__InstalledService*>& Records() const { return m_recordView; }

  private:
    std::vector<Data::ServiceInfo> m_services; // never resized after construction
    std::vector<std::unique_ptr<ns1__InstalledService>> m_records;
    std::vector<ns1__InstalledService*> m_recordView;
};
