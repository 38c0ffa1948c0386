// The line writer on its own: the lines of each file in order, what stops a file and how often
// that is said, and the lines still queued when the writer goes.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/LineWriter.h"

namespace {

using namespace std::chrono_literals;
// Flush is given this long to drain the queue, and every test asserts that it returns true within
// it.
constexpr auto kFlushWait = 30s;

// Files in memory, shared with the test; a write fails once failAtWrite writes have been made.
struct Disk {
    // The mutex guards every member below. The writer's handler may run on its own thread, so both
    // threads touch them.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // Counts every Write call for each file name, failed ones included, because the count is
    // raised in the same comparison that tests for failure.
    std::map<std::string, int> writes;
    // This is the zero-based index of the write that fails. With -1 it never matches, because
    // counts start at 0 and only rise. With 1, a file's first write succeeds and its second fails.
    int failAtWrite = -1;
    // Holds the reasons given to the stop handler, in the order they arrived.
    std::vector<std::string> stops;

    // Returns a callable, so the file is made only when the writer calls it. An empty name sets
    // the error and gives null, which is how the "not made" case is produced.
    os::LineWriter::Opener opener(const std::string& name) {
        // Captures this, so the Disk must outlive every writer given this opener. The fixture's
        // disk is destroyed after any writer made in a test body.
        return [this, name](std::string* error) -> std::unique_ptr<os::OutputFile> {
            if (name.empty()) {
                *error = "cannot create it";
                return nullptr;
            }
            return std::make_unique<File>(*this, name);
        };
    }

    // Copies the file under the lock. operator[] makes an empty entry for a name never written, so
    // such a file reads as "".
    std::string file(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex);
        return files[name];
    }

    class File : public os::OutputFile {
    public:
        File(Disk& disk, std::string name) : disk_(disk), name_(std::move(name)) {}
        bool Write(const std::string& text, std::string* error) override {
            std::lock_guard<std::mutex> guard(disk_.mutex);
            // The count is compared, then raised. With failAtWrite 1, the comparisons are 1 == 0
            // (write kept), then 1 == 1 (write refused), then 1 == 2 and later (kept again).
            if (disk_.failAtWrite == disk_.writes[name_]++) {
                *error = "write failed: No space left on device";
                return false;
            }
            disk_.files[name_] += text;
            return true;
        }

    private:
        Disk& disk_;
        std::string name_;
    };
};

// maxFileBytes is 1 << 20 = 1048576 bytes, the "1 MB" named in the too-big reason.
constexpr os::LineWriter::Limits kLimits = {
    .writeEvery = 200ms, .wakeAtItems = 512, .maxQueuedItems = 100000, .maxFileBytes = 1 << 20};

class LineWriterTest : public ::testing::Test {
protected:
    // The writer's handler may run on its own thread.
    std::vector<std::string> stops() {
        // The lock is needed because the handler may push on the writer's thread while the test
        // reads.
        std::lock_guard<std::mutex> guard(disk.mutex);
        return disk.stops;
    }
    os::LineWriter::StopHandler onStop() {
        return [this](const std::string& why) {
            std::lock_guard<std::mutex> guard(disk.mutex);
            disk.stops.push_back(why);
        };
    }

    Disk disk;
};

TEST_F(LineWriterTest, EachFileHoldsItsLinesInOrderAndNothingElse) {
    os::LineWriter writer(kLimits, onStop());
    {
        // The queue is held only inside this block and is released before Flush, since a held
        // queue cannot drain.
        os::LineWriter::Queue queue = writer.Hold();
        // Before any OpenFile, no file takes a line, so AppendLine returns false.
        EXPECT_FALSE(queue.AppendLine("before any file")) << "no file takes it";
        queue.OpenFile(disk.opener("a"));
        for (int i = 0; i < 1000; ++i) EXPECT_TRUE(queue.AppendLine("a" + std::to_string(i)));
        // Opening b ends a, so all 1000 lines must land in a and none in b.
        queue.OpenFile(disk.opener("b"));  // ends a
        EXPECT_TRUE(queue.AppendLine("b0"));
        // After CloseFile, Taking() is false and further lines are refused without any stop.
        queue.CloseFile();
        EXPECT_FALSE(queue.Taking());
        EXPECT_FALSE(queue.AppendLine("after the close"));
    }
    ASSERT_TRUE(writer.Flush(kFlushWait));
    std::string a;
    for (int i = 0; i < 1000; ++i) a += "a" + std::to_string(i) + "\n";
    EXPECT_EQ(disk.file("a"), a);
    EXPECT_EQ(disk.file("b"), "b0\n");
    EXPECT_TRUE(stops().empty());
}

TEST_F(LineWriterTest, WhatIsQueuedIsWrittenBeforeTheWriterGoes) {
    {
        // No Flush is called, so the two lines reach the disk only because destroying the writer
        // writes what is queued.
        os::LineWriter writer(kLimits, onStop());
        os::LineWriter::Queue queue = writer.Hold();
        queue.OpenFile(disk.opener("a"));
        queue.AppendLine("first");
        queue.AppendLine("last");
    }
    EXPECT_EQ(disk.file("a"), "first\nlast\n");
}

// Each reason stops the file once; the lines after it are not taken, and the next file is.
TEST_F(LineWriterTest, AStoppedFileIsSaidOnceAndTheNextFileStartsAfresh) {
    struct Case {
        const char* name;
        std::string file;  // empty: it cannot be made
        int failAtWrite;
        // A line of 1 << 20 bytes plus the newline and the already written "fits\n" exceeds
        // maxFileBytes.
        std::size_t lineSize;
        const char* why;
    };
    // In "write fails", "fits" is flushed alone as write 0, and the first long line is write 1,
    // which fails. The two lines after it must not add a second stop.
    const Case cases[] = {
        {"write fails", "f", 1, 10, "write failed: No space left on device"},
        {"too big", "f", -1, std::size_t(1) << 20, "it reached its limit of 1 MB"},
        {"not made", "", -1, 10, "cannot create it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no lock here because the previous case's writer was destroyed at the end of its
        // loop pass, so no other thread is running.
        disk.files.clear();
        disk.writes.clear();
        disk.stops.clear();
        disk.failAtWrite = c.failAtWrite;
        os::LineWriter writer(kLimits, onStop());
        // Each temporary from Hold() is released at the end of its statement, so the line can
        // drain before Flush.
        writer.Hold().OpenFile(disk.opener(c.file));
        writer.Hold().AppendLine("fits");
        ASSERT_TRUE(writer.Flush(kFlushWait));
        for (int i = 0; i < 3; ++i) {
            writer.Hold().AppendLine(std::string(c.lineSize, 'x'));
            ASSERT_TRUE(writer.Flush(kFlushWait));
        }
        EXPECT_EQ(stops(), std::vector<std::string>{c.why});
        EXPECT_FALSE(writer.Hold().Taking());
        // The "not made" case has no file to check.
        if (!c.file.empty()) {
            EXPECT_EQ(disk.file(c.file), "fits\n");
        }

        // Resetting this means no write to "next" fails. Counts are kept per name, so "next"
        // starts at 0.
        disk.failAtWrite = -1;
        {
            os::LineWriter::Queue queue = writer.Hold();
            queue.OpenFile(disk.opener("next"));
            EXPECT_TRUE(queue.AppendLine("taken"));
        }
        ASSERT_TRUE(writer.Flush(kFlushWait));
        EXPECT_EQ(disk.file("next"), "taken\n");
        // Still exactly one stop: the new file neither repeats nor adds a reason.
        EXPECT_EQ(stops().size(), 1u);
    }
}

TEST_F(LineWriterTest, AQueueTheDiskCannotDrainStopsTheFile) {
    os::LineWriter::Limits limits = kLimits;
    // With a limit of 4, the open and three lines fill the queue.
    limits.maxQueuedItems = 4;
    os::LineWriter writer(limits, onStop());
    {
        // Held, the queue cannot drain: the fifth item (the open is the first) is one too many.
        os::LineWriter::Queue queue = writer.Hold();
        queue.OpenFile(disk.opener("a"));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.AppendLine("line"));
        EXPECT_FALSE(queue.AppendLine("one too many"));
        EXPECT_FALSE(queue.Taking());
        EXPECT_FALSE(queue.AppendLine("later"));
    }
    ASSERT_TRUE(writer.Flush(kFlushWait));
    EXPECT_EQ(stops(), std::vector<std::string>{"the disk did not keep up"});
    // Even the open and the three accepted lines are dropped, so "a" reads as empty whether or not
    // it was opened.
    EXPECT_EQ(disk.file("a"), "");
}

}  // namespace
