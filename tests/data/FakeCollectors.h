#pragma once

#include "data/INetworkCollector.h"
#include "data/ISystemCollector.h"
#include "data/NetworkTypes.h"
#include "data/SystemTypes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Test
{
// A gate that a slow collector waits at until the test opens it.
class Gate
{
  public:
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Called by the collector: marks that it arrived, then waits for the gate.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrivals;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool WaitForArrival(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_arrivals >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_arrivals = 0;
};

// Answers with a generation number that every adapter list call increases, so
// readers can tell whole lists from mixed ones.
class FakeNetworkCollector : public Data::INetworkCollector
{
  public:
    void Stop() override { ++stops; }
    std::optional<std::string> GetMacAddress(const std::string& name) const override
    {
        return "mac-of-" + name;
    }
    std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const override
    {
        gate.Pass();
        const int generation = ++adapterCalls;
        if (!answerAdapters)
            return std::nullopt;
        if (throwOnAdapters)
            throw std::runtime_error("adapter enumeration broke");
        std::vector<Types::NetworkAdapter> adapters(3);
        for (auto& adapter : adapters)
            adapter.name = "eth" + std::to_string(generation);
        return adapters;
    }
    std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() override
    {
        Types::NetworkUsage usage;
        usage.interfaceName = "live";
        return std::vector<Types::NetworkUsage>{usage};
    }

    mutable Gate gate;
    mutable std::atomic<int> adapterCalls{0};
    std::atomic<int> stops{0};
    std::atomic<bool> answerAdapters{true};
    std::atomic<bool> throwOnAdapters{false};
};

class FakeSystemCollector : public Data::ISystemCollector
{
  public:
    void Stop() override { ++stops; }
    std::optional<std::string> GetHostname() override { return std::string("host"); }
    std::optional<std::string> GetMachineArchitecture() override { return std::string("x86_64"); }
    std::optional<std::string> GetAgentArchitecture() override { return std::string("x64"); }
    std::optional<Types::SystemData> GetSystemData() override
    {
        gate.Pass();
        ++refreshes;
        Types::SystemData data;
        data.model = "model-" + std::to_string(refreshes.load());
        return data;
    }
    std::optional<Types::ProcessorData> GetProcessorData() override
    {
        if (!answerProcessor)
            return std::nullopt;
        Types::ProcessorData data;
        data.name = "cpu-" + std::to_string(refreshes.load());
        return data;
    }
    std::optional<Types::BiosData> GetBiosData() override
    {
        Types::BiosData data;
        data.version = "bios-" + std::to_string(refreshes.load());
        return data;
    }

    Gate gate;
    std::atomic<int> refreshes{0};
    std::atomic<int> stops{0};
    std::atomic<bool> answerProcessor{true};
};
} // namespace Test
