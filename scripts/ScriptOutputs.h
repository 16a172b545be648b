#pragma once

// What the agent holds of the scripts' output (ad-hoc and task alike: while it
// is read, stored for a later request, or queued for sending) under two
// budgets that depend neither on the number of scripts nor on the disk nor on
// how fast the server takes results:
// - memory: a running script holds at most MemoryPerScript of its output (and
//   the process layer's read buffer); past it the output goes to a file as it
//   is read. One finished output at a time is cleaned and cut in memory (at
//   most the process layer's read limit, 32 MiB), and each sender holds the one
//   result it sends.
// - memory, of what is kept: the finished outputs small enough to stay in
//   memory (and those a failed write cut to MemoryPerScript) and the values of
//   the scripts' variables share MemoryBudget, whatever the number of
//   scripts; each is copied to its own size and counted by what it allocates.
//   Past the budget a new one goes to a file, and where no file can be
//   written the oldest held in memory are dropped, outputs before values
//   (an output answered empty and trimmed, values answered as lost).
//   Without a folder (none given, or it cannot be opened) memory is all
//   there is.
// - disk: the files together (outputs and variables' values alike, and the
//   files other holders count here: the results kept across a stop) stay
//   within the budget given (256 MiB by default: eight whole outputs at the
//   read limit, so that a burst of large results all reach a server that
//   takes them one every few seconds). Past it the oldest finished files are
//   dropped, those whose result reached the server first (an output answered
//   empty, trimmed; values answered empty; a kept result removed), each
//   logged; when what is running holds the whole budget, the output being
//   read is trimmed instead. A result to keep takes no room from an output
//   still to be sent: past the budget it is not kept.
// A file that cannot be written (a full or read-only disk) leaves the output
// cut to what memory allows, trimmed, and logged.
//
//   auto outputs = std::make_shared<Scripts::ScriptOutputs>("/var/ovik/adhoc", budget);
//   Scripts::ScriptOutputs::Capture capture(outputs, "automation task 7 script u");
//   supervision.outputSink = capture.Sink();      // then run the script
//   auto turn = outputs->FinishingTurn();
//   std::string text = Clean(capture.TakeText()); // the raw output, in memory
//   bool trimmed = false;
//   Scripts::KeptOutput kept = capture.Keep(std::move(text), trimmed);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Scripts
{
class ScriptOutputs;

// Another keeper of results within the same disk budget (the outbox): once
// no finished file is left to make room for a running script's output, it
// gives up its oldest kept result.
class BudgetSharer
{
  public:
    // Room for `needed` bytes, or some; false when it holds nothing it can give up.
    virtual bool GiveUpOldest(std::size_t needed) = 0;

  protected:
    ~BudgetSharer() = default;
};
struct ScriptOutputsState;

// One finished output kept in a file, or in memory when small; either goes
// with the last holder (a stored record, a queued result, the sender), which
// share this one copy, so a drop reaches them all; a holder that must not
// keep it (a record held until the outbox takes it) watches it weakly.
class OutputFile : public std::enable_shared_from_this<OutputFile>
{
  public:
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The bytes kept; 0 once the disk budget dropped the output.
    std::size_t Size() const;
    bool Dropped() const;
    // The whole output; empty once dropped; what could be read, after an
    // error record, when the file is damaged: `whole` is false then.
    std::string Read(bool* whole = nullptr) const;
    // Its result reached the server: on disk it makes room before the files
    // of results that have not.
    void Delivered() const;
    // Its result is kept whole elsewhere (the outbox): on disk it is a copy,
    // and makes room right after those of delivered results.
    void KeptElsewhere() const;

  private:
    friend class ScriptOutputs;
    OutputFile(std::shared_ptr<ScriptOutputsState> state, std::uint64_t number, std::string logName,
               const char* kind);
    // Under the state's mutex: the oldest makes room for a newer output.
    void Drop();
    // Under the state's mutex: its file goes.
    void Unlink() const;

    std::shared_ptr<ScriptOutputsState> m_state;
    std::uint64_t m_number;
    std::string m_logName;
    // What it keeps, for the log: "output" or "variable values".
    const char* m_kind;
    // Set once, before it is shared: the text is in m_text, not in a file.
    bool m_inMemory = false;
    // Set once, before it is shared: it keeps the values of variables.
    bool m_values = false;
    // Set once, before it is shared: a file another holder wrote and counts
    // here, in place of one of the folder.
    std::string m_path;
    // Guarded by the state's mutex.
    std::string m_text;
    std::size_t m_size = 0;
    // What an output in memory counts against the memory budget: its allocation.
    std::size_t m_charge = 0;
    bool m_dropped = false;
    bool m_finished = false;
    bool m_delivered = false;
    bool m_keptElsewhere = false;
    // Reads under way: what is dropped while read stays on disk until they
    // end, and counted until then.
    mutable int m_readers = 0;
    mutable std::size_t m_heldWhileRead = 0;
    // A read took its whole text (its result's delivery, or the outbox's row).
    mutable bool m_readWhole = false;
    // A read after the drop said what its result lost.
    mutable bool m_toldGivenUp = false;
};

// An output as it is reported: its text when there is no folder (or no
// output), else what keeps it.
struct KeptOutput
{
    std::string text;
    std::shared_ptr<const OutputFile> file;

    std::string Text() const { return file ? file->Read() : text; }
    std::size_t Size() const { return file ? file->Size() : text.size(); }
    // A budget took the output after it was kept.
    bool Dropped() const { return file && file->Dropped(); }
};

class ScriptOutputs
{
  public:
    static constexpr std::size_t MemoryPerScript = 64 * 1024;
    static constexpr std::size_t DefaultDiskBudget = 256 * 1024 * 1024;
    // The small finished outputs held in memory: 64 whole ones, enough for
    // what a burst of scripts leaves queued for the sender and for the
    // server's requests soon after, and a small share of the agent's
    // footprint; the others go to files.
    static constexpr std::size_t MemoryBudget = 64 * MemoryPerScript;

    // Opens the folder without following a link (a link or a non-folder in its
    // place is replaced by a folder, logged), makes it 0700 and empties it:
    // what an earlier run kept belonged to records that went with it. An
    // empty folder name keeps everything in memory, within its budget.
    ScriptOutputs(std::filesystem::path folder, std::size_t diskBudget);
    ~ScriptOutputs();
    ScriptOutputs(const ScriptOutputs&) = delete;
    ScriptOutputs& operator=(const ScriptOutputs&) = delete;

    // Held while one finished output is cleaned and cut in memory.
    std::unique_lock<std::mutex> FinishingTurn();
    // The bytes of the files now (tests, diagnostics).
    std::size_t DiskBytes() const;
    std::size_t DiskBudget() const;
    // Counts a file of this size that the caller keeps for a script (a
    // result kept across a stop) within the disk budget. Room is made from
    // the files of delivered results and from older kept files, never from
    // an output still to be sent: null (nothing counted) when they cannot
    // make it. It is counted until the last holder of what is returned lets
    // go (the caller removes the file, or leaves it for the next start), or a
    // newer one needs its room: then it is removed (logged) and Dropped().
    std::shared_ptr<const OutputFile> Count(std::filesystem::path file, std::size_t size,
                                            std::string logName);
    // The bytes of the finished outputs held in memory now (tests, diagnostics).
    std::size_t MemoryBytes() const;
    // Counts bytes another holder keeps on disk (the outbox's records)
    // within the disk budget. Room is made from the files of delivered
    // results and from older kept files, never from an output still to be
    // sent, and last from `copies`, the files whose text the record holds
    // itself: with them gone it is on disk once. False (nothing counted,
    // no copy dropped) when they cannot make it.
    bool Reserve(std::size_t size, const std::vector<const OutputFile*>& copies = {});
    // Counts them whatever the budget: what an earlier run kept.
    void ReserveAnyway(std::size_t size);
    void Release(std::size_t size);
    // The keeper that shares the budget; null when it goes (this waits for
    // a call into it to end).
    void ShareBudgetWith(BudgetSharer* sharer);

    // The output of one running script, as it is read.
    class Capture
    {
      public:
        // Without outputs everything stays in memory (no folder configured).
        Capture(std::shared_ptr<ScriptOutputs> outputs, std::string logName);
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

        std::function<void(const char*, std::size_t)> Sink();
        void Append(const char* data, std::size_t size);
        // True when part of the output was dropped while read (the disk
        // budget, a failed write).
        bool Trimmed() const { return m_trimmed; }
        // The whole raw output into memory; call it in the finishing turn.
        std::string TakeText();
        // Keeps the finished text: in memory when small and the memory budget
        // has room, else in a file. A failed write cuts it to MemoryPerScript
        // (no split character), sets trimmed, and holds it in memory.
        KeptOutput Keep(std::string text, bool& trimmed);
        // Keeps a text that is whole or nothing (the values of variables): in
        // memory when small and the memory budget has room, else in a file,
        // else in memory when the budget can hold it; null (logged) when
        // nothing can. Nothing must have been appended.
        std::shared_ptr<const OutputFile> KeepWhole(std::string text);
        // Keeps a text that another holder keeps whole on disk (an outbox
        // row), so that its bytes count once: in memory when small and the
        // memory budget has room, else nowhere: what is returned then holds
        // nothing and reads as dropped, and the holders read the text where
        // it is kept. Nothing must have been appended.
        KeptOutput KeepCopy(std::string text);
        // The same for the values of variables.
        std::shared_ptr<const OutputFile> KeepWholeCopy(std::string text);

      private:
        // Each returns why it failed; empty when it did not.
        // Whether a finished text of this size is kept in a file: too large
        // for one script's share of memory, or past the memory budget.
        bool GoesToFile(std::size_t size) const;
        std::string StartFile();
        // `running`: the output of a running script, which older kept
        // results make room for, the sharer's too.
        std::string Spill(const char* data, std::size_t size, bool running = false);
        std::string WriteFile(const std::string& text);
        std::shared_ptr<const OutputFile> Hold(const std::string& text, const char* kind = "output");
        std::shared_ptr<const OutputFile> HoldCopy(std::string text, const char* kind);
        void Abandon(const std::string& why);

        std::shared_ptr<ScriptOutputs> m_outputs;
        std::string m_logName;
        const char* m_kind = "output";
        std::string m_memory;
        std::shared_ptr<OutputFile> m_file;
        int m_descriptor = -1;
        std::size_t m_written = 0;
        bool m_trimmed = false;
        bool m_failed = false;
    };

  private:
    // Under the state's mutex: finished files make room for this many bytes
    // more, those of delivered results first, then oldest first (for a kept
    // result, of kept results alone); false when they cannot. One being
    // read is dropped only when none else can go, and its read is waited
    // for (bounded) before another goes: its room comes back as it ends.
    static bool MakeRoom(ScriptOutputsState& state, std::unique_lock<std::mutex>& lock, std::size_t size,
                         bool forOutput);

    std::shared_ptr<ScriptOutputsState> m_state;
    std::mutex m_finishing;
};
} // namespace Scripts
