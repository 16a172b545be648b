#pragma once

#include "data/DmiTypes.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Data
{
class IDmiDecode
{
  public:
    virtual ~IDmiDecode() = default;

    virtual std::optional<std::map<std::string, std::string>> GetDmiBlock(DmiType type) = 0;
    // Empty when anything fails.
    virtual std::vector<std::string> GetDmiHandles(DmiType type) = 0;
    virtual std::optional<std::map<std::string, std::string>>
    GetDmiBlockByHandle(const std::string& handle) = 0;
    virtual std::optional<std::string> GetSmbiosVersion() = 0;
};
} // namespace Data
