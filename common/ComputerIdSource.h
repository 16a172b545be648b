#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace Core
{
// Where a long-lived service reads the computer identifier each time it names
// the computer to the server: CHANGE_UNIQUE_IDENTIFIER replaces the identifier
// while the services live on. A fixed text reads as itself.
class ComputerIdSource
{
  public:
    template <typename Read, typename = std::enable_if_t<std::is_invocable_r_v<std::string, Read&>>>
    ComputerIdSource(Read read) : m_read(std::move(read))
    {
    }
    ComputerIdSource(std::string id) : m_read([id = std::move(id)] { return id; }) {}
    ComputerIdSource(const char* id) : ComputerIdSource(std::string(id)) {}

    std::string operator()() const { return m_read ? m_read() : std::string(); }

  private:
    std::function<std::string()> m_read;
};
} // namespace Core
