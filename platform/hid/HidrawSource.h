// The Linux hidraw backend: /sys/class/hidraw enumeration, /dev/hidrawN, udev or kernel uevent
// hot-plug; its file-system roots are open for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hid/DeviceSource.h"

namespace hid {

struct HidrawRoots {
    std::string sysClass = "/sys/class/hidraw";
    std::string dev = "/dev";
    bool watch = true;  // follow hot-plug through a uevent monitor
};

std::unique_ptr<DeviceSource> MakeHidrawSource(uint16_t vendorOfInterest, HidrawRoots roots = {});

// The IDs and name in a device's sysfs uevent text (KEY=VALUE lines).
struct UeventIds {
    uint16_t bus = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string name;
};
// False, with ids unchanged, without a valid HID_ID.
bool ParseHidUevent(const std::string& text, UeventIds* ids);

}  // namespace hid
