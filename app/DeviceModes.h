// Which mode a device of ours is in, told by its IDs: its boot loader or its firmware (run mode).
#pragma once

#include "platform/hid/Hid.h"
#include "protocol/Codes.h"

inline bool isBootLoader(const hid::Device& device) {
    return device.VendorID() == kVendorId && device.ProductID() == kBootLoaderProductId;
}

inline bool isRunMode(const hid::Device& device) {
    return device.VendorID() == kVendorId && device.ProductID() == kRunModeProductId;
}
