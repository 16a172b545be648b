#pragma once

#include "core/INetwork.h"

#include <functional>
#include <memory>

class Connection;

namespace Core
{
class Network : public INetwork
{
  public:
    // makeConnection stands in for the configured connection (tests); empty:
    // a Connection with the current configuration's settings at each call.
    explicit Network(std::function<std::unique_ptr<Connection>()> makeConnection = {});

    bool SendTrackableCommandOutcome(const std::string& computerId,
                                     const TrackableCommandReport& report) override;
    bool SendWorkflowActionStatus(const std::string& computerId, const WorkflowActionStatus& status) override;

  private:
    std::unique_ptr<Connection> CreateConnection() const;

    std::function<std::unique_ptr<Connection>()> m_makeConnection;
};
} // namespace Core
