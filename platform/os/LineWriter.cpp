/*
 * Runs the writer's thread and the locked queue handle. Callers queue Open, Line and Close items
 * while holding the mutex through a Queue. run swaps the whole queue out and writes it without the
 * lock, and writeBatch folds each file's lines into one chunk. stopFile reports a failure and uses
 * generations to clear taking_ only when the stopped file is still the latest one opened.
 */
#include "platform/os/LineWriter.h"

#include <utility>

namespace os {

LineWriter::LineWriter(Limits limits, StopHandler onStop)
    : limits_(limits), onStop_(std::move(onStop)) {}

// run returns only once quit_ is set and the queue is empty, so joining here writes everything
// queued first.
LineWriter::~LineWriter() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The Queue holds mutex_ for its whole life, and that lock is all that guards the writer fields
// its methods touch.
LineWriter::Queue::Queue(LineWriter& writer) : writer_(writer), lock_(writer.mutex_) {}

LineWriter::Queue LineWriter::Hold() { return Queue(*this); }

void LineWriter::Queue::OpenFile(Opener open) {
    Item item(Item::Kind::Open);
    item.open = std::move(open);
    // Each file gets a new generation, so that a later stopFile can tell whether it concerns the
    // latest file.
    item.generation = ++writer_.generation_;
    writer_.queue_.push_back(std::move(item));
    writer_.taking_ = true;
    LineWriter* writer = &writer_;
    // The thread starts lazily. Its first lock waits until this Queue is released, so it never
    // sees a half-queued item.
    if (!writer->thread_.joinable()) writer->thread_ = std::thread([writer] { writer->run(); });
}

bool LineWriter::Queue::AppendLine(std::string line) {
    if (!writer_.taking_) return false;
    // Overflow discards everything still queued and queues a lone Close, so the current file ends.
    // onStop_ runs here with the lock held.
    if (writer_.queue_.size() >= writer_.limits_.maxQueuedItems) {
        writer_.queue_.clear();
        writer_.queue_.emplace_back(Item::Kind::Close);
        writer_.taking_ = false;
        writer_.onStop_("the disk did not keep up");
        return false;
    }
    Item item(Item::Kind::Line);
    item.text = std::move(line);
    writer_.queue_.push_back(std::move(item));
    // Wakes the writer early; otherwise it sleeps up to writeEvery.
    if (writer_.queue_.size() >= writer_.limits_.wakeAtItems) writer_.changed_.notify_all();
    return true;
}

void LineWriter::Queue::CloseFile() {
    // Close is queued only while taking, so a stopped or already closed file does not get a second
    // Close.
    if (writer_.taking_) writer_.queue_.emplace_back(Item::Kind::Close);
    writer_.taking_ = false;
}

bool LineWriter::Queue::Taking() const { return writer_.taking_; }

// hurry_ cuts the writer's wait short. Lines queued after this call also have to be written before
// it returns true.
bool LineWriter::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    hurry_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

void LineWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Clearing writing_ and notifying at the top of each pass is what wakes a waiting Flush.
        writing_ = false;
        changed_.notify_all();
        changed_.wait_for(lock, limits_.writeEvery, [this] {
            return quit_ || hurry_ || queue_.size() >= limits_.wakeAtItems;
        });
        hurry_ = false;
        if (queue_.empty() && quit_) return;
        std::deque<Item> batch;
        // Swapping takes the whole queue at once, so callers can keep appending while the batch is
        // written unlocked.
        batch.swap(queue_);
        writing_ = true;
        lock.unlock();
        writeBatch(batch);
        lock.lock();
    }
}

// Each file's lines in one write, so that a batch costs a write per file, not per line.
void LineWriter::writeBatch(std::deque<Item>& batch) {
    std::string text;
    for (Item& item : batch) {
        if (item.kind == Item::Kind::Line) {
            // Lines are dropped when no file is open, for example after a failed open or a stop.
            if (file_) text += item.text + "\n";
            continue;
        }
        // An Open or Close writes out the previous file's text before that file is released.
        writeOut(text);
        file_.reset();
        if (item.kind == Item::Kind::Open) openFile(item);
    }
    writeOut(text);
}

void LineWriter::writeOut(std::string& text) {
    if (file_ && !text.empty()) {
        std::string error;
        // The whole chunk is checked against the cap. With a cap of 1048576, 1048000 bytes written
        // and 600 pending, the total is 1048600, so the file stops and the chunk is not written.
        // The message rounds the cap down to whole MB.
        if (fileBytes_ + text.size() > limits_.maxFileBytes)
            stopFile("it reached its limit of " + std::to_string(limits_.maxFileBytes >> 20) +
                     " MB");
        else if (!file_->Write(text, &error))
            stopFile(error);
        else
            fileBytes_ += text.size();
    }
    // Cleared in every case, so text that was refused never reaches the next file.
    text.clear();
}

void LineWriter::openFile(Item& item) {
    // Set before opening, so a stop caused by a failed open compares against this file's
    // generation.
    fileGeneration_ = item.generation;
    fileBytes_ = 0;
    std::string error;
    file_ = item.open(&error);
    if (!file_) stopFile(error);
}

// The file ends here, and its lines still queued with it; its caller goes on without it.
void LineWriter::stopFile(const std::string& why) {
    file_.reset();
    onStop_(why);
    std::lock_guard<std::mutex> guard(mutex_);
    // The lock is needed because the writer thread runs unlocked here. If a newer file was opened
    // meanwhile, taking_ belongs to that file and is left alone.
    if (generation_ == fileGeneration_) taking_ = false;  // a later file is not stopped
}

}  // namespace os
