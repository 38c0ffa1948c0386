// Lines appended to a file by a thread of the writer's own, so that no caller waits for the disk:
// a caller opens a file, queues lines and closes it; the writer writes what is queued every
// writeEvery, sooner when the queue grows long or a caller flushes. A file stops taking lines,
// and the writer says why once, when a write fails, when the file would pass its size cap or
// when the queue grows faster than the disk drains it. The next file opened starts afresh.
//
// Threads: any thread may lock the queue and flush; one lock guards the queue, so a caller may
// keep state of its own in step with what it queues by changing it only while it holds the queue.
// The writer's thread starts with the first file opened and ends with the writer, after writing
// everything queued. Openers run on the writer's thread. The stop handler runs on the writer's
// thread, or, for a full queue, on the appending thread with the queue held: it must not call the
// writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/Files.h"

namespace os {

class LineWriter {
public:
    struct Limits {
        std::chrono::milliseconds writeEvery;
        std::size_t wakeAtItems;     // a queue this long is written at once
        std::size_t maxQueuedItems;  // beyond it the disk is not keeping up
        std::size_t maxFileBytes;
    };
    // Makes the file lines go to; nullptr with the reason when it cannot.
    using Opener = std::function<std::unique_ptr<OutputFile>(std::string* error)>;
    using StopHandler = std::function<void(const std::string& why)>;

    LineWriter(Limits limits, StopHandler onStop);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // The queue, held until this goes away.
    class Queue {
    public:
        // Ends the file before, if any; the lines from here go to the file open makes.
        void OpenFile(Opener open);
        // One line, without its line end; false when it was not taken.
        bool AppendLine(std::string line);
        void CloseFile();
        // Whether lines are taken now: a file was opened, and has neither closed nor stopped.
        bool Taking() const;

    private:
        friend class LineWriter;
        explicit Queue(LineWriter& writer);
        LineWriter& writer_;
        std::unique_lock<std::mutex> lock_;
    };
    Queue Hold();

    // Waits, at most timeout, until everything queued so far is written.
    bool Flush(std::chrono::milliseconds timeout);

private:
    struct Item {
        enum class Kind { Open, Line, Close };
        explicit Item(Kind itemKind) : kind(itemKind) {}
        Kind kind;
        std::string text;
        Opener open;
        uint32_t generation = 0;
    };

    void run();
    void writeBatch(std::deque<Item>& batch);
    void writeOut(std::string& text);
    void openFile(Item& item);
    void stopFile(const std::string& why);

    const Limits limits_;
    const StopHandler onStop_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool taking_ = false;
    bool writing_ = false;
    bool quit_ = false;
    bool hurry_ = false;       // Flush() waits
    uint32_t generation_ = 0;  // of the latest file opened

    // The writer thread's own.
    std::unique_ptr<OutputFile> file_;
    uint32_t fileGeneration_ = 0;
    std::size_t fileBytes_ = 0;
    std::thread thread_;
};

}  // namespace os
