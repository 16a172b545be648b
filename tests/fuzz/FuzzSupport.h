#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// What the harnesses share. A harness that serves several small parsers takes
// the first byte of an input as the choice of parser (modulo their number) and
// the rest as the parser's text.
namespace Fuzz
{
// Every severity logged into a sink that formats each record and writes it
// nowhere, so that what the parsers log about hostile text is built (and
// checked) without slowing the run down with output. Call once, from
// LLVMFuzzerInitialize.
void QuietLogging();

struct Choice
{
    std::size_t index = 0;
    std::string text;
};
// Index from the first byte modulo count, text from the rest; nothing for an empty input.
bool Choose(const std::uint8_t* data, std::size_t size, std::size_t count, Choice& choice);

// The text cut at each NUL byte into at most `count` parts (the last keeps the
// rest); missing parts are empty. Lets one input be the output of several
// tools a collector runs in turn.
std::vector<std::string> Parts(const std::string& text, std::size_t count);

// A fresh folder below TMPDIR (or /tmp) for the harnesses that write files,
// removed when the run ends normally; after a finding it stays, for a look.
std::filesystem::path MakeTempFolder();

} // namespace Fuzz

namespace Test
{
class FakeSystem;
class FakeUtilFactory;
} // namespace Test

namespace Fuzz
{
// A computer made of canned files and tool output (the unit tests' fake
// platform): what a collector reads is what the input says. Every tool run
// that has no answer of its own gets `output`.
struct Machine
{
    explicit Machine(const std::string& output = std::string());
    ~Machine();

    std::shared_ptr<Test::FakeSystem> system;
    std::unique_ptr<Test::FakeUtilFactory> factory;
};

// Keeps the value alive, so the optimiser cannot drop the work that made it.
void Keep(std::size_t value);
} // namespace Fuzz
