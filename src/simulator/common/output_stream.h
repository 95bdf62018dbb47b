// An output that never holds up the threads that write to it: standard
// output (debug lines and the event log printed there) and the event log's
// -output file.
//
// Texts are queued whole and written, in the order queued, by a thread of
// the stream's own, many to a write call under load; a text is never split
// between two files. The queue is bounded (kMaxQueuedBytes): while the
// reader stays behind, further texts are dropped and counted, and once the
// queue has drained one line on standard error says how many entries were
// not printed. A write that fails (a closed pipe, a full disk, an I/O
// error) ends the printing for good with one line on standard error naming
// the error; the writers go on as before.
//
// A file is opened for appending (created with mode 0666 before the
// process's umask when missing), and opened again whenever its path no
// longer names the file being written (moved, removed or replaced by
// another program), which is checked before each write. A path that cannot
// be opened is reported once and tried again for the next texts, which are
// lost meanwhile.
//
// Standard output starts in direct mode, in which Write writes before it
// returns (short-lived commands print in order with their other output);
// WriteInBackground switches it to the thread, as the running simulator
// does. A file stream always writes from its thread.
//
// Thread-safe. Streams are never destroyed: any thread may write until the
// process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvox::sim {

class OutputStream {
public:
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

    // The process's standard output.
    static OutputStream& StandardOutput();
    // A stream appending to the file at `path`.
    static OutputStream& NewFileStream(std::string path, std::size_t max_queued = kMaxQueuedBytes);

    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // Whether a text is an event-log entry (counted when dropped) or another
    // line (a debug line).
    enum class Text { Entry, Line };
    // Queues `text`; false when it was dropped (the queue is full or the
    // printing has ended).
    bool Write(std::string_view text, Text kind = Text::Entry);
    // Waits until every text queued before the call has been written (or
    // its write has failed), for `timeout` at most; true when it has.
    bool Flush(std::chrono::milliseconds timeout);
    // Standard output: from now on texts are written by the stream's thread.
    void WriteInBackground();
    // Whether the program's debug lines (utilities.h: dlog, dpanic) are
    // shown; they are until the -debug option says otherwise.
    void ShowDebugLines(bool shown) { debug_lines_ = shown; }
    bool DebugLinesShown() const { return debug_lines_; }
    // Flush of every stream that writes from a thread, each waiting
    // `timeout` at most: what the end of the process calls.
    static void FlushAll(std::chrono::milliseconds timeout);

private:
    OutputStream(int fd, std::string path, std::size_t max_queued, bool background);

    // With mutex_ held: starts the writer thread unless it runs; false when
    // the system has none to give (the caller then writes directly).
    bool startWriter();
    void run();
    // Writes one batch to the target; false after a failure that ends the
    // printing.
    bool writeBatch(std::string_view batch);
    // The file stream: the descriptor of the file that the path names now.
    bool openTarget();
    // With mutex_ held, while no writer thread writes: writes what waits.
    void writeDirectly();
    // Ends the printing after a failed write, with one line on standard
    // error.
    void fail(int error);
    void reportDropped(std::uint64_t entries, std::uint64_t lines) const;

    std::atomic<bool> debug_lines_ = true;
    const std::string path_;  // empty for standard output
    const std::string name_;  // in messages: "standard output" or the path
    const std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable added_;    // texts were queued, or a flush began
    std::condition_variable written_;  // a batch was written
    std::string pending_;              // queued, not yet being written
    std::uint64_t queued_bytes_ = 0;   // every byte queued so far
    std::uint64_t done_bytes_ = 0;     // of them, written (or failed)
    std::uint64_t dropped_entries_ = 0;
    std::uint64_t dropped_lines_ = 0;
    int flushing_ = 0;         // threads in Flush
    bool background_ = false;  // texts are written by the thread
    bool started_ = false;
    bool idle_ = false;   // the thread waits for a first text
    bool ended_ = false;  // a write failed: nothing more is printed
    // Owned by whoever writes (the thread, or a writer holding mutex_ in
    // direct mode).
    std::string batch_;
    int fd_ = -1;
    bool open_failed_ = false;  // the last open failed (reported once)
    std::uint64_t file_device_ = 0, file_inode_ = 0;
};

}  // namespace kelvox::sim
