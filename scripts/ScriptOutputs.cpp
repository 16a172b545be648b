#include "scripts/ScriptOutputs.h"

#include "common/LogManager.h"
#include "util/LogText.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Scripts
{
struct ScriptOutputsState
{
    ~ScriptOutputsState()
    {
        if (folder >= 0)
            close(folder);
    }

    std::string folderName;
    // The folder, opened without following a link; -1 when it could not be.
    int folder = -1;
    std::size_t budget = 0;

    std::mutex mutex;
    // Under `mutex`: the last read of a file ended.
    std::condition_variable readsEnded;
    // Under `mutex`: what files dropped while read still count of `bytes`.
    std::size_t heldWhileRead = 0;
    std::size_t bytes = 0;
    std::uint64_t lastNumber = 0;
    // The finished outputs in files by age: the first is dropped first.
    std::map<std::uint64_t, OutputFile*> finished;
    // The same of those held in memory, and their bytes.
    std::map<std::uint64_t, OutputFile*> held;
    std::size_t memoryBytes = 0;

    // Taken without `mutex`, around a call into the sharer.
    std::mutex sharerMutex;
    BudgetSharer* sharer = nullptr;
};

namespace
{
// What a record may add to the files whose place it takes, past the budget.
constexpr std::size_t OwnCopiesSlack = 64 * 1024;
// What a record waits for the reads of the files whose place it takes.
constexpr std::chrono::seconds CopyReadsWait{10};

std::string OutputFileName(std::uint64_t number)
{
    return std::to_string(number) + ".out";
}

// Opens the folder itself, never what a link there points to.
int OpenOutputFolder(const std::string& name)
{
    return open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool WriteWhole(int descriptor, const char* data, std::size_t size, off_t offset)
{
    while (size > 0)
    {
        const ssize_t written = pwrite(descriptor, data, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

} // namespace

bool ScriptOutputs::MakeRoom(ScriptOutputsState& state, std::unique_lock<std::mutex>& lock, std::size_t size,
                             bool forOutput)
{
    while (state.bytes + size > state.budget)
    {
        // What files dropped while read still count comes back as their
        // reads end (a few ms for a large one): waited for, never made
        // again from the next file.
        if (state.heldWhileRead > 0 && state.bytes - state.heldWhileRead + size <= state.budget)
        {
            if (!state.readsEnded.wait_for(
                    lock, CopyReadsWait,
                    [&] { return state.heldWhileRead == 0 || state.bytes + size <= state.budget; }))
                break;
            continue;
        }
        // The oldest whose result reached the server first, then the oldest
        // of those the outbox keeps whole too (a copy), then the oldest; a
        // kept result makes room from other kept results alone, never from
        // an output whose result is still to be sent. One being read goes
        // last: its pages stay until the read ends, and the room would be
        // counted twice meanwhile.
        auto first = state.finished.end();
        for (const bool whileRead : {false, true})
        {
            const auto pick = [&](auto matches)
            {
                return std::find_if(state.finished.begin(), state.finished.end(),
                                    [&](const auto& finished) {
                                        return (whileRead || finished.second->m_readers == 0) &&
                                               matches(*finished.second);
                                    });
            };
            first = pick([](const OutputFile& file) { return file.m_delivered; });
            if (first == state.finished.end())
                first = pick([](const OutputFile& file) { return file.m_keptElsewhere; });
            if (first == state.finished.end())
                first = pick([&](const OutputFile& file) { return forOutput || !file.m_path.empty(); });
            if (first != state.finished.end())
                break;
        }
        if (first == state.finished.end())
            break;
        first->second->Drop();
    }
    return state.bytes + size <= state.budget;
}

void OutputFile::Unlink() const
{
    if (!m_path.empty())
        unlink(m_path.c_str());
    else if (m_state->folder >= 0)
        unlinkat(m_state->folder, OutputFileName(m_number).c_str(), 0);
}

void OutputFile::Delivered() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    const_cast<OutputFile*>(this)->m_delivered = true;
}

void OutputFile::KeptElsewhere() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    const_cast<OutputFile*>(this)->m_keptElsewhere = true;
}

OutputFile::OutputFile(std::shared_ptr<ScriptOutputsState> state, std::uint64_t number, std::string logName,
                       const char* kind)
    : m_state(std::move(state)), m_number(number), m_logName(std::move(logName)), m_kind(kind)
{
}

OutputFile::~OutputFile()
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_inMemory)
    {
        m_state->held.erase(m_number);
        if (!m_dropped)
            m_state->memoryBytes -= m_charge;
        return;
    }
    m_state->finished.erase(m_number);
    if (m_dropped)
        return;
    // A file another holder wrote stays for it: a kept result outlives the agent.
    if (m_path.empty())
        Unlink();
    m_state->bytes -= m_size;
}

void OutputFile::Drop()
{
    ScriptOutputsState& state = *m_state;
    if (m_inMemory)
    {
        std::string().swap(m_text);
        state.memoryBytes -= m_charge;
        m_charge = 0;
        state.held.erase(m_number);
    }
    else
    {
        Unlink();
        // Its pages stay until the last read ends: counted until then.
        if (m_readers > 0)
        {
            m_heldWhileRead = m_size;
            state.heldWhileRead += m_size;
        }
        else
            state.bytes -= m_size;
        state.finished.erase(m_number);
    }
    const char* where = m_inMemory ? "in memory" : "on disk";
    const std::size_t limit = m_inMemory ? ScriptOutputs::MemoryBudget : state.budget;
    if (!m_path.empty())
        OVIK_LOG(warning) << "The kept result of " << Util::LogSafeText(m_logName) << " (" << m_size
                          << " bytes) is removed from disk: the script outputs on disk would pass "
                          << state.budget << " bytes; a stop before it is sent loses it";
    // A copy of what is kept whole elsewhere, or what the server has: nothing is lost.
    else if (m_keptElsewhere || m_delivered)
        OVIK_LOG(debug) << "The kept " << m_kind << " of " << Util::LogSafeText(m_logName) << " (" << m_size
                        << " bytes) is dropped: the script outputs " << where << " would pass " << limit
                        << " bytes; " << (m_delivered ? "the server took it" : "it is kept whole elsewhere");
    // Read whole already, most often for the delivery under way: a result
    // sent again after it fails goes without it.
    else if (m_readWhole)
        OVIK_LOG(info) << "The kept " << m_kind << " of " << Util::LogSafeText(m_logName) << " (" << m_size
                       << " bytes) is dropped: the script outputs " << where << " would pass " << limit
                       << " bytes; it was read for its result before";
    else
        OVIK_LOG(warning) << "The kept " << m_kind << " of " << Util::LogSafeText(m_logName) << " (" << m_size
                          << " bytes) is dropped: the script outputs " << where << " would pass " << limit
                          << " bytes; its result goes without it";
    m_size = 0;
    m_dropped = true;
}

std::size_t OutputFile::Size() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_size;
}

bool OutputFile::Dropped() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_dropped;
}

std::string OutputFile::Read(bool* whole) const
{
    if (whole)
        *whole = true;
    int descriptor = -1;
    std::size_t size = 0;
    {
        // Opened under the lock, read after it: a drop meanwhile unlinks the
        // name, not what is open.
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_inMemory || m_dropped)
        {
            // Dropped after a read took it whole, it is read again: that
            // delivery did not end, and the result goes without it now.
            if (m_dropped && m_readWhole && !m_delivered && !m_keptElsewhere && m_path.empty() &&
                !m_toldGivenUp)
                OVIK_LOG(warning)
                    << "The kept " << m_kind << " of " << Util::LogSafeText(m_logName)
                    << " was dropped for the script outputs' budget after a delivery that did not "
                       "end: its result goes without it";
            m_toldGivenUp = m_toldGivenUp || m_dropped;
            m_readWhole = m_readWhole || !m_dropped;
            return m_text;
        }
        if (m_state->folder < 0)
            return std::string();
        size = m_size;
        descriptor =
            openat(m_state->folder, OutputFileName(m_number).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ++m_readers;
    }
    std::string text(size, '\0');
    std::size_t read = 0;
    int error = descriptor < 0 ? errno : 0;
    while (descriptor >= 0 && read < size)
    {
        const ssize_t count = pread(descriptor, text.data() + read, size - read, static_cast<off_t>(read));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            error = count < 0 ? errno : 0;
            break;
        }
        read += static_cast<std::size_t>(count);
    }
    if (descriptor >= 0)
        close(descriptor);
    {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_readWhole = m_readWhole || read == size;
        if (--m_readers == 0 && m_heldWhileRead > 0)
        {
            m_state->bytes -= std::min(m_heldWhileRead, m_state->bytes);
            m_state->heldWhileRead -= std::min(m_heldWhileRead, m_state->heldWhileRead);
            m_heldWhileRead = 0;
        }
    }
    m_state->readsEnded.notify_all();
    if (read != size)
    {
        OVIK_LOG(error) << "Could not read the kept " << m_kind << " of " << Util::LogSafeText(m_logName)
                        << ": " << read << " of " << size << " bytes"
                        << (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string());
        text.resize(read);
        if (whole)
            *whole = false;
    }
    return text;
}

ScriptOutputs::ScriptOutputs(std::filesystem::path folder, std::size_t diskBudget)
    : m_state(std::make_shared<ScriptOutputsState>())
{
    ScriptOutputsState& state = *m_state;
    state.folderName = folder.string();
    state.budget = diskBudget;
    const std::string& name = state.folderName;
    if (name.empty())
        return;
    std::error_code ignored;
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), ignored);
    int descriptor = OpenOutputFolder(name);
    if (descriptor < 0 && (errno == ELOOP || errno == ENOTDIR))
    {
        // Whoever put it there, outputs are never written through it.
        OVIK_LOG(warning) << "The script output folder " << Util::LogSafeText(name)
                          << " is a link or not a folder; it is replaced by a folder";
        if (unlink(name.c_str()) != 0)
            OVIK_LOG(error) << "Could not remove " << Util::LogSafeText(name) << ": " << std::strerror(errno);
        errno = ENOENT;
    }
    if (descriptor < 0 && errno == ENOENT)
    {
        if (mkdir(name.c_str(), 0700) != 0 && errno != EEXIST)
            OVIK_LOG(error) << "Could not create the script output folder " << Util::LogSafeText(name) << ": "
                            << std::strerror(errno);
        descriptor = OpenOutputFolder(name);
    }
    if (descriptor < 0)
    {
        OVIK_LOG(error) << "Could not open the script output folder " << Util::LogSafeText(name) << ": "
                        << std::strerror(errno) << "; large script outputs are cut to " << MemoryPerScript
                        << " bytes";
        return;
    }
    state.folder = descriptor;
    if (fchmod(descriptor, 0700) != 0)
        OVIK_LOG(warning) << "Could not make " << Util::LogSafeText(name)
                          << " private: " << std::strerror(errno);
    const int listed = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!entries)
    {
        if (listed >= 0)
            close(listed);
        return;
    }
    std::size_t removed = 0;
    while (const dirent* entry = readdir(entries))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            unlinkat(descriptor, entry->d_name, 0) == 0)
            ++removed;
    closedir(entries);
    if (removed > 0)
        OVIK_LOG(info) << "Removed " << removed << " script output file(s) left by an earlier run";
}

ScriptOutputs::~ScriptOutputs() = default;

std::unique_lock<std::mutex> ScriptOutputs::FinishingTurn()
{
    return std::unique_lock<std::mutex>(m_finishing);
}

std::size_t ScriptOutputs::DiskBytes() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->bytes;
}

std::size_t ScriptOutputs::DiskBudget() const
{
    return m_state->budget;
}

std::shared_ptr<const OutputFile> ScriptOutputs::Count(std::filesystem::path file, std::size_t size,
                                                       std::string logName)
{
    ScriptOutputsState& state = *m_state;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!MakeRoom(state, lock, size, false))
        return nullptr;
    std::shared_ptr<OutputFile> counted(
        new OutputFile(m_state, ++state.lastNumber, std::move(logName), "result"));
    counted->m_path = file.string();
    counted->m_size = size;
    counted->m_finished = true;
    state.bytes += size;
    state.finished.emplace(counted->m_number, counted.get());
    return counted;
}

bool ScriptOutputs::Reserve(std::size_t size, const std::vector<const OutputFile*>& copies)
{
    ScriptOutputsState& state = *m_state;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!MakeRoom(state, lock, size, false))
    {
        // Counted twice, a result's text would take the room of another's.
        std::vector<OutputFile*> own;
        std::size_t freed = 0;
        for (const OutputFile* copy : copies)
            if (const auto file = copy ? state.finished.find(copy->m_number) : state.finished.end();
                file != state.finished.end() && file->second == copy)
            {
                own.push_back(file->second);
                freed += copy->m_size;
            }
        // The row adds its few numbers to the texts: taking the place of its
        // files, it may pass the budget by that much rather than take the
        // room of a whole other result.
        const std::size_t left = state.bytes - std::min(freed, state.bytes);
        if (own.empty() || (left + size > state.budget && size > freed + OwnCopiesSlack))
            return false;
        // A copy being read (a result being sent) keeps its pages until the
        // read ends: the record takes its room then, not beside it.
        std::vector<std::pair<std::uint64_t, OutputFile*>> numbered;
        for (OutputFile* copy : own)
            numbered.emplace_back(copy->m_number, copy);
        // Those still kept; one that went meanwhile is not touched.
        const auto kept = [&](const std::pair<std::uint64_t, OutputFile*>& copy)
        {
            const auto file = state.finished.find(copy.first);
            return file != state.finished.end() && file->second == copy.second;
        };
        state.readsEnded.wait_for(lock, CopyReadsWait,
                                  [&]
                                  {
                                      return std::none_of(numbered.begin(), numbered.end(),
                                                          [&](const auto& copy) {
                                                              return kept(copy) && copy.second->m_readers > 0;
                                                          });
                                  });
        for (const auto& copy : numbered)
            if (kept(copy))
                copy.second->Drop();
    }
    state.bytes += size;
    return true;
}

void ScriptOutputs::ReserveAnyway(std::size_t size)
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->bytes += size;
}

void ScriptOutputs::ShareBudgetWith(BudgetSharer* sharer)
{
    const std::lock_guard<std::mutex> lock(m_state->sharerMutex);
    m_state->sharer = sharer;
}

void ScriptOutputs::Release(std::size_t size)
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->bytes -= std::min(size, m_state->bytes);
}

std::size_t ScriptOutputs::MemoryBytes() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->memoryBytes;
}

ScriptOutputs::Capture::Capture(std::shared_ptr<ScriptOutputs> outputs, std::string logName)
    : m_outputs(std::move(outputs)), m_logName(std::move(logName))
{
}

ScriptOutputs::Capture::~Capture()
{
    if (m_descriptor >= 0)
        close(m_descriptor);
}

std::function<void(const char*, std::size_t)> ScriptOutputs::Capture::Sink()
{
    return [this](const char* data, std::size_t size) { Append(data, size); };
}

void ScriptOutputs::Capture::Append(const char* data, std::size_t size)
{
    if (m_failed)
        return;
    if (!m_outputs || (!m_file && m_memory.size() + size <= MemoryPerScript))
    {
        m_memory.append(data, size);
        return;
    }
    if (!m_file)
    {
        std::string failure = StartFile();
        if (failure.empty())
            failure = Spill(m_memory.data(), m_memory.size(), true);
        if (!failure.empty())
        {
            // What memory holds is the output then: all it can hold.
            m_file.reset();
            if (m_descriptor >= 0)
                close(m_descriptor);
            m_descriptor = -1;
            m_written = 0;
            m_memory.append(data,
                            std::min(size, MemoryPerScript - std::min(MemoryPerScript, m_memory.size())));
            Abandon(failure);
            return;
        }
        std::string().swap(m_memory);
    }
    const std::string failure = Spill(data, size, true);
    if (!failure.empty())
        Abandon(failure);
}

std::string ScriptOutputs::Capture::StartFile()
{
    ScriptOutputsState& state = *m_outputs->m_state;
    if (state.folder < 0)
        return state.folderName.empty() ? "no output folder is set" : "the output folder could not be opened";
    std::uint64_t number = 0;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        number = ++state.lastNumber;
    }
    m_descriptor = openat(state.folder, OutputFileName(number).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_descriptor < 0)
        return std::string("its file could not be made: ") + std::strerror(errno);
    m_file.reset(new OutputFile(m_outputs->m_state, number, m_logName, m_kind));
    return std::string();
}

std::string ScriptOutputs::Capture::Spill(const char* data, std::size_t size, bool running)
{
    ScriptOutputsState& state = *m_outputs->m_state;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            // The oldest finished outputs make room, queued ones included: they
            // answer empty and trimmed from now on.
            if (MakeRoom(state, lock, size, true))
            {
                state.bytes += size;
                m_file->m_size += size;
                break;
            }
        }
        // Then the oldest results the sharer keeps, as their files would have.
        const std::lock_guard<std::mutex> sharing(state.sharerMutex);
        if (!running || !state.sharer || !state.sharer->GiveUpOldest(size))
            return "the running scripts' outputs hold the whole disk budget of " +
                   std::to_string(state.budget) + " bytes";
    }
    if (WriteWhole(m_descriptor, data, size, static_cast<off_t>(m_written)))
    {
        m_written += size;
        return std::string();
    }
    const int error = errno;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.bytes -= size;
        m_file->m_size -= size;
    }
    return std::string("its file could not be written: ") + std::strerror(error);
}

void ScriptOutputs::Capture::Abandon(const std::string& why)
{
    m_failed = true;
    m_trimmed = true;
    OVIK_LOG(warning) << "The output of " << Util::LogSafeText(m_logName) << " is cut at "
                      << m_written + m_memory.size() << " bytes: " << why;
}

std::string ScriptOutputs::Capture::TakeText()
{
    if (!m_file)
        return std::move(m_memory);
    std::string text(m_written, '\0');
    std::size_t read = 0;
    while (read < text.size())
    {
        const ssize_t count =
            pread(m_descriptor, text.data() + read, text.size() - read, static_cast<off_t>(read));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            OVIK_LOG(error) << "Could not read back the output of " << Util::LogSafeText(m_logName) << ": "
                            << read << " of " << text.size() << " bytes";
            m_trimmed = true;
            break;
        }
        read += static_cast<std::size_t>(count);
    }
    text.resize(read);
    return text;
}

bool ScriptOutputs::Capture::GoesToFile(std::size_t size) const
{
    if (size > MemoryPerScript)
        return true;
    ScriptOutputsState& state = *m_outputs->m_state;
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.memoryBytes + size > MemoryBudget;
}

KeptOutput ScriptOutputs::Capture::Keep(std::string text, bool& trimmed)
{
    KeptOutput kept;
    if (!m_outputs || text.empty())
    {
        kept.text = std::move(text);
        return kept;
    }
    ScriptOutputsState& state = *m_outputs->m_state;
    if (GoesToFile(text.size()))
    {
        const std::string failure = WriteFile(text);
        if (failure.empty())
        {
            close(m_descriptor);
            m_descriptor = -1;
            {
                const std::lock_guard<std::mutex> lock(state.mutex);
                m_file->m_finished = true;
                state.finished.emplace(m_file->m_number, m_file.get());
            }
            kept.file = std::move(m_file);
            return kept;
        }
        m_file.reset();
        const std::size_t whole = text.size();
        if (whole > MemoryPerScript)
        {
            text.resize(Util::TruncatedUtf8Size(text, MemoryPerScript));
            trimmed = true;
        }
        OVIK_LOG(warning) << "Could not keep the output of " << Util::LogSafeText(m_logName) << " (" << whole
                          << " bytes) in a file (" << failure << "); "
                          << (text.size() < whole ? "it is cut to " : "it is held in memory, ") << text.size()
                          << " bytes";
    }
    // The file, if any, goes with the capture.
    kept.file = Hold(std::move(text));
    return kept;
}

std::string ScriptOutputs::Capture::WriteFile(const std::string& text)
{
    if (!m_file)
    {
        // A small output past the memory budget, or a text larger than what
        // was read (none is today): a file of its own.
        std::string failure = StartFile();
        if (failure.empty())
            failure = Spill(text.data(), text.size());
        return failure;
    }
    ScriptOutputsState& state = *m_outputs->m_state;
    const std::size_t before = m_written;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (text.size() > before && state.bytes + (text.size() - before) > state.budget)
            return "the disk budget is held by running scripts";
        state.bytes = state.bytes - before + text.size();
        m_file->m_size = text.size();
    }
    m_written = text.size();
    if (!WriteWhole(m_descriptor, text.data(), text.size(), 0) ||
        ftruncate(m_descriptor, static_cast<off_t>(text.size())) != 0)
        return std::strerror(errno);
    return std::string();
}

std::shared_ptr<const OutputFile> ScriptOutputs::Capture::Hold(const std::string& text, const char* kind)
{
    // A copy of its own size: the text given may sit in the buffer the whole
    // output was read into, many times larger.
    std::string copy(text.data(), text.size());
    ScriptOutputsState& state = *m_outputs->m_state;
    const std::lock_guard<std::mutex> lock(state.mutex);
    // The oldest held make room, queued ones included, as on disk; one
    // output never passes the budget alone. Outputs go before values: an
    // output is answered cut, a value lost is answered with none.
    while (state.memoryBytes + copy.capacity() > MemoryBudget && !state.held.empty())
    {
        auto oldest = std::find_if(state.held.begin(), state.held.end(),
                                   [](const auto& held) { return !held.second->m_values; });
        if (oldest == state.held.end())
            oldest = state.held.begin();
        oldest->second->Drop();
    }
    std::shared_ptr<OutputFile> held(new OutputFile(m_outputs->m_state, ++state.lastNumber, m_logName, kind));
    held->m_inMemory = true;
    held->m_values = std::strcmp(kind, "variable values") == 0;
    held->m_size = copy.size();
    held->m_charge = copy.capacity();
    held->m_text = std::move(copy);
    held->m_finished = true;
    state.memoryBytes += held->m_charge;
    state.held.emplace(held->m_number, held.get());
    return held;
}
} // namespace Scripts

namespace Scripts
{
std::shared_ptr<const OutputFile> ScriptOutputs::Capture::KeepWhole(std::string text)
{
    if (!m_outputs || text.empty())
        return nullptr;
    m_kind = "variable values";
    ScriptOutputsState& state = *m_outputs->m_state;
    if (GoesToFile(text.size()))
    {
        std::string failure = StartFile();
        if (failure.empty())
            failure = Spill(text.data(), text.size());
        if (failure.empty())
        {
            close(m_descriptor);
            m_descriptor = -1;
            {
                const std::lock_guard<std::mutex> lock(state.mutex);
                m_file->m_finished = true;
                state.finished.emplace(m_file->m_number, m_file.get());
            }
            return std::move(m_file);
        }
        m_file.reset();
        if (text.size() > MemoryBudget)
        {
            OVIK_LOG(warning) << "The variable values of " << Util::LogSafeText(m_logName) << " ("
                              << text.size() << " bytes) are dropped: they could not be kept in a file ("
                              << failure << ") and memory keeps at most " << MemoryBudget << " bytes";
            return nullptr;
        }
    }
    return Hold(text, m_kind);
}

std::shared_ptr<const OutputFile> ScriptOutputs::Capture::HoldCopy(std::string text, const char* kind)
{
    if (!m_outputs || text.empty())
        return nullptr;
    if (!GoesToFile(text.size()))
        return Hold(text, kind);
    // A file of it would count its bytes a second time, and take the room
    // of newer results for a text that is on disk already.
    ScriptOutputsState& state = *m_outputs->m_state;
    std::uint64_t number = 0;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        number = ++state.lastNumber;
    }
    std::shared_ptr<OutputFile> elsewhere(new OutputFile(m_outputs->m_state, number, m_logName, kind));
    elsewhere->m_finished = true;
    elsewhere->m_dropped = true;
    return elsewhere;
}

KeptOutput ScriptOutputs::Capture::KeepCopy(std::string text)
{
    KeptOutput kept;
    if (!m_outputs)
        kept.text = std::move(text);
    else
        kept.file = HoldCopy(std::move(text), "output");
    return kept;
}

std::shared_ptr<const OutputFile> ScriptOutputs::Capture::KeepWholeCopy(std::string text)
{
    return HoldCopy(std::move(text), "variable values");
}
} // namespace Scripts
