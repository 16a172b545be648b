#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// The display name of a priority: "Low", "Normal", "Elevated", "Critical", and
// "Unknown" for any other value.
inline std::string NotificationPriorityName(std::int32_t priority)
{
    switch (priority)
    {
    case 0:
        return "Low";
    case 1:
        return "Normal";
    case 2:
        return "Elevated";
    case 3:
        return "Critical";
    default:
        return "Unknown";
    }
}

inline std::string NotificationPriorityName(NotificationPriority priority)
{
    return NotificationPriorityName(static_cast<std::int32_t>(priority));
}
