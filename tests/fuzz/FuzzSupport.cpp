#include "tests/fuzz/FuzzSupport.h"

#include "tests/support/FakeUtilFactory.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace Fuzz
{
void QuietLogging()
{
    // A text backend without streams formats every record and drops it.
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    auto core = boost::log::core::get();
    core->remove_all_sinks();
    core->reset_filter();
    core->add_sink(boost::make_shared<Sink>());
}

bool Choose(const std::uint8_t* data, std::size_t size, std::size_t count, Choice& choice)
{
    if (size == 0 || count == 0)
        return false;
    choice.index = data[0] % count;
    choice.text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    return true;
}

std::vector<std::string> Parts(const std::string& text, std::size_t count)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < count)
    {
        const auto end = text.find('\0', start);
        if (end == std::string::npos)
            break;
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(start <= text.size() ? text.substr(start) : std::string());
    parts.resize(count);
    return parts;
}

std::filesystem::path MakeTempFolder()
{
    static std::vector<std::filesystem::path> folders;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ovik-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder below " + pattern);
    if (folders.empty())
        std::atexit([] {
            for (const auto& folder : folders)
            {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        });
    folders.emplace_back(pattern);
    return folders.back();
}

Machine::Machine(const std::string& output)
    : system(std::make_shared<Test::FakeSystem>()), factory(std::make_unique<Test::FakeUtilFactory>(system))
{
    system->SetUnansweredRun(Test::ProcessRun{0, output});
}

Machine::~Machine() = default;

void Keep(std::size_t value)
{
    static volatile std::size_t sink = 0;
    sink = sink + value;
}
} // namespace Fuzz
