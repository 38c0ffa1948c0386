// The controller against a scripted backend: read failures, vanishing devices and handlers that
// throw.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "platform/hid/DeviceSource.h"
#include "platform/hid/Fd.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/UhidPeer.h"

namespace {

using namespace hidtest;

// Replays a fixed list of read results. ready_ is signalled while entries remain. Once the list is
// empty it is drained and reads return a default result. Report bytes are filled with 1, 2, 3 and
// so on.
class ScriptedChannel final : public hid::Channel {
public:
    explicit ScriptedChannel(std::deque<hid::ReadResult> script) : script_(std::move(script)) {
        if (!script_.empty()) ready_.signal();
    }
    // The descriptor a waiter polls. It becomes readable through ready_ only while script entries
    // remain.
    int WaitFd() const override { return ready_.get(); }
    hid::ReadResult Read(uint8_t* buffer, std::size_t) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (script_.empty()) {
            ready_.drain();
            return {};
        }
        hid::ReadResult next = script_.front();
        script_.pop_front();
        for (std::size_t i = 0; i < next.size; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
        return next;
    }
    // Writes always succeed, so a test exercises only the read path.
    bool Write(const uint8_t*, std::size_t) override { return true; }
    void Close() override {}

private:
    std::mutex mutex_;
    std::deque<hid::ReadResult> script_;
    hid::WakeFd ready_;
};

// Hands the controller a settable device list and gives every opened channel its own copy of the
// current script.
class ScriptedSource final : public hid::DeviceSource {
public:
    void Start(hid::SourceSink sink) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sink_ = std::move(sink);
    }
    void Stop() override {
        std::lock_guard<std::mutex> guard(mutex_);
        sink_ = {};
    }
    std::vector<hid::DeviceInfo> Scan() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++scans;
        return devices_;
    }
    std::shared_ptr<hid::Channel> Open(const hid::DeviceInfo&, int*) override {
        return std::make_shared<ScriptedChannel>(script);
    }

    void setDevices(std::vector<hid::DeviceInfo> devices) {
        std::lock_guard<std::mutex> guard(mutex_);
        devices_ = std::move(devices);
        // Notifies the controller of the change while the lock is held, once a sink has been
        // registered by Start.
        if (sink_.changed) sink_.changed();
    }

    std::deque<hid::ReadResult> script;
    int scans = 0;  // main thread

private:
    std::mutex mutex_;
    hid::SourceSink sink_;
    std::vector<hid::DeviceInfo> devices_;
};

hid::DeviceInfo device(const std::string& key) {
    hid::DeviceInfo info;
    info.key = info.path = key;
    info.vendor = kVendor;
    info.product = kRunProduct;
    info.layout = {65, 65, false};
    return info;
}

struct ScriptedHarness {
    // source stays a raw pointer for the test's use, while Harness takes ownership through the
    // unique_ptr.
    ScriptedHarness() : source(new ScriptedSource), h(std::unique_ptr<hid::DeviceSource>(source)) {}
    ScriptedSource* source;
    Harness h;
};

TEST(Controller, ReadFailureIsReportedOnceAndReadingGoesOn) {
    ScriptedHarness s;
    s.source->setDevices({device("a")});
    // One failing read with EIO, then one 64-byte report.
    s.source->script = {{hid::ReadStatus::Failed, 0, EIO}, {hid::ReadStatus::Report, 64, 0}};
    s.h.controller.Start();
    ASSERT_TRUE(s.h.runUntil([&] { return s.h.controller.Count() == 1; }));
    hid::Device* d = nullptr;
    ASSERT_TRUE(s.h.controller.CheckOutByIndex(d, 0));
    ASSERT_TRUE(s.h.runUntil([&] { return s.h.reports.size() == 1; }));
    // The failure reaches the error handler once, and reading continues to deliver the report.
    EXPECT_EQ(s.h.errors, std::vector<uint32_t>{EIO});
    EXPECT_EQ(s.h.reports[0].data.size(), 64u);
}

TEST(Controller, VanishedDeviceEndsReadingAndRescans) {
    ScriptedHarness s;
    s.source->setDevices({device("a")});
    // Gone comes before the report, so the report is never read.
    s.source->script = {{hid::ReadStatus::Gone, 0, ENODEV}, {hid::ReadStatus::Report, 64, 0}};
    s.h.controller.Start();
    ASSERT_TRUE(s.h.runUntil([&] { return s.h.controller.Count() == 1; }));
    int scansBefore = s.source->scans;
    hid::Device* d = nullptr;
    ASSERT_TRUE(s.h.controller.CheckOutByIndex(d, 0));
    // The device vanishing makes the controller scan the source again.
    ASSERT_TRUE(s.h.runUntil([&] { return s.source->scans > scansBefore; }));
    s.h.drain();
    EXPECT_TRUE(s.h.errors.empty());
    EXPECT_TRUE(s.h.reports.empty());
    s.h.controller.CheckIn(d);
}

TEST(Controller, ThrowingHandlerDoesNotBreakTheEventOrder) {
    ScriptedHarness s;
    s.source->setDevices({device("a"), device("b")});
    s.h.controller.Start();
    ASSERT_TRUE(s.h.runUntil([&] { return s.h.controller.Count() == 2; }));
    hid::Device* d = nullptr;
    ASSERT_TRUE(s.h.controller.CheckOutByIndex(d, 0));
    // Both devices will be removed, and the handler throws on each unplug.
    s.h.onUnplug = [](hid::Device&) { throw std::runtime_error("handler failed"); };
    s.h.log.clear();
    s.source->setDevices({});
    // The exception reaches the loop after the controller has finished its own work.
    EXPECT_THROW(s.h.runUntil([] { return false; }), std::runtime_error);
    // The log still shows both unplugs, followed by the remaining events in order, even though the
    // handler threw.
    EXPECT_EQ(s.h.log, (std::vector<std::string>{"unplug", "unplug", "system", "change"}));
    EXPECT_FALSE(d->IsCheckedOut());
    EXPECT_EQ(s.h.controller.Count(), 0);
}

}  // namespace
