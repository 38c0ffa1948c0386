/*
 * Tests the hidraw device source against a fake sysfs and /dev tree that is built in a fresh
 * temporary directory for each test, and makes one run against the real machine. HidrawFixture
 * creates the tree in its constructor and deletes it in its destructor. addNode adds one entry
 * under sys_ and, for Node::Fifo, a named pipe under dev_; backend() then points a source at both
 * roots. Each test wraps that source in a Harness, starts the controller and waits for the first
 * change notice or for a count before it enumerates, so the scan has finished before anything is
 * checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <system_error>

#include "platform/hid/HidrawSource.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/UhidPeer.h"

namespace {

using namespace hidtest;

// Fifo makes a /dev entry that can be opened, written and read back; Missing leaves the /dev entry
// out, so opening the node fails with ENOENT.
enum class Node { Fifo, Missing };

// A fake /sys/class/hidraw and /dev in a temporary folder.
class HidrawFixture : public testing::Test {
protected:
    HidrawFixture() {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/hidraw-fixture.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        // On failure no directory exists yet, so throwing fails the test before any path is used.
        if (made == nullptr)
            throw std::filesystem::filesystem_error(
                "mkdtemp", pattern, std::error_code(errno, std::generic_category()));
        root_ = made;
        sys_ = root_ + "/sys/class/hidraw";
        dev_ = root_ + "/dev";
        std::filesystem::create_directories(sys_);
        std::filesystem::create_directories(dev_);
    }
    ~HidrawFixture() override {
        // Errors are swallowed because a destructor must not throw.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void addNode(const std::string& name, const std::string& uevent, const Bytes* descriptor,
                 Node node) {
        std::string device = sys_ + "/" + name + "/device";
        std::filesystem::create_directories(device);
        // An empty uevent writes no file at all, which stands for a device with nothing to name it
        // by.
        if (!uevent.empty()) std::ofstream(device + "/uevent") << uevent;
        if (descriptor) {
            std::ofstream(device + "/report_descriptor", std::ios::binary)
                .write(reinterpret_cast<const char*>(descriptor->data()),
                       static_cast<std::streamsize>(descriptor->size()));
        }
        if (node == Node::Fifo) {
            ASSERT_EQ(::mkfifo((dev_ + "/" + name).c_str(), 0600), 0);
        }
    }

    std::unique_ptr<hid::DeviceSource> backend() {
        return hid::MakeHidrawSource(kVendor, hid::HidrawRoots{sys_, dev_, false});
    }

    std::string root_, sys_, dev_;
};

const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xC0};

TEST_F(HidrawFixture, ListsNodesInNumberOrderWithIdsAndLengths) {
    // The nodes are added out of order. The listing must sort by the number after hidraw, giving
    // hidraw1, hidraw2, hidraw10; a plain string sort would put hidraw10 before hidraw2.
    addNode("hidraw10", "HID_ID=0003:00000168:00000904\nHID_NAME=boot\n", nullptr, Node::Missing);
    addNode("hidraw2", "HID_ID=0003:00000168:00000821\n", &kVendorDescriptor, Node::Fifo);
    addNode("hidraw1", "HID_ID=0003:0000046D:0000C077\n", &kMouse, Node::Missing);
    addNode("hidraw3", "", nullptr, Node::Fifo);  // no uevent: not a device we can name
    addNode("hidrawx", "HID_ID=0003:00000168:00000821\n", nullptr, Node::Fifo);  // not a node name

    Harness h(backend());
    h.controller.Start();
    ASSERT_TRUE(h.runUntil([&] { return h.changes == 1; }));
    auto seen = h.enumerate();
    // Five entries, three listed: hidraw3 has no uevent and hidrawx has no number after the
    // prefix.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, dev_ + "/hidraw1");
    // The vendor comes from the second HID_ID field, 0000046D here.
    EXPECT_EQ(seen[0].vendor, 0x046D);
    EXPECT_EQ(seen[0].input, 4);
    EXPECT_EQ(seen[0].output, 0);
    EXPECT_EQ(seen[1].path, dev_ + "/hidraw2");
    EXPECT_EQ(seen[1].product, kRunProduct);
    EXPECT_EQ(seen[1].output, 65);
    // No descriptor and no node to ask: the device's usual lengths.
    EXPECT_EQ(seen[2].path, dev_ + "/hidraw10");
    EXPECT_EQ(seen[2].product, kBootProduct);
    EXPECT_EQ(seen[2].output, 65);
    EXPECT_EQ(seen[2].input, 65);

    // Only the device of interest that cannot be opened is reported; the mouse is not ours.
    ASSERT_EQ(h.problems.size(), 1u);
    EXPECT_EQ(h.problems[0], "Cannot open " + dev_ +
                                 "/hidraw10 (No such file or directory): install the udev rule "
                                 "(see README, Device access) or re-plug the device");
    hid::Device* device = nullptr;
    // Index 2 is hidraw10, whose node does not exist, so checking it out fails.
    EXPECT_FALSE(h.controller.CheckOutByIndex(device, 2));
}

TEST_F(HidrawFixture, CheckedOutNodeIsWrittenAndRead) {
    addNode("hidraw0", "HID_ID=0003:00000168:00000821\n", &kVendorDescriptor, Node::Fifo);
    Harness h(backend());
    h.controller.Start();
    ASSERT_TRUE(h.runUntil([&] { return h.controller.Count() == 1; }));
    hid::Device* device = nullptr;
    ASSERT_TRUE(h.controller.CheckOutByIndex(device, 0));

    // The node is a FIFO, so what the device is given comes back as its input.
    Bytes report(65);
    // Bytes 0 to 64 in order, so a lost, reordered or cut-off byte shows in the comparison.
    std::iota(report.begin(), report.end(), 0);
    ASSERT_TRUE(device->WriteReport(report.data(), report.size()));
    ASSERT_TRUE(h.runUntil([&] { return h.reports.size() == 1; }));
    EXPECT_EQ(h.reports[0].device, device);
    // Report id 0 and data equal to all 65 bytes written: nothing is split off as a report id
    // here.
    EXPECT_EQ(h.reports[0].id, 0);
    EXPECT_EQ(h.reports[0].data, report);

    h.controller.CheckIn(device);
    EXPECT_EQ(device, nullptr);
}

TEST(HidrawSystem, StartsAndStopsOnThisMachine) {
    // Default roots, so this reads the machine's own sysfs and /dev. It also passes with no
    // matching device, since it only checks that Count agrees with the enumerated list.
    Harness h(hid::MakeHidrawSource(kVendor));
    h.controller.Start();
    ASSERT_TRUE(h.runUntil([&] { return h.changes == 1; }));
    EXPECT_EQ(static_cast<std::size_t>(h.controller.Count()), h.enumerate().size());
    h.controller.Stop();
}

}  // namespace
