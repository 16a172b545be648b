#pragma once

#include "data/OsTypes.h"

#include <memory>
#include <string>
#include <vector>

class ns1__LoggedInUser;

// The sessions as the records of SetLoggedInUsers. The records point into the
// payload's own copy of the sessions and into texts it owns, so it must outlive
// the call that sends them; it is neither copied nor moved.
class LoggedInUsersPayload
{
  public:
    explicit LoggedInUsersPayload(const std::vector<Types::LoggedInUser>& sessions);
    ~LoggedInUsersPayload();
    LoggedInUsersPayload(const LoggedInUsersPayload&) = delete;
    LoggedInUsersPayload& operator=(const LoggedInUsersPayload&) = delete;

    // One record per session, in session order; owned by the payload.
    const std::vector<ns1__LoggedInUser*>& Records() const { return m_recordView; }

    // "1 days, 1 hours, 1 minutes, 1 seconds" for 90061 s; a time in the future gives "0 seconds".
    static std::string ElapsedText(std::int64_t now, std::int64_t since);

  private:
    std::string* NewText(std::string text);

    std::vector<Types::LoggedInUser> m_sessions; // never resized after construction
    std::vector<std::unique_ptr<std::string>> m_texts;
    std::vector<std::unique_ptr<ns1__LoggedInUser>> m_records;
    std::vector<ns1__LoggedInUser*> m_recordView;
};
