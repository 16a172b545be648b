#pragma once

#include <cstdint>
#include <optional>

// Internal priority of a notification. The server and the group policy use this
// order; config.xml numbers the same levels the other way round.
enum class NotificationPriority : std::int32_t
{
    Low = 0,
    Normal = 1,
    Elevated = 2,
    Critical = 3,
};

// config.xml writes 0 for the most urgent level, so its scale is reversed.
inline std::optional<NotificationPriority> NotificationPriorityFromConfig(std::int32_t value)
{
    if (value < 0 || value > 3)
        return std::nullopt;
    return static_cast<NotificationPriority>(3 - value);
}

inline std::optional<NotificationPriority> NotificationPriorityFromInt(std::int32_t value)
{
    if (value < 0 || value > 3)
        return std::nullopt;
    return static_cast<NotificationPriority>(value);
}
