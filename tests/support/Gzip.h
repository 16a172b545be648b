#pragma once

#include <string>

namespace Test
{
// The bytes gzip-compressed as one member, as a server would send them.
std::string GzipCompress(const std::string& data);
} // namespace Test
