// The link processor: one frame in flight with the rest queued, reply reassembly in both
// modes, the response time, and what happens to replies without a time base.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "LinkTestSupport.h"

namespace linktest {
namespace {

const ByteVector kFence = {0xFE, 0xED};

// Fixture with one FakeOwner on the application's main loop and at most one TestProc. The
// destructor stops the link only if one was made, so a test that fails partway still ends its
// worker.
class ProcTest : public testing::Test {
protected:
    ProcTest() : owner(ui::Application::Instance()->MainLoop()) {}
    ~ProcTest() override {
        if (link) link->Stop();
    }

    // ASSERT_TRUE inside a void helper returns only from the helper, so a failed Start leaves the
    // test running with a link that is not started.
    void start() {
        link = std::make_shared<TestProc>(&owner);
        ASSERT_TRUE(link->Start());
    }

    // Counts writes before submitting, so it also works once earlier frames have been written. It
    // waits for any new write, not for this frame in particular.
    void submitAndWaitWritten(const ByteVector& frame) {
        const std::size_t before = owner.count(Kind::Write);
        link->Submit(frame, true);
        ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Write) > before; }));
    }

    // n is the total number of Frame records since the owner was made, not the number of new ones,
    // so callers pass running counts.
    void waitReplies(std::size_t n) {
        ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Frame) >= n; }));
    }

    // Everything handed over before this has been fed through when it returns.
    void fence() {
        // kFence goes straight to the writer, past the queue. Only its appearance as the newest
        // write record ends the wait.
        link->writeDirect(kFence);
        ASSERT_TRUE(waitFor([&] {
            const std::vector<Record> w = owner.of(Kind::Write);
            return !w.empty() && w.back().bytes == kFence;
        }));
    }

    // Bytes of each delivered reply, in the order the owner recorded them.
    std::vector<ByteVector> replies() const {
        std::vector<ByteVector> out;
        for (const Record& r : owner.of(Kind::Frame)) out.push_back(r.bytes);
        return out;
    }

    std::vector<ByteVector> writes() const {
        std::vector<ByteVector> out;
        for (const Record& r : owner.of(Kind::Write)) out.push_back(r.bytes);
        return out;
    }

    FakeOwner owner;
    std::shared_ptr<TestProc> link;
};

// Joins the parts in order. For example, {0x55, 0x10} followed by a 9-byte reply gives 11 bytes.
ByteVector concat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const ByteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes from..to-1, each cut to uint8_t. For example, counting(0, 64) is 0x00 through 0x3F, which
// is one full raw reply.
ByteVector counting(std::size_t from, std::size_t to) {
    ByteVector out;
    for (std::size_t i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
    return out;
}

// The mode of the frame submitted decides the reassembly: framedCommand gives framed replies, and
// rawFrame gives 64-byte chunks. Each case builds its own owner and processor, so leftover bytes
// or mode from one case cannot leak into the next.
TEST_F(ProcTest, ReassemblesRepliesInTheModeOfTheFrameSent) {
    // Byte 4 is the length byte. Per the case names, a framed reply spans 8 + length bytes: here
    // length 1 gives 9 bytes, and `empty` with length 0 gives 8.
    const ByteVector keepAliveReply = {0x10, 0x02, 0x01, 0x00, 0x01, 0x12, 0x10, 0x03, 0x13};
    const ByteVector empty = {0x10, 0x02, 0x01, 0x00, 0x00, 0x12, 0x10, 0x03};
    // Cut after 7 bytes, so the first report ends before the length byte's end and the processor
    // must hold the partial reply for the second report.
    const ByteVector split = framedReply(0x18, 10);
    struct Case {
        const char* name;
        ByteVector sent;
        std::vector<ByteVector> reports;
        std::vector<ByteVector> replies;
    };
    // The noise case includes a lone 0x10, so only the pair 10 02 starts a reply. In raw mode, 9
    // framed-looking bytes plus 55 counting bytes make exactly 64 and come out as one reply, while
    // 128 bytes split at 64.
    const std::vector<Case> cases = {
        {"bytes before 10 02 are skipped",
         framedCommand(cmd::kOpen),
         {concat({{0x55, 0x10}, keepAliveReply})},
         {keepAliveReply}},
        {"a reply split over two reports is joined",
         framedCommand(cmd::kOpen),
         {ByteVector(split.begin(), split.begin() + 7), ByteVector(split.begin() + 7, split.end())},
         {split}},
        {"length byte 0 ends at 8 bytes",
         framedCommand(cmd::kOpen),
         {concat({empty, framedReply(0x12, 0)})},
         {empty, framedReply(0x12, 0)}},
        {"length byte 1 ends at 9 bytes",
         framedCommand(cmd::kOpen),
         {framedReply(0x12, 0)},
         {framedReply(0x12, 0)}},
        {"length byte 255 ends at 263 bytes",
         framedCommand(cmd::kOpen),
         {framedReply(0x40, 254)},
         {framedReply(0x40, 254)}},
        {"two replies with noise between in one report",
         framedCommand(cmd::kOpen),
         {concat({framedReply(1, 2), {0xAA, 0xBB}, framedReply(2, 3)})},
         {framedReply(1, 2), framedReply(2, 3)}},
        {"raw: 128 bytes are two replies",
         rawFrame(1),
         {counting(0, 128)},
         {counting(0, 64), counting(64, 128)}},
        {"raw: 64 bytes over two reports",
         rawFrame(1),
         {counting(0, 40), counting(40, 64)},
         {counting(0, 64)}},
        {"raw: framed bytes are just bytes",
         rawFrame(1),
         {concat({framedReply(0x12, 0), counting(0, 55)})},
         {concat({framedReply(0x12, 0), counting(0, 55)})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwner local(ui::Application::Instance()->MainLoop());
        auto proc = std::make_shared<TestProc>(&local);
        ASSERT_TRUE(proc->Start());
        // Waiting for exactly one write means the sent frame, and so the mode, is in place before
        // any report is fed.
        proc->Submit(c.sent, true);
        ASSERT_TRUE(waitFor([&] { return local.count(Kind::Write) == 1; }));
        for (const ByteVector& r : c.reports) feed(*proc, r);
        // At least the expected count of replies has arrived, but a surplus one could still be on
        // its way.
        ASSERT_TRUE(waitFor([&] { return local.count(Kind::Frame) >= c.replies.size(); }));
        // Once the fence write is recorded, every report fed before it has been processed.
        // EXPECT_EQ then also catches a surplus or split reply.
        proc->writeDirect(kFence);
        ASSERT_TRUE(waitFor([&] { return local.count(Kind::Write) == 2; }));
        std::vector<ByteVector> got;
        for (const Record& r : local.of(Kind::Frame)) got.push_back(r.bytes);
        EXPECT_EQ(got, c.replies);
        proc->Stop();
    }
}

// With the counter at 1000 ticks per second, ticks equal milliseconds. The first reply is timed
// 100 - 0 = 100 ms. The reply that arrives while idle is still timed from the hand-over at 0,
// giving 250 rather than 250 - 100. It also causes no write of its own.
TEST_F(ProcTest, BytesWhileIdleAreDeliveredTimedFromTheLastHandOver) {
    start();
    // Frequency 1000, so a difference of one tick is one millisecond. The response-time test shows
    // 1500 ticks giving 1500 ms.
    link->fixCounter(1000);
    link->now = 0;
    submitAndWaitWritten(framedCommand(cmd::kOpen));
    link->now = 100;
    feed(*link, framedReply(cmd::kOpen, 0));
    waitReplies(1);
    ASSERT_TRUE(waitFor([&] { return !link->InFlight(); }));

    link->now = 250;
    feed(*link, framedReply(cmd::kKeepAlive, 0));
    waitReplies(2);
    fence();
    EXPECT_FALSE(link->InFlight());
    EXPECT_EQ(owner.of(Kind::Frame)[0].lParam, 100);
    EXPECT_EQ(owner.of(Kind::Frame)[1].lParam, 250);
    EXPECT_EQ(writes(), (std::vector<ByteVector>{framedCommand(cmd::kOpen), kFence}));
}

// Only one frame is in flight. Each reply releases the next queued frame, and a frame submitted
// from inside a reply handler goes to the tail.
TEST_F(ProcTest, QueuedFramesGoOutOnePerReplyInOrder) {
    start();
    const ByteVector c1 = framedCommand(1), c2 = framedCommand(2), c3 = framedCommand(3),
                     c4 = framedCommand(4);
    std::size_t queuedInHandler = 0;
    std::size_t writtenInHandler = 0;
    // Acts only on the first reply. Sampling the queue and write count inside the handler shows
    // that c2 has not yet left when the reply is handled.
    owner.onFrame = [&](const ByteVector&, uint32_t) {
        if (owner.count(Kind::Frame) != 1) return;
        link->Submit(c4, true);
        queuedInHandler = link->QueueLength();
        writtenInHandler = owner.count(Kind::Write);
    };
    link->Submit(c1, true);
    link->Submit(c2, true);
    link->Submit(c3, true);
    // Submit marks the first frame in flight at once, before its write is recorded; the other two
    // wait.
    EXPECT_TRUE(link->InFlight());
    EXPECT_EQ(link->QueueLength(), 2u);
    // Each reply is fed only after its frame's write is seen, so every reply matches the frame in
    // flight.
    for (std::size_t reply = 1; reply <= 4; ++reply) {
        ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Write) == reply; }));
        feed(*link, framedReply(static_cast<uint8_t>(reply), 0));
        waitReplies(reply);
    }
    ASSERT_TRUE(waitFor([&] { return !link->InFlight(); }));
    EXPECT_EQ(queuedInHandler, 3u);  // the handler's command waits behind c2 and c3
    EXPECT_EQ(writtenInHandler, 1u);
    EXPECT_EQ(writes(), (std::vector<ByteVector>{c1, c2, c3, c4}));
    // Strict Write/Frame alternation shows that no queued frame went out before the reply to the
    // previous one was delivered.
    std::vector<Kind> order;
    for (const Record& r : owner.records())
        if (r.kind == Kind::Write || r.kind == Kind::Frame) order.push_back(r.kind);
    const std::vector<Kind> alternating = {Kind::Write, Kind::Frame, Kind::Write, Kind::Frame,
                                           Kind::Write, Kind::Frame, Kind::Write, Kind::Frame};
    EXPECT_EQ(order, alternating);
}

TEST_F(ProcTest, AStrayReplyDoesNotCostTheFrameItOvertakes) {
    start();
    const ByteVector c1 = framedCommand(1), c2 = framedCommand(2), c3 = framedCommand(3);
    // The device answers c1 twice; the second copy arrives before c2 has been written and is
    // taken as c2's reply, which sends c3 on its heels.
    owner.onFrame = [&](const ByteVector&, uint32_t) {
        // Only on the first reply: a second copy of reply 1 is fed while c2 is still unwritten.
        if (owner.count(Kind::Frame) == 1) feed(*link, framedReply(1, 0));
    };
    submitAndWaitWritten(c1);
    link->Submit(c2, true);
    link->Submit(c3, true);
    // The genuine reply to c1. The handler above then adds the stray copy.
    feed(*link, framedReply(1, 0));
    waitReplies(2);
    // Three writes show that c3 still leaves after the stray copy has been taken as c2's reply.
    ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Write) == 3; }));
    EXPECT_EQ(writes(), (std::vector<ByteVector>{c1, c2, c3}));
}

// A frame submitted with append false takes the one replaceable slot, overwriting the frame
// already there. It lands at the tail only when no such frame is still waiting.
TEST_F(ProcTest, AFrameSubmittedWithoutAppendTakesTheReplaceableSlot) {
    start();
    const ByteVector first = framedCommand(1), a = framedCommand(2), b = framedCommand(3);
    const ByteVector k1 = framedCommand(0x21), k2 = framedCommand(0x22), k3 = framedCommand(0x23),
                     k4 = framedCommand(0x24);
    link->Submit(first, true);
    link->Submit(a, true);
    link->Submit(k1, false);
    link->Submit(k2, false);  // overwrites k1
    link->Submit(b, true);
    link->Submit(k3, false);  // overwrites k2, still between a and b
    // `first` is in flight and the queue holds a, k3, b: k1 and k2 were overwritten in place
    // rather than added.
    EXPECT_EQ(link->QueueLength(), 3u);
    for (std::size_t reply = 1; reply <= 4; ++reply) {
        ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Write) == reply; }));
        // Once k3 has gone out there is no slot to overwrite: k4 joins the tail.
        if (reply == 3) link->Submit(k4, false);
        feed(*link, framedReply(static_cast<uint8_t>(reply), 0));
        waitReplies(reply);
    }
    // The fifth write is k4, which went behind b once k3 had been written.
    ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Write) == 5; }));
    EXPECT_EQ(writes(), (std::vector<ByteVector>{first, a, k3, b, k4}));
}

// Submit switches the reassembly mode as soon as it is called, even for a frame that only joins
// the queue. SendFrame does not change the mode.
TEST_F(ProcTest, EveryFrameSetsTheModeAtOnceButSendFrameLeavesIt) {
    start();
    submitAndWaitWritten(rawFrame(9));
    EXPECT_FALSE(link->FramedMode());
    link->Submit(framedCommand(cmd::kOpen), true);  // queued behind the raw frame
    EXPECT_TRUE(link->FramedMode());
    EXPECT_EQ(link->QueueLength(), 1u);
    link->SendFrame(rawFrame(0x31));
    EXPECT_TRUE(link->FramedMode());

    // The raw frame's reply now arrives framed and ends at its length, not at 64 bytes.
    feed(*link, framedReply(cmd::kOpen, 0));
    waitReplies(1);
    EXPECT_EQ(replies()[0], framedReply(cmd::kOpen, 0));
    // Delivering that reply releases the queued framed command as the second write.
    ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Write) == 2; }));
    EXPECT_EQ(writes()[1], framedCommand(cmd::kOpen));
}

// Frames of 0, 1 and 2 bytes lack the 10 02 envelope and switch to raw mode. Each round first
// returns to framed mode with an open command and its reply, so each switch starts from framed
// mode. An empty frame is still written.
TEST_F(ProcTest, FramesTooShortForTheEnvelopeAreRaw) {
    start();
    for (const ByteVector& shortFrame : {ByteVector{0x10, 0x02}, ByteVector{0x10}, ByteVector{}}) {
        SCOPED_TRACE(shortFrame.size());
        // Baseline of delivered replies, since the owner's counts accumulate across rounds.
        const std::size_t frames = owner.count(Kind::Frame);
        submitAndWaitWritten(framedCommand(cmd::kOpen));
        EXPECT_TRUE(link->FramedMode());
        feed(*link, framedReply(cmd::kOpen, 0));
        waitReplies(frames + 1);
        ASSERT_TRUE(waitFor([&] { return !link->InFlight(); }));

        submitAndWaitWritten(shortFrame);
        EXPECT_FALSE(link->FramedMode());
        EXPECT_EQ(writes().back(), shortFrame);
        feed(*link, counting(0, 64));
        waitReplies(frames + 2);
        ASSERT_TRUE(waitFor([&] { return !link->InFlight(); }));
    }
}

// Without a usable time base, a reply is dropped. Nothing is delivered, and the frame in flight
// stays in flight.
TEST_F(ProcTest, RepliesWithoutATimeBaseAreDroppedAndHoldTheQueue) {
    // Nothing was ever handed over: the counter readings are still zero.
    start();
    // No frame was ever submitted, so there is no hand-over reading to time this reply from.
    feed(*link, counting(0, 64));
    fence();
    EXPECT_TRUE(owner.of(Kind::Frame).empty());
    EXPECT_FALSE(link->InFlight());
    link->Stop();

    // A counter without frequency: the reply is dropped and the next frame never leaves.
    FakeOwner other(ui::Application::Instance()->MainLoop());
    auto proc = std::make_shared<TestProc>(&other);
    // A frequency of 0 leaves no way to turn ticks into milliseconds.
    proc->fixCounter(0);
    ASSERT_TRUE(proc->Start());
    proc->Submit(framedCommand(1), true);
    proc->Submit(framedCommand(2), true);
    ASSERT_TRUE(waitFor([&] { return other.count(Kind::Write) == 1; }));
    feed(*proc, framedReply(1, 0));
    proc->writeDirect(kFence);
    ASSERT_TRUE(waitFor([&] { return other.count(Kind::Write) == 2; }));
    EXPECT_TRUE(other.of(Kind::Frame).empty());
    // The dropped reply does not end the frame in flight, so framedCommand(2) stays queued.
    EXPECT_TRUE(proc->InFlight());
    EXPECT_EQ(proc->QueueLength(), 1u);
    proc->Stop();
}

// ms = (end - start) * 1000 / frequency, truncated. For example, 1500 ticks at 1000 Hz give 1500,
// and 1 tick at 3 Hz gives 333. 0xFFFFFFFE passes unchanged, while 0xFFFFFFFF and every larger
// result give kResponseTimeCap. The cases include 2^62 ticks at 1 Hz and a difference of 2 * kMax,
// where neither the product nor the difference fits in int64_t.
TEST_F(ProcTest, ResponseTimeIsInMillisecondsAndCapped) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t frequency;
        int64_t start;
        int64_t end;
        uint32_t ms;
    };
    const std::vector<Case> cases = {
        {1000, 5, 1505, 1500},
        {3, 0, 1, 333},
        {1000, 0, 0xFFFFFFFE, 0xFFFFFFFE},
        {1000, 0, 0xFFFFFFFF, LUsbProc::kResponseTimeCap},
        {1000, 0, int64_t(5) << 32, LUsbProc::kResponseTimeCap},
        {1, 0, int64_t(1) << 62, LUsbProc::kResponseTimeCap},
        {1'000'000'000, -kMax, kMax, LUsbProc::kResponseTimeCap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " " << c.start << " " << c.end);
        FakeOwner local(ui::Application::Instance()->MainLoop());
        auto proc = std::make_shared<TestProc>(&local);
        proc->fixCounter(c.frequency);
        // The counter reading at hand-over comes from `now` when the frame is written.
        proc->now = c.start;
        ASSERT_TRUE(proc->Start());
        proc->Submit(framedCommand(1), true);
        ASSERT_TRUE(waitFor([&] { return local.count(Kind::Write) == 1; }));
        proc->now = c.end;
        feed(*proc, framedReply(1, 0));
        ASSERT_TRUE(waitFor([&] { return local.count(Kind::Frame) == 1; }));
        // lParam carries the milliseconds; it is compared as uint32_t.
        EXPECT_EQ(static_cast<uint32_t>(local.of(Kind::Frame)[0].lParam), c.ms);
        proc->Stop();
    }
}

// Frame 1, submitted before Start, is dropped. After Start, frame 2 goes out and frame 3 queues.
// Stop clears the queue, a submit after Stop is dropped, and a stopped link cannot be started
// again.
TEST_F(ProcTest, SubmitBeforeStartAndAfterStopIsDropped) {
    link = std::make_shared<TestProc>(&owner);
    link->Submit(framedCommand(1), true);
    EXPECT_FALSE(link->InFlight());
    ASSERT_TRUE(link->Start());
    link->Submit(framedCommand(2), true);
    link->Submit(framedCommand(3), true);
    ASSERT_TRUE(waitFor([&] { return owner.count(Kind::Write) == 1; }));
    link->Stop();
    EXPECT_EQ(link->QueueLength(), 0u);  // Stop empties the queue
    link->Submit(framedCommand(4), true);
    EXPECT_EQ(link->QueueLength(), 0u);
    EXPECT_EQ(writes(), std::vector<ByteVector>{framedCommand(2)});
    EXPECT_FALSE(link->Start());
}

}  // namespace
}  // namespace linktest
