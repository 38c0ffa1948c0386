// The updater's trace lines, caught for a test instead of going to standard error.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/Trace.h"

namespace harness {

class TraceLines {
public:
    TraceLines() {
        trace::SetSink([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
        });
    }
    ~TraceLines() { trace::SetSink({}); }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    std::vector<std::string> containing(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& line : lines())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    // Each expected text is found in a later line than the one before; returns the first that
    // is missing, or "".
    std::string missingInOrder(const std::vector<std::string>& expected) const {
        const std::vector<std::string> all = lines();
        auto line = all.begin();
        for (const std::string& text : expected) {
            line = std::find_if(line, all.end(), [&](const std::string& l) {
                return l.find(text) != std::string::npos;
            });
            if (line == all.end()) return text;
            ++line;
        }
        return "";
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace harness
