#include "core/LoggedInUsersPayload.h"

#include "soapH.h"

#include <chrono>
#include <ctime>

namespace
{
std::int64_t WholeSeconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}
} // namespace

std::string LoggedInUsersPayload::ElapsedText(std::int64_t now, std::int64_t since)
{
    // A clock set back puts the log-on in the future: no time has passed yet.
    const std::uint64_t elapsed = since < now ? static_cast<std::uint64_t>(now - since) : 0;
    const auto days = elapsed / 86400;
    const auto hours = elapsed / 3600 - days * 24;
    const auto minutes = (elapsed % 3600) / 60;
    const auto seconds = elapsed % 60;
    std::string text;
    if (elapsed >= 86400)
        text += std::to_string(days) + " days, ";
    if (hours != 0)
        text += std::to_string(hours) + " hours, ";
    if (minutes != 0)
        text += std::to_string(minutes) + " minutes, ";
    text += std::to_string(seconds) + " seconds";
    return text;
}

std::string* LoggedInUsersPayload::NewText(std::string text)
{
    m_texts.push_back(std::make_unique<std::string>(std::move(text)));
    return m_texts.back().get();
}

LoggedInUsersPayload::LoggedInUsersPayload(const std::vector<Types::LoggedInUser>& sessions)
    : m_sessions(sessions)
{
    std::string* unknown = NewText("?");
    // The log-on times are read from this clock; time() is the kernel's coarse
    // clock, which can still show the second before, one second short.
    const std::int64_t now = WholeSeconds(std::chrono::system_clock::now());
    m_records.reserve(m_sessions.size());
    m_recordView.reserve(m_sessions.size());
    for (auto& session : m_sessions)
    {
        auto record = std::make_unique<ns1__LoggedInUser>();
        record->SessionId = session.sessionId;
        record->Username = &session.displayName;
        record->ClientIPAddress = &session.clientName;
        record->ConnectionState = &session.connectionState;
        record->IdleTime = unknown;
        if (session.lastInputTime)
        {
            // The re-entrant form: another thread's ctime cannot overwrite it.
            const std::time_t idle = static_cast<std::time_t>(WholeSeconds(*session.lastInputTime));
            char buffer[64] = {};
            if (ctime_r(&idle, buffer))
                record->IdleTime = NewText(buffer);
        }
        record->LoginTime =
            session.logonTime ? NewText(ElapsedText(now, WholeSeconds(*session.logonTime))) : unknown;
        m_recordView.push_back(record.get());
        m_records.push_back(std::move(record));
    }
}

LoggedInUsersPayload::~LoggedInUsersPayload()
{
    m_recordView.clear();
    m_records.clear();
    m_texts.clear();
}
