#pragma once

#include "soapStub.h"

#include <deque>
#include <optional>
#include <string>

namespace Test
{
// Server requests, with their texts, that live as long as the test, as a
// Connection's would.
class Requests
{
  public:
    ns1__Request* Add(int code, std::optional<std::string> arguments = std::nullopt,
                      std::optional<std::string> device = std::nullopt)
    {
        auto& request = m_requests.emplace_back();
        request.Command = static_cast<ns1__Command>(code);
        if (arguments)
            request.Arguments = &m_texts.emplace_back(*arguments);
        if (device)
            request.MobileDeviceIdentifier = &m_texts.emplace_back(*device);
        return &request;
    }

  private:
    std::deque<ns1__Request> m_requests;
    std::deque<std::string> m_texts;
};
} // namespace Test
