// dsp-updater: the updater on the system's HID devices. It takes no command line.
#include <exception>

#include "app/Updater.h"
#include "platform/hid/HidrawSource.h"

int main(int argc, char** argv) {
    ui::Application application(argc, argv, kAppId, kDesktopId);
    try {
        UpdaterWindows windows(hid::MakeHidrawSource(kVendorId));
        windows.Start();
        return application.Run();
    } catch (const std::exception& error) {
        application.ShowException(error.what());
    } catch (...) {
        application.ShowException("");
    }
    return 0;
}
