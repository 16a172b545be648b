// libFuzzer target: the decoders of text the server or the machine hands over.
// First byte: 0 Base64, 1 gzip inflation (with a small and the default limit),
// 2 the number, truth and date readers, 3 JSON, 4 the UTF-8 helpers.

#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/Gzip.h"
#include "util/Archive.h"
#include "util/Encoding.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"

#include <cstdlib>
#include <jansson.h>
#include <stdexcept>

namespace
{
void Base64(const std::string& text)
{
    std::string out;
    const bool ok = Util::Base64Decode(out, text);
    // Four characters give at most three bytes, also for the part read before a bad character.
    if (out.size() > (text.size() / 4 + 1) * 3)
        std::abort();
    Fuzz::Keep(ok + out.size());
}

void Gzip(const std::string& text)
{
    for (const std::size_t limit : {std::size_t{4096}, Util::kMaxGzipOutput})
    {
        std::string out = "left over";
        try
        {
            Util::GzipDecompress(out, text, limit);
        }
        catch (const std::runtime_error&)
        {
            if (!out.empty())
                std::abort(); // a refused input must leave nothing behind
            continue;
        }
        if (out.size() > limit)
            std::abort();
        // What inflated must come back whole through a fresh compression.
        std::string again;
        Util::GzipDecompress(again, Test::GzipCompress(out), limit);
        if (again != out)
            std::abort();
    }
}

void Numbers(const std::string& text)
{
    std::size_t sum = 0;
    sum += Util::ParseInt(text).value_or(0);
    sum += static_cast<std::size_t>(Util::ParseDouble(text).has_value());
    sum += Util::ParseUInt(text).value_or(0);
    sum += Util::ParseUInt64(text).value_or(0);
    sum += Util::ParseBool(text).value_or(false);
    for (const auto order : {Util::DateOrder::DayMonthYear, Util::DateOrder::MonthDayYear,
                             Util::DateOrder::YearMonthDay})
        if (const auto date = Util::ParseDate(text, order))
            sum += static_cast<std::size_t>(date->time_since_epoch().count());
    Fuzz::Keep(sum);
}

void Json(const std::string& text)
{
    if (json_t* root = Util::ParseJson(text))
    {
        Fuzz::Keep(json_typeof(root));
        json_decref(root);
    }
}

void Utf8(const std::string& text)
{
    std::size_t sum = Util::Utf8Length(text);
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, text.size() / 2})
    {
        const std::string cut = Util::TruncateUtf8(text, limit);
        if (cut.size() > limit || text.compare(0, cut.size(), cut) != 0)
            std::abort();
        sum += cut.size();
    }
    sum += Util::ReplaceUnicodeSpaces(text).size();
    Fuzz::Keep(sum);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Choice choice;
    if (!Fuzz::Choose(data, size, 5, choice))
        return 0;
    switch (choice.index)
    {
    case 0: Base64(choice.text); break;
    case 1: Gzip(choice.text); break;
    case 2: Numbers(choice.text); break;
    case 3: Json(choice.text); break;
    default: Utf8(choice.text); break;
    }
    return 0;
}
