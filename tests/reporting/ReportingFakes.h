#pragma once

// Collectors and a package manager that answer what a test sets, for the
// reporting modules and the service.

#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/FakeUtilFactory.h"
#include "util/IPackageManager.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Test
{
class FakeHardware : public Data::IHardwareCollector
{
  public:
    void Stop() override {}
    std::optional<Types::CpuUsage> GetCpuUsage() override { return cpu; }
    std::optional<Types::MemoryData> GetMemoryData() override { return memory; }

    void SetIdle(double idle)
    {
        cpu = Types::CpuUsage{};
        cpu->idle = idle;
        cpu->user = 100.0 - idle;
    }
    void SetMemory(std::uint64_t total, std::uint64_t available, std::uint64_t buffers, std::uint64_t cached)
    {
        memory = Types::MemoryData{total, available, buffers, cached};
    }

    std::optional<Types::CpuUsage> cpu;
    std::optional<Types::MemoryData> memory;
};

class FakeTraffic : public Data::INetworkCollector
{
  public:
    void Stop() override {}
    std::optional<std::string> GetMacAddress(const std::string& name) const override
    {
        const auto found = macs.find(name);
        if (found == macs.end())
            return std::nullopt;
        return found->second;
    }
    std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const override { return adapters; }
    std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() override { return usage; }

    void SetUsage(std::vector<Types::NetworkUsage> rates) { usage = std::move(rates); }

    std::map<std::string, std::string> macs;
    std::optional<std::vector<Types::NetworkAdapter>> adapters;
    std::optional<std::vector<Types::NetworkUsage>> usage;
};

class FakeUpdates : public Util::IPackageManager
{
  public:
    explicit FakeUpdates(std::optional<std::vector<Util::PackageUpdate>> answer) : m_answer(std::move(answer))
    {
    }
    bool InstallPackage(const std::string&) const override { return false; }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() const override { return std::nullopt; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() const override { return m_answer; }
    std::optional<bool> IsRebootRequired() const override { return std::nullopt; }

  private:
    std::optional<std::vector<Util::PackageUpdate>> m_answer;
};

// A data source with the two fakes above, and a utility factory whose package
// manager answers with updates (none set: no list).
struct ReportingRig
{
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    FakeUtilFactory utilFactory{system};
    FakeDataSource dataSource;
    FakeHardware* hardware = nullptr;
    FakeTraffic* traffic = nullptr;
    std::optional<std::vector<Util::PackageUpdate>> updates;

    ReportingRig()
    {
        auto hardwareFake = std::make_unique<FakeHardware>();
        hardware = hardwareFake.get();
        dataSource.hardware = std::move(hardwareFake);
        auto trafficFake = std::make_unique<FakeTraffic>();
        traffic = trafficFake.get();
        dataSource.network = std::move(trafficFake);
        utilFactory.makePackageManager = [this] { return std::make_unique<FakeUpdates>(updates); };
    }
};
} // namespace Test
