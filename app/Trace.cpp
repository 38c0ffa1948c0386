#include "app/Trace.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace trace {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

Sink& sink() {
    static Sink current;
    return current;
}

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

}  // namespace

void Line(const std::string& text) {
    const std::string line = timestamp() + " dsp-updater: " + text;
    std::lock_guard<std::mutex> guard(sinkMutex());
    if (sink()) return sink()(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void SetSink(Sink newSink) {
    std::lock_guard<std::mutex> guard(sinkMutex());
    sink() = std::move(newSink);
}

}  // namespace trace
