#pragma once

#include <type_traits>
#include <utility>

namespace Util
{
// Runs a clean-up when it leaves scope, on every exit path. Movable, so it can
// be returned from MakeScopeGuard; a moved-from guard does nothing.
template <typename Callable> class ScopeGuard
{
  public:
    explicit ScopeGuard(Callable callable) : m_callable(std::move(callable)) {}
    ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<Callable>)
        : m_callable(std::move(other.m_callable)), m_active(other.m_active)
    {
        other.m_active = false;
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    ~ScopeGuard()
    {
        if (m_active)
            m_callable();
    }

    // The clean-up will not run.
    void Dismiss() noexcept { m_active = false; }

  private:
    Callable m_callable;
    bool m_active = true;
};

template <typename Callable> ScopeGuard<std::decay_t<Callable>> MakeScopeGuard(Callable&& callable)
{
    return ScopeGuard<std::decay_t<Callable>>(std::forward<Callable>(callable));
}
} // namespace Util
