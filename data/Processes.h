#pragma once

#include "data/IProcesses.h"

#include <memory>
#include <optional>
#include <string>

namespace Util
{
class IProcessFactory;
class IUtilFactory;
} // namespace Util

namespace Data
{
// Lists the processes by running ps; keeps no state between calls, so any
// number of threads may use one object.
class Processes : public IProcesses
{
  public:
    explicit Processes(const Util::IUtilFactory& utilFactory);
    ~Processes() override;

    std::vector<Types::ProcessInfo> GetProcesses() const override;
    std::vector<Types::ProcessInfo> GetProcessesSortedBy(SortOrder order) const override;

    // Exposed for tests and benchmarks: the records of one ps listing, and one
    // processor-time column in whole seconds (absent when its form is unknown).
    static std::vector<Types::ProcessInfo> ParseListing(const std::string& output);
    static std::optional<std::uint64_t> ParseCpuTime(const std::string& text);

  private:
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
};
} // namespace Data
