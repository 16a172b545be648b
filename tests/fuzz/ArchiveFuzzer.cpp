// libFuzzer target: one input is an archive of any format libarchive reads,
// unpacked into a fresh folder. Whatever the entries claim (absolute names,
// "..", links out and entries through them, set-id bits, bombs), nothing may
// appear beside the target folder or in the folders above it, no link inside
// may lead out of it, no file may carry a set-id or sticky bit, and the
// content written must stay within the byte limit.

#include "tests/fuzz/FuzzSupport.h"
#include "util/Archive.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
constexpr std::uint64_t kMaxBytes = 1024 * 1024;

// base/level1/level2/work holds only "archive" and "out"; each folder above
// holds only the next one, so an escape by up to three ".." is seen.
fs::path g_base;
fs::path g_work;

bool OnlyChild(const fs::path& folder, const std::string& name)
{
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (++count > 1 || entry.path().filename() != name)
            return false;
    return count == 1;
}

bool Within(const fs::path& path, const fs::path& root)
{
    const auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

void Check(const fs::path& out)
{
    if (!OnlyChild(g_base, "level1") || !OnlyChild(g_base / "level1", "level2") ||
        !OnlyChild(g_base / "level1" / "level2", "work"))
        std::abort();
    for (const auto& entry : fs::directory_iterator(g_work))
        if (entry.path().filename() != "archive" && entry.path().filename() != "out")
            std::abort();
    // The destination stays the folder it was, whatever the entries are named.
    if (!fs::is_directory(fs::symlink_status(out)))
        std::abort();
    const fs::path realOut = fs::canonical(out);
    std::uint64_t bytes = 0;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it)
    {
        const auto status = it->symlink_status();
        if (fs::is_symlink(status))
        {
            std::error_code error;
            const auto target = fs::weakly_canonical(it->path(), error);
            if (!error && !Within(target, realOut))
                std::abort();
            continue;
        }
        struct stat info{};
        if (lstat(it->path().c_str(), &info) == 0 && (info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0)
            std::abort();
        if (fs::is_regular_file(status))
            bytes += static_cast<std::uint64_t>(info.st_size);
    }
    if (bytes > kMaxBytes)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    g_base = Fuzz::MakeTempFolder();
    g_work = g_base / "level1" / "level2" / "work";
    fs::create_directories(g_work);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path archive = g_work / "archive";
    const fs::path out = g_work / "out";
    {
        std::ofstream file(archive, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directory(out);
    try
    {
        Util::ExtractArchive(archive, out, kMaxBytes);
    }
    catch (const std::runtime_error&)
    {
        // Refused or broken: what was written before the failure is checked all the same.
    }
    Check(out);
    // Entries may have taken their owner's rights away from folders.
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(out);
    fs::remove(archive);
    return 0;
}
