/*
 * Tests the VirtualHub, which takes uhid-style records over stream sockets and serves the devices
 * they describe to the controller. Each test plays the device side with a UhidPeer whose socket is
 * handed to the hub. The peer sends CREATE2, INPUT2 and DESTROY records and reads what the hub
 * sends back: START, OPEN, CLOSE and OUTPUT. The fixture builds the hub first and the Harness from
 * its backend, and starts the controller in SetUp. Tests then block in runUntil or drain until the
 * notices, reports and unplugs that the Harness records reach the expected state. Several tests
 * pin down ordering between the hub's read threads and the controller, such as checking in or
 * stopping while a report is in flight.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <system_error>

#include "tests/support/ControllerHarness.h"
#include "tests/support/UhidPeer.h"

namespace {

using namespace hidtest;

// Returns size bytes counting up from first and wrapping past 255; counting(3, 0xFE) gives FE FF
// 00. Distinct contents make a report from the wrong write easy to spot.
Bytes counting(std::size_t size, uint8_t first = 1) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class VirtualHubTest : public testing::Test {
protected:
    // Starting before any peer attaches makes the first scan see an empty hub, which
    // FirstScanRaisesDeviceChangeOnly relies on.
    void SetUp() override { h.controller.Start(); }

    void attach(UhidPeer& peer) { hub.AddConnection(peer.connect()); }
    // True once Count equals count exactly; false if runUntil gives up first.
    bool waitCount(int count) {
        return h.runUntil([&] { return h.controller.Count() == count; });
    }

    // A peer with one device of the given product, already known to the controller.
    void arrive(UhidPeer& peer, uint16_t product = kRunProduct,
                const Bytes& descriptor = kVendorDescriptor) {
        // Waiting for one more than the current count, not for a fixed number, lets a test add a
        // second device after the first.
        int before = h.controller.Count();
        attach(peer);
        ASSERT_TRUE(peer.create(kVendor, product, descriptor));
        ASSERT_TRUE(waitCount(before + 1));
    }

    hid::Device* checkOut(UhidPeer& peer, int index = 0) {
        hid::Device* device = nullptr;
        EXPECT_TRUE(h.controller.CheckOutByIndex(device, index));
        // Checking out must make the hub send OPEN to the peer.
        EXPECT_TRUE(peer.readType(UHID_OPEN).has_value());
        return device;
    }

    bool waitReports(std::size_t count) {
        // Uses >= rather than ==, so a test that must show no extra report arrived calls drain
        // afterwards and checks the size exactly.
        return h.runUntil([&] { return h.reports.size() >= count; });
    }

    // Declared before h because members are built in declaration order: the hub exists when h
    // takes its backend, and h is destroyed before the hub.
    hid::VirtualHub hub;
    Harness h{hub.MakeBackend()};
};

TEST_F(VirtualHubTest, FirstScanRaisesDeviceChangeOnly) {
    // With no peer attached the first scan finds nothing, so the log holds only the change notice
    // and no arrival.
    ASSERT_TRUE(h.runUntil([&] { return h.changes == 1; }));
    EXPECT_EQ(h.controller.Count(), 0);
    EXPECT_EQ(h.log, std::vector<std::string>{"change"});
}

TEST_F(VirtualHubTest, CreatedDeviceIsListedWithIdsAndLengths) {
    UhidPeer peer;
    arrive(peer);
    auto seen = h.enumerate();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].vendor, kVendor);
    EXPECT_EQ(seen[0].product, kRunProduct);
    EXPECT_EQ(seen[0].output, 65);
    EXPECT_EQ(seen[0].input, 65);
    EXPECT_FALSE(seen[0].path.empty());
    // Being listed does not check a device out.
    EXPECT_FALSE(seen[0].device->IsCheckedOut());
    // The hub answers the peer's CREATE2 with START.
    EXPECT_TRUE(peer.readType(UHID_START).has_value());
    EXPECT_TRUE(h.runUntil([&] { return !h.log.empty() && h.log.back() == "change"; }));
}

TEST_F(VirtualHubTest, CheckedOutDeviceExchangesReports) {
    UhidPeer peer;
    arrive(peer);
    hid::Device* device = checkOut(peer);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->IsCheckedOut());

    hid::Device* other = nullptr;
    EXPECT_FALSE(h.controller.CheckOutByIndex(other, 0));  // already checked out
    // Index 1 is past the only device and -1 is below the range; both fail and leave other null.
    EXPECT_FALSE(h.controller.CheckOutByIndex(other, 1));
    EXPECT_FALSE(h.controller.CheckOutByIndex(other, -1));
    EXPECT_EQ(other, nullptr);

    // 64 bytes from 0x80 up reach the handler unchanged, with report id 0 and no byte split off.
    Bytes input = counting(64, 0x80);
    ASSERT_TRUE(peer.input(input));
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(h.reports[0].device, device);
    EXPECT_EQ(h.reports[0].id, 0);
    EXPECT_EQ(h.reports[0].data, input);

    // 65 bytes from 0 up; the hub forwards the whole buffer, leading byte included, as one OUTPUT
    // record of that size.
    Bytes output = counting(65, 0);
    ASSERT_TRUE(device->WriteReport(output.data(), output.size()));
    auto written = peer.readType(UHID_OUTPUT);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->u.output.size, 65);
    EXPECT_EQ(written->u.output.rtype, UHID_OUTPUT_REPORT);
    EXPECT_EQ(Bytes(written->u.output.data, written->u.output.data + 65), output);

    // CheckIn nulls the caller's pointer, so a copy is kept to show that the object stays valid
    // but refuses writes once checked in.
    hid::Device* stale = device;
    h.controller.CheckIn(device);
    EXPECT_EQ(device, nullptr);
    // Checking in makes the hub send CLOSE to the peer.
    EXPECT_TRUE(peer.readType(UHID_CLOSE).has_value());
    EXPECT_FALSE(stale->IsCheckedOut());
    EXPECT_FALSE(stale->WriteReport(output.data(), output.size()));

    device = checkOut(peer);  // a checked-in device can be checked out again
    ASSERT_NE(device, nullptr);
}

TEST_F(VirtualHubTest, ReportIdOfNumberedDeviceIsSplitOff) {
    const Bytes numbered = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08,
                            0x95, 0x08, 0x09, 0x02, 0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xC0};
    UhidPeer peer;
    arrive(peer, kRunProduct, numbered);
    EXPECT_EQ(h.enumerate()[0].output, 9);
    checkOut(peer);
    // The first byte, 2, becomes the report id, and the remaining eight bytes are the data.
    Bytes input = {0x02, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(peer.input(input));
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(h.reports[0].id, 2);
    EXPECT_EQ(h.reports[0].data, Bytes(input.begin() + 1, input.end()));
}

TEST_F(VirtualHubTest, RecreatedDeviceIsNewArrivalAndEarlierReportsAreDropped) {
    UhidPeer peer;
    arrive(peer);
    // Kept to show that recreating the device yields a new Device object rather than reusing the
    // old one.
    hid::Device* first = h.enumerate()[0].device;
    // Not checked out: this report is lost, as on a closed hidraw node.
    ASSERT_TRUE(peer.input(Bytes(64, 0xAA)));
    // Destroy and create on the same connection: the old device is unplugged and a new one arrives
    // in its place.
    ASSERT_TRUE(peer.destroy());
    ASSERT_TRUE(peer.create(kVendor, kBootProduct));
    ASSERT_TRUE(h.runUntil([&] { return h.unplugged.size() == 1 && h.controller.Count() == 1; }));
    EXPECT_EQ(h.unplugged[0], kRunProduct);
    auto seen = h.enumerate();
    EXPECT_EQ(seen[0].product, kBootProduct);
    EXPECT_NE(seen[0].device, first);

    checkOut(peer);
    Bytes input = counting(64);
    ASSERT_TRUE(peer.input(input));
    ASSERT_TRUE(waitReports(1));
    // drain after the wait lets any late report come through, so the size check proves the 0xAA
    // report from before recreation was never delivered.
    h.drain();
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].data, input);
}

TEST_F(VirtualHubTest, DestroyUnplugsBeforeTheChangeNotices) {
    UhidPeer peer;
    arrive(peer);
    hid::Device* device = checkOut(peer);
    // -1 marks the handler as never run.
    int countInHandler = -1;
    h.onUnplug = [&](hid::Device& gone) {
        EXPECT_EQ(&gone, device);
        EXPECT_EQ(gone.VendorID(), kVendor);
        // Read inside the handler: 0 shows the device is already off the list when the unplug
        // handler runs.
        countInHandler = h.controller.Count();
        h.controller.CheckIn(device);
    };
    // Pending work from arrival and checkout is handled and cleared first, so the log holds only
    // what destroy causes.
    h.drain();
    h.log.clear();
    ASSERT_TRUE(peer.destroy());
    ASSERT_TRUE(h.runUntil([&] { return h.log.size() == 3; }));
    // The vector is in parentheses because the commas of a braced list would otherwise split the
    // macro arguments.
    EXPECT_EQ(h.log, (std::vector<std::string>{"unplug", "system", "change"}));
    EXPECT_EQ(countInHandler, 0);
    // The handler's CheckIn nulled the test's own pointer, because the lambda captures device by
    // reference.
    EXPECT_EQ(device, nullptr);
}

TEST_F(VirtualHubTest, UnplugChecksInWhatTheHandlerLeftCheckedOut) {
    UhidPeer peer;
    arrive(peer);
    hid::Device* device = checkOut(peer);
    ASSERT_TRUE(peer.destroy());
    // No handler checks the device in here, so the controller must do it as part of the unplug.
    ASSERT_TRUE(h.runUntil([&] { return h.unplugged.size() == 1; }));
    EXPECT_FALSE(device->IsCheckedOut());
    uint8_t report[65] = {};
    EXPECT_FALSE(device->WriteReport(report, sizeof report));  // the object outlives the unplug
}

TEST_F(VirtualHubTest, ClosedConnectionUnplugs) {
    UhidPeer peer;
    arrive(peer);
    // Closing the peer's end of the socket unplugs the device on that connection.
    peer.close();
    ASSERT_TRUE(h.runUntil([&] { return h.unplugged.size() == 1; }));
    EXPECT_EQ(h.controller.Count(), 0);
}

TEST_F(VirtualHubTest, DevicesAreListedInArrivalOrder) {
    UhidPeer run, boot;
    arrive(run, kRunProduct);
    arrive(boot, kBootProduct);
    auto seen = h.enumerate();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].product, kRunProduct);
    EXPECT_EQ(seen[1].product, kBootProduct);

    int visited = 0;
    // OnEnumerate returns whether to go on: ++visited < 1 is false on the first call, so the walk
    // stops after one device.
    h.controller.events.OnEnumerate = [&](hid::Device&, int) { return ++visited < 1; };
    h.controller.Enumerate();
    EXPECT_EQ(visited, 1);  // false stops the enumeration

    ASSERT_TRUE(run.destroy());
    ASSERT_TRUE(waitCount(1));
    // With the first arrival gone, the later one moves to index 0.
    EXPECT_EQ(h.enumerate()[0].product, kBootProduct);
}

TEST_F(VirtualHubTest, CheckInWhileReportIsHandedOverDropsIt) {
    UhidPeer peer;
    arrive(peer);
    hid::Device* device = checkOut(peer);
    int postsAtFirstReport = 0;
    // Records the post count when the first report is handled, so the test can wait until the read
    // thread has posted the next one.
    h.onData = [&](hid::Device&) { postsAtFirstReport = h.loop.posts(); };
    // Three reports, so that another is already on its way when the first is handled.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.input(counting(64, static_cast<uint8_t>(i))));
    ASSERT_TRUE(waitReports(1));
    // The read thread has queued the second report and waits for it to be taken.
    ASSERT_TRUE(h.loop.waitPostsAbove(postsAtFirstReport));
    // CheckIn while the second report is posted but not yet taken: that report must be dropped, so
    // exactly one reaches the handler.
    h.controller.CheckIn(device);
    h.drain();
    EXPECT_EQ(h.reports.size(), 1u);
    EXPECT_TRUE(peer.readType(UHID_CLOSE).has_value());
}

TEST_F(VirtualHubTest, CheckInFromOwnReportHandler) {
    UhidPeer peer;
    arrive(peer);
    checkOut(peer);
    // Checks in from inside the handler on the first report; the second report, already sent, must
    // not be delivered after that.
    h.onData = [&](hid::Device& device) {
        hid::Device* held = &device;
        h.controller.CheckIn(held);
        EXPECT_EQ(held, nullptr);
    };
    ASSERT_TRUE(peer.input(counting(64)));
    ASSERT_TRUE(peer.input(counting(64)));
    ASSERT_TRUE(waitReports(1));
    EXPECT_TRUE(peer.readType(UHID_CLOSE).has_value());
    h.drain();
    EXPECT_EQ(h.reports.size(), 1u);

    // Cleared so the next checkout keeps receiving; otherwise the handler would check the device
    // in again on its first report.
    h.onData = nullptr;
    checkOut(peer);  // the ended read thread is reaped, a new one takes over
    ASSERT_TRUE(peer.input(counting(64)));
    // Waits for 2 because reports still holds the one from before the check-in.
    EXPECT_TRUE(waitReports(2));
}

TEST_F(VirtualHubTest, StopEndsAllEvents) {
    UhidPeer peer;
    arrive(peer);
    checkOut(peer);
    h.controller.Stop();
    // Clears the notices from before Stop, so only events after it are counted.
    h.log.clear();
    ASSERT_TRUE(peer.input(counting(64)));
    ASSERT_TRUE(peer.destroy());
    ASSERT_TRUE(peer.create(kVendor, kBootProduct));
    EXPECT_TRUE(peer.readType(UHID_START).has_value());  // the hub has seen the records
    h.drain();
    EXPECT_TRUE(h.log.empty());
    EXPECT_TRUE(h.reports.empty());
}

TEST_F(VirtualHubTest, StopFromReportHandler) {
    UhidPeer peer;
    arrive(peer);
    checkOut(peer);
    // Stops from inside the handler on the first of two reports: the second is dropped, the peer
    // gets CLOSE and the list ends empty.
    h.onData = [&](hid::Device&) { h.controller.Stop(); };
    ASSERT_TRUE(peer.input(counting(64)));
    ASSERT_TRUE(peer.input(counting(64)));
    ASSERT_TRUE(waitReports(1));
    EXPECT_TRUE(peer.readType(UHID_CLOSE).has_value());
    h.drain();
    EXPECT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.controller.Count(), 0);
}

TEST_F(VirtualHubTest, RecordsSplitAcrossWritesAreJoined) {
    UhidPeer peer;
    attach(peer);
    // A whole CREATE2 record built by hand so that its bytes can be sent in pieces.
    uhid_event record{};
    record.type = UHID_CREATE2;
    record.u.create2.rd_size = static_cast<uint16_t>(kVendorDescriptor.size());
    record.u.create2.vendor = kVendor;
    record.u.create2.product = kBootProduct;
    std::memcpy(record.u.create2.rd_data, kVendorDescriptor.data(), kVendorDescriptor.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    // Pieces of 3 bytes, 1000 bytes and the rest, with a drain after each, so the hub sees partial
    // records and must hold them rather than act on them.
    ASSERT_TRUE(peer.sendBytes(bytes, 3));
    h.drain();
    ASSERT_TRUE(peer.sendBytes(bytes + 3, 1000));
    h.drain();
    // No device yet: 1003 bytes are less than one record.
    EXPECT_EQ(h.controller.Count(), 0);
    ASSERT_TRUE(peer.sendBytes(bytes + 1003, sizeof record - 1003));
    ASSERT_TRUE(waitCount(1));
    EXPECT_EQ(h.enumerate()[0].product, kBootProduct);
}

TEST_F(VirtualHubTest, UnknownRecordsAreIgnored) {
    UhidPeer peer;
    arrive(peer);
    checkOut(peer);
    // Three record types the hub does not handle from a peer; each must be skipped without closing
    // the connection.
    ASSERT_TRUE(peer.sendType(99));
    ASSERT_TRUE(peer.sendType(UHID_OUTPUT));  // a host-bound type coming from the device
    ASSERT_TRUE(peer.sendType(UHID_START));
    Bytes input = counting(64);
    ASSERT_TRUE(peer.input(input));
    ASSERT_TRUE(waitReports(1));
    EXPECT_EQ(h.reports[0].data, input);
    // The device is still listed, so none of the three records ended the slot.
    EXPECT_EQ(h.controller.Count(), 1);
}

// A named way to damage a zeroed record; the name labels the test instance and its output.
struct MalformedCase {
    const char* name;
    std::function<void(uhid_event&)> corrupt;
};

// gtest calls PrintTo to print a parameter, so failures show the case name rather than raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

// Built on the VirtualHubTest fixture, so each case gets a fresh hub and a started controller.
class MalformedRecord : public VirtualHubTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRecord, ClosesTheSlot) {
    UhidPeer peer;
    arrive(peer);
    checkOut(peer);
    // Zeroed first, so each case sets only the fields it damages.
    uhid_event record{};
    GetParam().corrupt(record);
    ASSERT_TRUE(peer.send(record));
    // A malformed record unplugs the device of that connection.
    ASSERT_TRUE(h.runUntil([&] { return h.unplugged.size() == 1; }));
    EXPECT_EQ(h.controller.Count(), 0);
    // The hub closes its end, and the peer sees that as the connection closing.
    EXPECT_TRUE(peer.waitClosed());
    h.drain();
    EXPECT_TRUE(h.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Records, MalformedRecord,
                         testing::Values(MalformedCase{"DescriptorTooLong",
                                                       [](uhid_event& r) {
                                                           r.type = UHID_CREATE2;
                                                           // One more than the largest descriptor size uhid
                                                           // allows.
                                                           r.u.create2.rd_size =
                                                               HID_MAX_DESCRIPTOR_SIZE + 1;
                                                       }},
                                         MalformedCase{"AllOnesCreate",
                                                       [](uhid_event& r) {
                                                           // All bytes are set to 0xFF and then the type is set
                                                           // back, so every size field of the create record is
                                                           // at its largest.
                                                           std::memset(&r, 0xFF, sizeof r);
                                                           r.type = UHID_CREATE2;
                                                       }},
                                         MalformedCase{"InputTooLong",
                                                       [](uhid_event& r) {
                                                           r.type = UHID_INPUT2;
                                                           // One more than an input record can carry.
                                                           r.u.input2.size = UHID_DATA_MAX + 1;
                                                       }}),
                         [](const testing::TestParamInfo<MalformedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(VirtualHubTest, WriteToStalledPeerFailsInsteadOfBlocking) {
    UhidPeer peer;  // never reads
    arrive(peer);
    hid::Device* device = nullptr;
    // Calls CheckOutByIndex directly, not the checkOut helper, because the helper reads OPEN and
    // this peer must never read.
    ASSERT_TRUE(h.controller.CheckOutByIndex(device, 0));
    Bytes output(65, 0x55);
    bool failed = false;
    // The loop ends at the first failed write; if writes blocked instead, the test would hang
    // here.
    for (int i = 0; i < 10000 && !failed; ++i)
        failed = !device->WriteReport(output.data(), output.size());
    EXPECT_TRUE(failed);
}

// Output reports go straight to the socket while it has room and wait in the hub's queue when it
// has not, so a record may leave in two parts; the peer must still get every accepted report
// whole and in order.
TEST_F(VirtualHubTest, ReportsToASlowPeerArriveWholeAndInOrder) {
    UhidPeer peer;
    // The hub's end of the socket pair, kept so its send buffer can be set before the hub takes
    // it.
    int hubEnd = peer.connect();
    // A send buffer so small that the socket takes a record in two pieces (the kernel doubles
    // the value and sends a stream in pieces of about half of it), so one is cut when it fills.
    const int sendBuffer = int(sizeof(uhid_event)) * 9 / 10;
    ASSERT_EQ(::setsockopt(hubEnd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    // Handed over only after the buffer is set, so the hub never writes with the default size.
    hub.AddConnection(hubEnd);
    ASSERT_TRUE(peer.create(kVendor, kRunProduct));
    ASSERT_TRUE(waitCount(1));
    hid::Device* device = checkOut(peer);
    ASSERT_NE(device, nullptr);

    // Each report carries its index in byte 1 and the inverse in byte 64, so the peer can check
    // order and spot a report whose end was lost or mixed with another's; report 3 has 0x03 and
    // 0xFC.
    int accepted = 0;
    for (; accepted < 1000; ++accepted) {
        Bytes output(65, 0);
        output[1] = static_cast<uint8_t>(accepted);
        output[64] = static_cast<uint8_t>(~accepted);
        if (!device->WriteReport(output.data(), output.size())) break;
    }
    // More than two accepted shows that records queued once the socket was full; fewer than 1000
    // shows that the queue has a limit.
    ASSERT_GT(accepted, 2);
    ASSERT_LT(accepted, 1000);  // the peer never read: the queue filled up

    for (int i = 0; i < accepted; ++i) {
        // The peer now reads every accepted report; each must arrive whole and in the order it was
        // written.
        std::optional<uhid_event> record = peer.readType(UHID_OUTPUT);
        ASSERT_TRUE(record.has_value()) << "report " << i;
        ASSERT_EQ(record->u.output.size, 65);
        EXPECT_EQ(record->u.output.data[1], static_cast<uint8_t>(i));
        EXPECT_EQ(record->u.output.data[64], static_cast<uint8_t>(~i));
    }
}

// A temporary directory that is removed with all its contents when the object is destroyed.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/hid-test.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr)
            throw std::filesystem::filesystem_error(
                "mkdtemp", pattern, std::error_code(errno, std::generic_category()));
        path = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

int connectTo(const std::string& path) {
    // Returns a connected stream socket to the Unix socket at path, or -1 if connecting fails.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so sun_path stays terminated; a
    // longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(VirtualHubTest, ListenTakesEachConnectionAsASlot) {
    TempDir dir;
    std::string path = dir.path + "/devices.sock";
    {
        // A socket file left behind by an earlier run.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Binding creates the socket file; closing without unlinking leaves it on disk for Listen
        // to find.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    std::string error;
    // Listen must replace the leftover socket file rather than fail because the path exists.
    ASSERT_TRUE(hub.Listen(path, &error)) << error;
    // Each connection becomes its own slot, so the two peers can each create one device.
    UhidPeer run(connectTo(path)), boot(connectTo(path));
    ASSERT_GE(run.fd(), 0);
    ASSERT_GE(boot.fd(), 0);
    ASSERT_TRUE(run.create(kVendor, kRunProduct));
    ASSERT_TRUE(waitCount(1));
    ASSERT_TRUE(boot.create(kVendor, kBootProduct));
    ASSERT_TRUE(waitCount(2));
    auto seen = h.enumerate();
    EXPECT_EQ(seen[0].product, kRunProduct);
    EXPECT_EQ(seen[1].product, kBootProduct);
    // Closing one connection unplugs only the device it created.
    boot.close();
    ASSERT_TRUE(waitCount(1));
}

TEST_F(VirtualHubTest, ListenKeepsFilesThatAreNoSockets) {
    TempDir dir;
    std::string path = dir.path + "/not-a-socket";
    // A regular file at the path: Listen must refuse it, name the path in the error and leave the
    // file in place.
    ASSERT_TRUE(std::ofstream(path).is_open());
    std::string error;
    EXPECT_FALSE(hub.Listen(path, &error));
    EXPECT_NE(error.find(path), std::string::npos);
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
