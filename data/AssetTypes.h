#pragma once

#include <string>

namespace Types
{
// One asset fact as the server lists it: a category, a label and its text.
struct AssetItem
{
    std::string category;
    std::string name;
    std::string value;
};
} // namespace Types
