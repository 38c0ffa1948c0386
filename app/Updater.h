// Start-up of the updater: the main window and the two hidden diagnostic windows.
#pragma once

#include <memory>

#include "app/Fhiddata.h"
#include "app/Fprogdata.h"
#include "app/Isp.h"

constexpr const char* kAppId = "dsp-updater";
// The name people know it by (the desktop entry's Name).
constexpr const char* kAppName = "DSP Updater";
// The name of the desktop entry and of the software centre's entry (packaging/).
constexpr const char* kDesktopId = "invalid.dsp_updater.dsp_updater";

// The updater's own requests to the login manager and the notification service, over D-Bus;
// what they report goes to the trace.
std::unique_ptr<desk::Session> MakeUpdaterDesktop();

class UpdaterWindows {
public:
    explicit UpdaterWindows(std::unique_ptr<hid::DeviceSource> hidBackend,
                            std::unique_ptr<desk::Session> desktop = MakeUpdaterDesktop());
    ~UpdaterWindows();
    UpdaterWindows(const UpdaterWindows&) = delete;
    UpdaterWindows& operator=(const UpdaterWindows&) = delete;

    TfmIsp& isp() { return *isp_; }
    // Shows the main window (unless hidden is asked for) and starts watching for devices.
    void Start(bool show = true);

private:
    std::unique_ptr<TfmIsp> isp_;
    std::unique_ptr<TfmHidData> hidData_;
    std::unique_ptr<TfmProgData> progData_;
};
