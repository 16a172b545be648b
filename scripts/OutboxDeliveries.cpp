#include "scripts/OutboxDeliveries.h"

#include "common/LogManager.h"

#include <algorithm>

namespace Scripts
{
namespace
{
// The outbox whose delivery this thread runs.
thread_local const OutboxDeliveries* t_delivering = nullptr;
} // namespace

OutboxDeliveries::Delivery::Delivery(OutboxDeliveries& deliveries)
    : m_deliveries(deliveries), m_number(deliveries.Begin()), m_outer(t_delivering)
{
    t_delivering = &deliveries;
}

OutboxDeliveries::Delivery::~Delivery()
{
    t_delivering = m_outer;
    m_deliveries.End(m_number);
}

std::uint64_t OutboxDeliveries::Begin()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(++m_next);
    return m_next;
}

void OutboxDeliveries::End(std::uint64_t number)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(number);
    // What none of the deliveries in flight took went before the server took it.
    const auto ended = std::remove_if(m_givenUp.begin(), m_givenUp.end(),
                                      [number](GivenUp& given)
                                      {
                                          given.waitsFor.erase(number);
                                          if (!given.waitsFor.empty())
                                              return false;
                                          OVIK_LOG(warning) << given.warning;
                                          return true;
                                      });
    m_givenUp.erase(ended, m_givenUp.end());
}

void OutboxDeliveries::GaveUp(std::int64_t row, std::string warning, std::string taken)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open.empty())
    {
        OVIK_LOG(warning) << warning;
        return;
    }
    // Cut, then removed: the last is what it lost.
    std::set<std::uint64_t> waitsFor = m_open;
    const auto earlier = std::find_if(m_givenUp.begin(), m_givenUp.end(),
                                      [row](const GivenUp& each) { return each.row == row; });
    if (earlier != m_givenUp.end())
    {
        waitsFor.insert(earlier->waitsFor.begin(), earlier->waitsFor.end());
        m_givenUp.erase(earlier);
    }
    m_givenUp.push_back({row, std::move(warning), std::move(taken), std::move(waitsFor)});
}

void OutboxDeliveries::Taken(std::int64_t row)
{
    if (t_delivering != this)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto given = std::find_if(m_givenUp.begin(), m_givenUp.end(),
                                    [row](const GivenUp& each) { return each.row == row; });
    if (given == m_givenUp.end())
        return;
    OVIK_LOG(info) << given->taken;
    m_givenUp.erase(given);
}
} // namespace Scripts
