/*
 * Builds the updater's three windows around one HID backend and gives the main window the desktop
 * session and a recording folder. It then publishes all three through fmIsp, fmHidData and
 * fmProgData. Toolkit messages go to the trace for the windows' lifetime, and Start shows the main
 * window and starts watching for devices.
 */
#include "app/Updater.h"

#include "app/Trace.h"

std::unique_ptr<desk::Session> MakeUpdaterDesktop() {
    std::unique_ptr<desk::Session> desktop = desk::MakeDBusSession({kAppName, kAppId, kDesktopId});
    desktop->onReport = [](const std::string& line) { trace::Line(line); };
    return desktop;
}

UpdaterWindows::UpdaterWindows(std::unique_ptr<hid::DeviceSource> hidBackend,
                               std::unique_ptr<desk::Session> desktop)
    : isp_(std::make_unique<TfmIsp>(std::move(hidBackend))),
      hidData_(std::make_unique<TfmHidData>()),
      progData_(std::make_unique<TfmProgData>()) {
    // A null session leaves whatever the setup already holds.
    if (desktop) isp_->setup().desktop = std::move(desktop);
    // Without a state folder the recorder is given no folder, so no update is recorded.
    if (const std::string folder = os::StateFolder(kAppId); !folder.empty())
        isp_->setup().recorder.setFolder(os::DiskFolder(folder));
    else
        trace::Line("no recordings of updates: neither XDG_STATE_HOME nor HOME is set");
    fmIsp = isp_.get();
    fmHidData = hidData_.get();
    fmProgData = progData_.get();
    // The toolkit's warnings join the trace, which never holds the window.
    ui::SetToolkitMessageSink(
        [](const std::string& message) { trace::Line("toolkit: " + message); });
}

UpdaterWindows::~UpdaterWindows() {
    ui::SetToolkitMessageSink({});
    // The main window goes first: its link worker may still be logging to the HID log.
    isp_.reset();
    // The globals are cleared before the members that hold the windows are destroyed.
    fmIsp = nullptr;
    fmHidData = nullptr;
    fmProgData = nullptr;
}

void UpdaterWindows::Start(bool show) {
    if (show) isp_->Show();
    // Device watching starts even when the window stays hidden.
    isp_->HidCtl->Start();
}
