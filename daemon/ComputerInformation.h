#pragma once

// The full registration record, the fingerprint that decides when it is sent
// again, and the uptime text.

#include "soapStub.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// The values the fingerprint is made of.
struct FingerprintInputs
{
    std::string ComputerName; // as configured
    std::optional<std::string> HostName;
    std::string Group; // as configured
    std::string Features;
    bool Maintenance = false;
};

// name-group-forever-features-maintenance.
std::string MakeRegistrationFingerprint(const FingerprintInputs& inputs);
// The fingerprint of the current state; empty while the data source is missing
// or stopped.
std::string BuildRegistrationFingerprint();

// The uptime text of the process-wide data source (core/UptimeText.h).
std::string GetUptimeText();

// The record and the texts it points to, alive together.
class ComputerInformationRecord
{
  public:
    ComputerInformationRecord();
    ~ComputerInformationRecord();
    ComputerInformationRecord(const ComputerInformationRecord&) = delete;
    ComputerInformationRecord& operator=(const ComputerInformationRecord&) = delete;

    ns1__ComputerInformation* Get() { return &m_record; }

    std::string Identifier, Name, Group, Description, UpTime, ClientVersion, Features, SerialNumber,
        SystemFieldsHash;

  private:
    ns1__ComputerInformation m_record;
    friend std::unique_ptr<ComputerInformationRecord> BuildComputerInformation();
};

// Filled from the configuration, the policy, the data source and the shared
// monitoring values.
std::unique_ptr<ComputerInformationRecord> BuildComputerInformation();
