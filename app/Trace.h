// A trace for support: one line per event that matters when an update fails on a real device
// (phases, arrivals and removals, boxes, read and write errors, time-outs, the summary), each
// with a timestamp, on standard error. A desktop session's journal keeps it when the program
// is started from the menu. Not one line per frame. Writing a line never waits for standard
// error's reader: when it lags too far, lines are lost and their count is written later.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace trace {

// Writes one line, timestamped; safe from any thread.
void Line(const std::string& text);

// Where lines go instead of standard error (tests); an empty sink restores standard error.
using Sink = std::function<void(const std::string& line)>;
void SetSink(Sink sink);

// Waits, at most timeout, until the lines so far have been written to standard error (the end
// of the program does this by itself).
void Drain(std::chrono::milliseconds timeout);

}  // namespace trace
