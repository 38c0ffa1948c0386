#include "app/Trace.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/os/Os.h"

namespace trace {

namespace {

// Lines waiting for standard error; beyond this many, new lines are counted as lost instead.
constexpr std::size_t kQueuedLinesLimit = 1000;
// How long the end of the program waits for the queued lines to be written.
constexpr auto kDrainAtExit = std::chrono::milliseconds(500);

// Local wall-clock time with milliseconds, e.g. "2026-12-13 03:05:01.123".
std::string timestamp() {
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long long millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03lld", millis);
    return text;
}

std::string prefixed(const std::string& text) { return timestamp() + " dsp-updater: " + text; }

// Standard error may be a pipe nobody drains: a write there blocks once it is full. Lines go
// through a queue to a thread of their own, so that the window and the link never wait for the
// reader; when the queue is full, lines are counted as lost and the count is written once the
// reader takes lines again. The writer is never destroyed: at exit it may still be blocked in
// a write, and the process must end regardless.
class Writer {
public:
    static Writer& instance() {
        static Writer* writer = start();
        return *writer;
    }

    void push(std::string line) {
        os::LockGuard guard(mutex_);
        if (queue_.size() >= kQueuedLinesLimit) {
            ++lost_;
            return;
        }
        queue_.push_back(std::move(line));
        changed_.notify_all();
    }

    void drain(std::chrono::milliseconds timeout) {
        std::unique_lock<os::Lock> lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
    }

private:
    static Writer* start() {
        auto* writer = new Writer;
        std::thread([writer] { writer->run(); }).detach();
        std::atexit([] { instance().drain(kDrainAtExit); });
        return writer;
    }

    [[noreturn]] void run() {
        os::BlockBrokenPipeSignal();  // a reader gone away costs lines, not the program
        for (;;) {
            std::string text;
            {
                std::unique_lock<os::Lock> lock(mutex_);
                writing_ = false;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !queue_.empty(); });
                if (lost_ > 0)
                    text = prefixed(std::to_string(lost_) +
                                    " trace lines were lost: standard error was not read") +
                           "\n";
                lost_ = 0;
                text += queue_.front() + "\n";
                queue_.pop_front();
                writing_ = true;
            }
            os::WriteStandardError(text);
        }
    }

    os::Lock mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t lost_ = 0;
    bool writing_ = false;
};

os::Lock& sinkMutex() {
    static os::Lock mutex;
    return mutex;
}

Sink& sink() {
    static Sink current;
    return current;
}

}  // namespace

void Line(const std::string& text) {
    std::string line = prefixed(text);
    {
        os::LockGuard guard(sinkMutex());
        if (sink()) return sink()(line);
    }
    Writer::instance().push(std::move(line));
}

void SetSink(Sink newSink) {
    os::LockGuard guard(sinkMutex());
    sink() = std::move(newSink);
}

void Drain(std::chrono::milliseconds timeout) { Writer::instance().drain(timeout); }

}  // namespace trace
