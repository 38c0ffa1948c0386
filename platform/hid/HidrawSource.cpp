// Linux hidraw: devices from /sys/class/hidraw, I/O on /dev/hidrawN, hot-plug from a libudev
// monitor (udevd's events when udevd runs, the kernel's otherwise).
#include "platform/hid/HidrawSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/hid/Fd.h"
#include "platform/hid/Hid.h"

namespace hid {
namespace {

constexpr const char* kNodePrefix = "hidraw";
constexpr const char* kUdevControl = "/run/udev/control";
// A new node may be opened before udev has set its permissions; keep trying this long.
constexpr auto kPermissionGrace = std::chrono::seconds(2);
constexpr int kProbeIntervalMs = 50;
constexpr std::size_t kMaxUeventBytes = 64 * 1024;
constexpr std::size_t kMaxDescriptorBytes = HID_MAX_DESCRIPTOR_SIZE;

// Reads at most limit bytes, retrying reads interrupted by a signal; anything past the limit is
// left unread and the call still succeeds, so the caller gets a prefix of the file. False only
// when the open or a read fails.
bool readFile(const std::string& path, std::size_t limit, std::string* out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    out->clear();
    char chunk[4096];
    while (out->size() < limit) {
        ssize_t got = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - out->size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        out->append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

// hidrawN → N; -1 for any other name.
long nodeNumber(const std::string& name) {
    std::size_t prefix = std::strlen(kNodePrefix);
    // The name must be longer than the prefix, so a bare "hidraw" yields -1 rather than 0.
    if (name.size() <= prefix || name.compare(0, prefix, kNodePrefix) != 0) return -1;
    long number = 0;
    for (std::size_t i = prefix; i < name.size(); ++i) {
        // Any non-digit rejects the whole name ("hidraw1a" gives -1, "hidraw12" gives 12). The
        // bound check before each multiply keeps the number small enough that long cannot overflow
        // on a long run of digits.
        if (name[i] < '0' || name[i] > '9' || number > std::numeric_limits<int>::max() / 10)
            return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

bool parseHexField(const std::string& text, uint32_t limit, uint32_t* value) {
    // At most eight hex digits, so the result fits in uint32_t before the range check. This still
    // admits zero-padded fields such as "00001234".
    if (text.empty() || text.size() > 8) return false;
    uint32_t result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * 16 + static_cast<uint32_t>(digit);
    }
    if (result > limit) return false;
    *value = result;
    return true;
}

// Expects three colon-separated hex fields, bus:vendor:product. "0003:00001234:00005678" gives bus
// 3, vendor 0x1234 and product 0x5678. The last field runs to the end of the text, so a third
// colon makes it fail.
bool parseHidId(const std::string& value, UeventIds* ids) {
    std::size_t first = value.find(':');
    std::size_t second = first == std::string::npos ? first : value.find(':', first + 1);
    if (second == std::string::npos) return false;
    uint32_t bus, vendor, product;
    // Each field may be written with padding, but its value must fit in 16 bits before it is
    // narrowed below.
    constexpr uint32_t kMax16 = 0xFFFF;
    if (!parseHexField(value.substr(0, first), kMax16, &bus) ||
        !parseHexField(value.substr(first + 1, second - first - 1), kMax16, &vendor) ||
        !parseHexField(value.substr(second + 1), kMax16, &product))
        return false;
    ids->bus = static_cast<uint16_t>(bus);
    ids->vendor = static_cast<uint16_t>(vendor);
    ids->product = static_cast<uint16_t>(product);
    return true;
}

// errno of an O_RDWR open of the node, 0 when it opens.
int probeOpen(const std::string& node) {
    // errno is read in the return expression, before fd's destructor closes anything, so the close
    // cannot overwrite it.
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    return fd.valid() ? 0 : errno;
}

// Errors that can clear by themselves shortly after a node appears: permissions not yet applied
// (EACCES, EPERM) or the node not yet created (ENOENT).
bool worthRetrying(int error) { return error == EACCES || error == EPERM || error == ENOENT; }

std::string accessProblemText(const std::string& node, int error) {
    return "Cannot open " + node + " (" + std::strerror(error) +
           "): install the udev rule (see README, Device access) or re-plug the device";
}

// Fallback used when sysfs has no readable report_descriptor: asks the open node for its
// descriptor through the hidraw ioctls.
bool layoutFromNode(const std::string& node, ReportLayout* layout) {
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    int size = 0;
    // The size is checked against the fixed value array of hidraw_report_descriptor before the
    // second ioctl fills it.
    if (::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size) < 0 || size < 0 ||
        static_cast<std::size_t>(size) > kMaxDescriptorBytes)
        return false;
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<uint32_t>(size);
    if (::ioctl(fd.get(), HIDIOCGRDESC, &descriptor) < 0) return false;
    *layout = ParseReportLayout(descriptor.value, descriptor.size);
    return true;
}

class HidrawChannel final : public Channel {
public:
    HidrawChannel(UniqueFd fd, std::string sysNode)
        : fd_(std::move(fd)), sysNode_(std::move(sysNode)) {}

    int WaitFd() const override { return fd_.get(); }

    // The descriptor is non-blocking, so EAGAIN means no report is waiting.
    ReadResult Read(uint8_t* buffer, std::size_t capacity) override {
        ssize_t got = ::read(fd_.get(), buffer, capacity);
        if (got > 0) return {ReadStatus::Report, static_cast<std::size_t>(got), 0};
        if (got == 0) return {ReadStatus::Gone, 0, 0};
        int error = errno;
        if (error == EAGAIN || error == EINTR) return {ReadStatus::Nothing, 0, 0};
        // EIO alone is ambiguous; it counts as removal only when the device's sysfs entry is also
        // gone.
        if (error == ENODEV || (error == EIO && ::access(sysNode_.c_str(), F_OK) != 0))
            return {ReadStatus::Gone, 0, error};
        return {ReadStatus::Failed, 0, error};
    }

    // Retries when a signal interrupts the write. A short write counts as failure, because a
    // report must go out whole.
    bool Write(const uint8_t* report, std::size_t length) override {
        ssize_t written;
        do {
            written = ::write(fd_.get(), report, length);
        } while (written < 0 && errno == EINTR);
        return written == static_cast<ssize_t>(length);
    }

    void Close() override {}  // the descriptor closes with the channel

private:
    UniqueFd fd_;
    std::string sysNode_;
};

class HidrawSource final : public DeviceSource {
public:
    // vendor_ selects which devices get the open probe and permission grace handling.
    HidrawSource(uint16_t vendor, HidrawRoots roots) : vendor_(vendor), roots_(std::move(roots)) {}
    ~HidrawSource() override { Stop(); }

    // Does nothing when watching is disabled or the monitor thread already runs, so a second Start
    // leaves the first sink in place.
    void Start(SourceSink sink) override {
        if (!roots_.watch || monitor_.joinable()) return;
        sink_ = std::move(sink);
        monitor_ = std::thread([this] { monitorLoop(); });
    }

    // The stop descriptor wakes the monitor's poll. Joining before sink_ is cleared guarantees the
    // sink is never called after Stop returns.
    void Stop() override {
        if (!monitor_.joinable()) return;
        stop_.signal();
        monitor_.join();
        sink_ = {};
    }

    // Nodes still inside their permission grace period are left out. When they resolve, the
    // monitor signals a change and a later Scan includes them.
    std::vector<DeviceInfo> Scan() override {
        std::vector<DeviceInfo> found;
        for (const std::string& name : nodeNames()) {
            DeviceInfo info;
            if (!isPending(name) && describe(name, &info)) found.push_back(std::move(info));
        }
        return found;
    }

    std::shared_ptr<Channel> Open(const DeviceInfo& info, int* error) override {
        UniqueFd fd(::open(info.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            *error = errno;
            return nullptr;
        }
        // The channel gets the node's sysfs entry so Read can tell an unplug from another EIO.
        std::string name = info.path.substr(info.path.rfind('/') + 1);
        return std::make_shared<HidrawChannel>(std::move(fd), roots_.sysClass + "/" + name);
    }

private:
    std::vector<std::string> nodeNames() const {
        std::vector<std::pair<long, std::string>> numbered;
        if (DIR* dir = ::opendir(roots_.sysClass.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                long number = nodeNumber(entry->d_name);
                if (number >= 0) numbered.emplace_back(number, entry->d_name);
            }
            ::closedir(dir);
        }
        // Sorts by node number, so hidraw2 comes before hidraw10, which a string sort would
        // reverse.
        std::sort(numbered.begin(), numbered.end());
        std::vector<std::string> names;
        for (auto& entry : numbered) names.push_back(std::move(entry.second));
        return names;
    }

    std::string deviceDir(const std::string& name) const {
        return roots_.sysClass + "/" + name + "/device";
    }
    std::string nodePath(const std::string& name) const { return roots_.dev + "/" + name; }

    bool idsOf(const std::string& name, UeventIds* ids) const {
        std::string uevent;
        return readFile(deviceDir(name) + "/uevent", kMaxUeventBytes, &uevent) &&
               ParseHidUevent(uevent, ids);
    }

    // False only when the uevent lacks a valid HID_ID. Layout and access problems never drop a
    // device.
    bool describe(const std::string& name, DeviceInfo* info) const {
        UeventIds ids;
        if (!idsOf(name, &ids)) return false;
        std::string dir = deviceDir(name);
        // realpath returns malloc'd memory, hence the std::free below. When it fails, the
        // unresolved path is used instead.
        char* resolved = ::realpath(dir.c_str(), nullptr);
        // The hid device's sysfs name carries a sequence number, so each arrival gets a new key.
        info->key = (resolved ? std::string(resolved) : dir) + "|" + name;
        std::free(resolved);
        info->path = nodePath(name);
        info->vendor = ids.vendor;
        info->product = ids.product;
        std::string descriptor;
        // Layout sources, tried in order: the sysfs descriptor, then the node's ioctl, then the
        // default lengths without report IDs.
        if (readFile(dir + "/report_descriptor", kMaxDescriptorBytes, &descriptor) &&
            !descriptor.empty()) {
            info->layout = ParseReportLayout(reinterpret_cast<const uint8_t*>(descriptor.data()),
                                             descriptor.size());
        } else if (!layoutFromNode(info->path, &info->layout)) {
            info->layout = {kDefaultReportLength, kDefaultReportLength, false};
        }
        // The probe runs only for the vendor of interest, so only those devices can carry an
        // accessProblem.
        if (ids.vendor == vendor_) {
            int error = probeOpen(info->path);
            if (error != 0) info->accessProblem = accessProblemText(info->path, error);
        }
        return true;
    }

    bool isPending(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex_);
        return pending_.count(name) != 0;
    }

    // Monitor thread: a new node of interest that cannot be opened yet is held back until it
    // opens or its grace time ends.
    void noteEvent(udev_device* device) {
        const char* action = udev_device_get_action(device);
        const char* sysname = udev_device_get_sysname(device);
        // Ignores events without an action or sysname, and events for names that are not hidrawN.
        if (!action || !sysname || nodeNumber(sysname) < 0) return;
        std::lock_guard<std::mutex> guard(mutex_);
        // A removal ends any grace period, whether or not one was running.
        if (std::strcmp(action, "remove") == 0) {
            pending_.erase(sysname);
            return;
        }
        UeventIds ids;
        // Only additions of the vendor of interest are considered. Each probe runs while holding
        // mutex_, so Scan's isPending waits for it.
        if (std::strcmp(action, "add") != 0 || !idsOf(sysname, &ids) || ids.vendor != vendor_)
            return;
        // Only a retryable failure starts a grace period. A node that opens, or fails in another
        // way, is listed at once.
        if (worthRetrying(probeOpen(nodePath(sysname))))
            pending_[sysname] = std::chrono::steady_clock::now() + kPermissionGrace;
    }

    bool reprobePending() {
        std::lock_guard<std::mutex> guard(mutex_);
        bool resolved = false;
        auto now = std::chrono::steady_clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            // An entry is dropped when its deadline has passed or its open no longer fails with a
            // retryable error. After the deadline, Scan lists it with its accessProblem text.
            if (now >= it->second || !worthRetrying(probeOpen(nodePath(it->first)))) {
                it = pending_.erase(it);
                resolved = true;
            } else {
                ++it;
            }
        }
        // True when any entry left the set, which the monitor loop turns into a change signal.
        return resolved;
    }

    bool hasPending() {
        std::lock_guard<std::mutex> guard(mutex_);
        return !pending_.empty();
    }

    void monitorLoop() {
        udev* context = udev_new();
        // The udev control socket's presence is taken to mean udevd runs. Its events arrive after
        // rules (and permissions) are applied; kernel events otherwise.
        const char* source = ::access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
        udev_monitor* monitor = context ? udev_monitor_new_from_netlink(context, source) : nullptr;
        if (monitor &&
            (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
             udev_monitor_enable_receiving(monitor) < 0)) {
            udev_monitor_unref(monitor);
            monitor = nullptr;
        }
        // Without a monitor the list still follows removals noticed by the read threads.
        int monitorFd = monitor ? udev_monitor_get_fd(monitor) : -1;
        while (true) {
            // With no monitor, monitorFd is -1, which poll skips, so only the stop descriptor and
            // the probe timer wake the loop.
            pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {monitorFd, POLLIN, 0}};
            // Polls every kProbeIntervalMs only while a node is pending; otherwise it waits
            // without a timeout. A poll failure or a stop signal ends the loop.
            if (pollRetry(fds, 2, hasPending() ? kProbeIntervalMs : -1) < 0 || fds[0].revents != 0)
                break;
            bool changed = false;
            if (fds[1].revents != 0) {
                // Drains every queued event in one wake-up. Any event counts as a change, even one
                // noteEvent ignores.
                while (udev_device* device = udev_monitor_receive_device(monitor)) {
                    noteEvent(device);
                    udev_device_unref(device);
                    changed = true;
                }
            }
            if (reprobePending()) changed = true;
            // Called on the monitor thread; the sink may run on any thread.
            if (changed && sink_.changed) sink_.changed();
        }
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
    }

    const uint16_t vendor_;
    const HidrawRoots roots_;
    SourceSink sink_;
    WakeFd stop_;
    std::thread monitor_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> pending_;
};

}  // namespace

// Parses into a local copy so ids stays unchanged on failure. Carriage returns are stripped, and
// lines without '=' are skipped.
bool ParseHidUevent(const std::string& text, UeventIds* ids) {
    UeventIds parsed;
    bool haveId = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        // The first HID_ID that parses wins; an invalid one does not stop a later one from being
        // tried. For HID_NAME, the last line wins.
        if (key == "HID_ID" && !haveId)
            haveId = parseHidId(value, &parsed);
        else if (key == "HID_NAME")
            parsed.name = value;
    }
    if (!haveId) return false;
    *ids = parsed;
    return true;
}

std::unique_ptr<DeviceSource> MakeHidrawSource(uint16_t vendorOfInterest, HidrawRoots roots) {
    return std::make_unique<HidrawSource>(vendorOfInterest, std::move(roots));
}

}  // namespace hid
