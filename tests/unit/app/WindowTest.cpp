// The main window as it starts: layout, start-up state, message routing.
#include <gtest/gtest.h>

#include "app/Texts.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::Harness;

// One expected row per control. Text that is empty, a font height of zero or below and a negative
// tab order each switch that check off. The label and the status bar have no tab order checked,
// and the progress and status bars have neither text nor font checked.
struct ControlRow {
    const char* name;
    ui::Rect bounds;
    const char* text;
    int fontPixels;
    bool enabled;
    int tabOrder;
};

// Finds a control by its Name() among the seven listed controls only, searching in order. An
// unknown name throws instead of returning some other control, so a misspelt row fails loudly
// rather than comparing the wrong widget.
ui::Control& controlNamed(TfmIsp& isp, const std::string& name) {
    for (ui::Control* control : std::initializer_list<ui::Control*>{
             &isp.lbHidShow, &isp.bnSecurity, &isp.pbProgress, &isp.sbStatus, &isp.bnMcuProgram,
             &isp.bnDspPorgram, &isp.btnStartProgram})
        if (control->Name() == name) return *control;
    throw std::runtime_error("no control " + name);
}

// Runs on a freshly built window without calling Start, so the enabled states are whatever
// construction alone leaves behind.
TEST(MainWindow, ControlsMatchTheLayout) {
    Harness h;
    TfmIsp& isp = h.isp();
    // Enabled states as they stand after creation with no device (Mcu Prog is disabled by the
    // start-up's no-device display).
    const ControlRow rows[] = {
        {"lbHidShow", {80, 24, 201, 20}, "Device Update", 16, true, -1},
        {"bnSecurity", {64, 60, 80, 25}, "Security", 13, false, 3},
        {"pbProgress", {0, 97, 364, 17}, "", -1, true, 0},
        {"sbStatus", {0, 114, 364, 19}, "", -1, true, -1},
        {"bnMcuProgram", {224, 60, 80, 25}, "Mcu Prog", 13, false, 1},
        {"bnDspPorgram", {144, 60, 80, 25}, "Dsp Prog", 13, false, 4},
        {"btnStartProgram", {64, 56, 241, 30}, "Start Program ", 13, false, 5},
    };
    for (const ControlRow& row : rows) {
        // Tags every failure inside this iteration with the row name, because the seven rows share
        // the same assertions.
        SCOPED_TRACE(row.name);
        ui::Control& control = controlNamed(isp, row.name);
        EXPECT_EQ(control.Bounds(), row.bounds);
        // The progress bar and status bar rows give an empty text, so their captions are not
        // compared.
        if (*row.text) {
            EXPECT_EQ(control.Text(), row.text);
        }
        if (row.fontPixels > 0) {
            EXPECT_EQ(control.FontPixelHeight(), row.fontPixels);
        }
        EXPECT_EQ(control.Enabled(), row.enabled);
        // Each listed control must be visible, including the disabled step buttons that lie
        // underneath the start button.
        EXPECT_TRUE(control.Visible());
        if (row.tabOrder >= 0) {
            EXPECT_EQ(control.TabOrder(), row.tabOrder);
        }
    }
    // The client size agrees with the bars. Both bars span x from 0 to 364, and the status bar
    // ends at 114 + 19 = 133, which is exactly the client height.
    EXPECT_EQ(isp.Caption(), "Update Tavrin V1.02 CompTime");
    EXPECT_EQ(isp.ClientWidth(), 364);
    EXPECT_EQ(isp.ClientHeight(), 133);
    EXPECT_EQ(isp.FontPixelHeight(), 11);
    // These two items must stay hidden at start-up, unlike the seven controls above.
    EXPECT_FALSE(isp.Memory1.Visible());
    EXPECT_FALSE(isp.HidData1.Visible());
}

// Each step button's rectangle must lie inside the start button's. For example, the start button
// spans x 64..305 and y 56..86, while Mcu Prog {224,60,80,25} spans 224..304 and 60..85.
TEST(MainWindow, StartButtonCoversTheStepButtons) {
    Harness h;
    const ui::Rect start = h.isp().btnStartProgram.Bounds();
    for (ui::Button* button : {&h.isp().bnSecurity, &h.isp().bnDspPorgram, &h.isp().bnMcuProgram}) {
        const ui::Rect r = button->Bounds();
        EXPECT_LE(start.left, r.left);
        EXPECT_LE(start.top, r.top);
        EXPECT_GE(start.left + start.width, r.left + r.width);
        EXPECT_GE(start.top + start.height, r.top + r.height);
    }
}

// With no device attached, a short pump after Start leaves the window idle. The panels read
// disconnect and no device, all three step counters are zero and all five timers are stopped.
TEST(MainWindow, StartsIdleWithNoDevice) {
    Harness h;
    h.Start();
    h.Pump(50);
    TfmIsp& isp = h.isp();
    EXPECT_EQ(isp.sbStatus.PanelText(0), text::kDisconnect);
    EXPECT_EQ(isp.sbStatus.PanelText(1), text::kNoDevice);
    EXPECT_EQ(isp.sbStatus.PanelWidth(0), 180);
    EXPECT_EQ(isp.sbStatus.PanelWidth(1), 50);
    EXPECT_FALSE(isp.sbStatus.SimplePanel());
    EXPECT_EQ(isp.sbStatus.GetColor(), ui::clBtnFace);
    EXPECT_FALSE(isp.btnStartProgram.Enabled());
    EXPECT_EQ(isp.pbProgress.Position(), 0);
    EXPECT_EQ(isp.pbProgress.Max(), 100);
    EXPECT_EQ(isp.ispStep, 0);
    EXPECT_EQ(isp.updateActive, 0);
    EXPECT_EQ(isp.runStep, 0);
    for (ui::Timer* timer :
         {&isp.tmUsbWait, &isp.tmWaitDisconnect, &isp.tmDspProgram, &isp.tmMcuProg, &isp.tmRunStep})
        EXPECT_FALSE(timer->Enabled());
    // Only the intervals are checked here, since none of these timers is running yet.
    EXPECT_EQ(isp.tmUsbWait.Interval(), 100);
    EXPECT_EQ(isp.tmWaitDisconnect.Interval(), 500);
    EXPECT_EQ(isp.tmRunStep.Interval(), 100);
}

// A run-mode device attached before Start is picked up during start-up. Start becomes enabled, and
// all three step buttons are enabled as well.
TEST(MainWindow, FindsARunModeDeviceAlreadyAttached) {
    Harness h;
    h.Attach(harness::FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    TfmIsp& isp = h.isp();
    EXPECT_EQ(isp.devicePanel(), text::kDetectRunHid);
    EXPECT_TRUE(isp.bnSecurity.Enabled());
    EXPECT_TRUE(isp.bnDspPorgram.Enabled());
    EXPECT_TRUE(isp.bnMcuProgram.Enabled());
}

// A boot loader found at start-up leaves the DSP step disabled, while Start is still enabled.
TEST(MainWindow, FindsABootLoaderAlreadyAttached) {
    Harness h;
    h.Attach(harness::FastDevice(emu::Personality::BootLoader));
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    EXPECT_EQ(h.isp().devicePanel(), text::kDetectUpdateHid);
    EXPECT_FALSE(h.isp().bnDspPorgram.Enabled());
}

// Two devices attached together are seen in either order: each is checked out (held open), the
// reference is whichever came last, and any unplug releases it.
TEST(MainWindow, TwoDevicesAreBothCheckedOutAndAnyUnplugReleasesTheReference) {
    Harness h;
    emu::DeviceEmulator& runMode = h.Attach(harness::FastDevice());
    emu::DeviceEmulator& bootLoader = h.Attach(harness::FastDevice(emu::Personality::BootLoader));
    h.Start();
    ASSERT_TRUE(h.WaitFor([&] {
        return runMode.GetCounters().open && bootLoader.GetCounters().open && h.isp().hidDevice;
    }));
    // The order in which the two devices are seen is not fixed, so the expected panel follows
    // whichever device ended up held.
    const bool bootLoaderHeld = h.isp().hidDevice->ProductID() == kBootLoaderProductId;
    EXPECT_EQ(h.isp().devicePanel(), bootLoaderHeld ? text::kDetectUpdateHid : text::kDetectRunHid);
    runMode.Stop();
    // Unplugging the run-mode device clears the reference even when the boot loader was the held
    // one. The wait ends once one device remains and no device is referenced.
    ASSERT_TRUE(h.WaitFor([&] { return h.isp().HidCtl->Count() == 1 && !h.isp().hidDevice; }));
    // The boot loader is still attached and checked out, so nothing picks it up again.
    EXPECT_TRUE(bootLoader.GetCounters().open);
    EXPECT_EQ(h.isp().hidDevice, nullptr);
    EXPECT_EQ(h.isp().devicePanel(), text::kNoDevice);
    EXPECT_FALSE(h.isp().btnStartProgram.Enabled());
}

// A device-change notice that arrives while a device is already referenced leaves both the panel
// and the step buttons untouched.
TEST(MainWindow, DeviceChangeNoticeWithADeviceHeldChangesNothing) {
    Harness h;
    h.Attach(harness::FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    h.isp().SendMessage(WM_DEVICECHANGE, 0, 0);
    EXPECT_EQ(h.isp().devicePanel(), text::kDetectRunHid);
    EXPECT_TRUE(h.isp().bnMcuProgram.Enabled());
    EXPECT_TRUE(h.isp().bnDspPorgram.Enabled());
}

// No Start and no device here. Enabling the button by hand shows that the notice both writes no
// device and disables Mcu Prog.
TEST(MainWindow, DeviceChangeNoticeWithoutADeviceShowsNoDevice) {
    Harness h;
    h.isp().bnMcuProgram.SetEnabled(true);
    h.isp().SendMessage(WM_DEVICECHANGE, 0, 0);
    EXPECT_EQ(h.isp().devicePanel(), text::kNoDevice);
    EXPECT_FALSE(h.isp().bnMcuProgram.Enabled());
}

TEST(MainWindow, LinkMessagesOutsideAProcedureChangeNothing) {
    Harness h;
    const ByteVector parameterReply = {0x10, 0x02, 0x01, 0x00, 0x02, 0xA8, 0x00, 0x10, 0x03, 0xAA};
    // The frame travels as the address of a local vector, so that vector must outlive the handling
    // of the message.
    h.isp().SendMessage(WM_USB_FRAME, reinterpret_cast<uintptr_t>(&parameterReply), 0);
    h.isp().SendMessage(WM_USB_STATUS, kLinkStatusOverdue, 1);
    // This status is posted rather than sent, so it is only handled during the Pump that follows.
    h.isp().PostMessage(WM_USB_STATUS, kLinkStatusEnded, 0);
    h.Pump(20);
    // Outside an update procedure, none of the three messages may advance the parameter index or
    // the step, recolour the status bar or open a box.
    EXPECT_EQ(h.isp().paramBlockIndex, 0);
    EXPECT_EQ(h.isp().ispStep, 0);
    EXPECT_EQ(h.isp().sbStatus.GetColor(), ui::clBtnFace);
    EXPECT_TRUE(h.boxes.empty());
}

TEST(MainWindow, ReadErrorShowsOneBoxWithTheSystemText) {
    Harness h;
    h.Attach(harness::FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    // Code 5 is EIO, and the expected box text is the prefix followed by the system's text for
    // that code.
    h.isp().HidCtlDeviceDataError(*h.isp().hidDevice, 5 /* EIO */);
    ASSERT_EQ(h.boxes.size(), 1u);
    EXPECT_EQ(h.boxes[0].text, "READ ERROR: Input/output error");
    // The read error leaves the held device and its panel as they were.
    EXPECT_EQ(h.isp().devicePanel(), text::kDetectRunHid);
}

// The log window opens 10 pixels to the right of the main window's outer edge, at the same top.
// With Left 536 and Width w, its Left is 546 + w.
TEST(MainWindow, HidLogWindowStandsBesideTheMainWindow) {
    Harness h;
    h.isp().Show();
    h.isp().SetLeft(536);
    h.isp().SetTop(238);
    h.Pump(20);
    h.isp().HidData1Click();
    h.Pump(20);
    EXPECT_EQ(fmHidData->Left(), h.isp().Left() + h.isp().Width() + 10);
    EXPECT_EQ(fmHidData->Top(), h.isp().Top());
    // Closing the log window keeps it from staying open into later tests.
    fmHidData->Close();
}

TEST(MainWindow, ScreenshotOfTheWindow) {
    Harness h;
    h.Attach(harness::FastDevice());
    h.isp().Show();
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    harness::ShowStepText(h.isp(), "Connect");
    // Without DSP_SCREENSHOT_DIR set, the picture is written to the current directory.
    const char* dir = std::getenv("DSP_SCREENSHOT_DIR");
    std::string path = std::string(dir ? dir : ".") + "/main-window.png";
    EXPECT_TRUE(h.isp().Grab(path));
}

}  // namespace
