/*
 * Covers top-level forms: starting size, placement by Position at first show, and how aligned
 * controls follow a resize. It also covers the modal loop and Run ending when the main form
 * closes, stop signals turned into a close, and grabbing a form to PNG. Each test gets a main form
 * with the designed outer rectangle and client size, placed at the desktop centre. Tests that call
 * app().Run() close main from a Timer, because Run returns when the main form closes and not when
 * another form does.
 */
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "UiTestSupport.h"
#include "platform/ui/UiQt.h"

namespace ui::test {
namespace {

class FormTest : public ::testing::Test {
protected:
    Form main{"fmIsp",      "Update",      designedOuter(),
              kClientWidth, kClientHeight, Position::DesktopCenter};
};

TEST_F(FormTest, StartsWithTheDesignedClientSizeAndOuterSize) {
    EXPECT_EQ(main.Caption(), "Update");
    EXPECT_EQ(main.ClientWidth(), kClientWidth);
    EXPECT_EQ(main.ClientHeight(), kClientHeight);
    // The outer size is 380 by 172 around the designed client size, and Left comes from
    // designedOuter().
    EXPECT_EQ(main.Width(), 380);
    EXPECT_EQ(main.Height(), 172);
    EXPECT_EQ(main.Left(), 388);
    EXPECT_FALSE(main.Visible());
}

TEST_F(FormTest, DesktopCentreAtFirstShowThenMovesWhereTold) {
    main.Show();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A tolerance of 1 pixel covers halving odd sizes in integer arithmetic.
    EXPECT_LE(std::abs((main.Left() + main.Width() / 2) - (screen.center().x())), 1);
    EXPECT_LE(std::abs((main.Top() + main.Height() / 2) - (screen.center().y())), 1);

    main.SetLeft(536);
    main.SetTop(238);
    EXPECT_EQ(main.Left(), 536);
    EXPECT_EQ(main.Top(), 238);
    main.Hide();
    // DesktopCenter placement happens only at the first show, so Left stays at the 536 set later.
    main.Show();  // placed once only
    EXPECT_EQ(main.Left(), 536);
}

TEST_F(FormTest, MainFormCentreStandsOverTheFirstForm) {
    main.Show();
    main.SetLeft(100);
    main.SetTop(50);
    // MainFormCenter centres over the form shown first, here main after it moved to (100,50).
    Form log("fmHidData", "Hid Data", {388, 131, 654, 545}, 646, 518, Position::MainFormCenter);
    log.Show();
    EXPECT_LE(std::abs((log.Left() + log.Width() / 2) - (main.Left() + main.Width() / 2)), 1);
    EXPECT_LE(std::abs((log.Top() + log.Height() / 2) - (main.Top() + main.Height() / 2)), 1);
}

TEST_F(FormTest, BottomControlsKeepTheirDistanceToTheBottomOnResize) {
    ProgressBar progress(main, "pbProgress", {0, 97, 364, 17});
    progress.SetAlign(Align::Bottom);
    StatusBar status(main, "sbStatus", {0, 114, 364, 19});
    status.SetAlign(Align::Bottom);
    Button button(main, "bnMcuProgram", {224, 60, 80, 25}, "Mcu Prog");
    main.Show();

    EXPECT_EQ(progress.Bounds(), (Rect{0, 97, 364, 17}));
    EXPECT_EQ(status.Bounds(), (Rect{0, 114, 364, 19}));

    main.impl().widget->resize(500, 300);
    ASSERT_TRUE(waitFor([&] { return main.ClientHeight() == 300; }));
    // Bottom-aligned controls stack up from the bottom edge at full width: the 19-high status bar
    // sits at 300 - 19 = 281, and the 17-high progress bar at 281 - 17 = 264. The unaligned button
    // keeps its designed bounds.
    EXPECT_EQ(status.Bounds(), (Rect{0, 281, 500, 19}));
    EXPECT_EQ(progress.Bounds(), (Rect{0, 264, 500, 17}));
    EXPECT_EQ(button.Bounds(), (Rect{224, 60, 80, 25}));
}

TEST_F(FormTest, ClientControlFillsTheClientArea) {
    ListBox list(main, "hbHidData", {0, 0, 10, 10});
    list.SetAlign(Align::Client);
    // Client alignment fills the area at once, before the form is shown.
    EXPECT_EQ(list.Bounds(), (Rect{0, 0, kClientWidth, kClientHeight}));
    main.Show();
    main.impl().widget->resize(400, 200);
    ASSERT_TRUE(waitFor([&] { return main.ClientHeight() == 200; }));
    EXPECT_EQ(list.Bounds(), (Rect{0, 0, 400, 200}));
}

TEST_F(FormTest, ShowModalReturnsWhenTheFormIsClosedAfterOnClose) {
    Form data("fmProgData", "Program Data", {388, 131, 654, 545}, 646, 518,
              Position::MainFormCenter);
    std::vector<std::string> events;
    data.OnClose = [&] { events.emplace_back("close"); };
    int ticks = 0;
    Timer timer(10);
    timer.OnTimer = [&] {
        ++ticks;
        // Closed on the third tick, which shows the timer keeps ticking inside the modal loop.
        if (ticks == 3) data.Close();
    };
    timer.SetEnabled(true);

    data.ShowModal();
    events.emplace_back("returned");
    // OnClose runs before ShowModal returns.
    EXPECT_EQ(events, (std::vector<std::string>{"close", "returned"}));
    EXPECT_FALSE(data.Visible());
    EXPECT_GE(ticks, 3);
}

TEST_F(FormTest, ClosingTheMainFormEndsRun) {
    BoxRecorder recorder;
    // An exception from OnClose is reported in a box, yet the close still completes and Run
    // returns 0.
    main.OnClose = [] { throw std::runtime_error("closing"); };
    Timer closer(10);
    closer.OnTimer = [&] {
        // Disabled first, so a later tick cannot close the form again.
        closer.SetEnabled(false);
        main.Close();
    };
    closer.SetEnabled(true);

    EXPECT_EQ(app().Run(), 0);
    EXPECT_FALSE(main.Visible());
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].text, "closing");
}

// What a signal does now, as sigaction tells it.
void (*dispositionOf(int signal))(int) {
    struct sigaction current = {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

// A session that ends, a process manager or a terminal ask the program to end by a signal.
TEST_F(FormTest, AStopSignalClosesTheMainFormThroughItsCloseHandler) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Every signal must start at the default, or the checks after Run would prove nothing.
        ASSERT_EQ(dispositionOf(signal), SIG_DFL);
        int closes = 0;
        void (*duringClose)(int) = nullptr;
        main.OnClose = [&] {
            ++closes;
            duringClose = dispositionOf(signal);
        };
        Timer sender(10);
        sender.OnTimer = [&] {
            sender.SetEnabled(false);
            // std::raise delivers the signal to this thread while Run is active.
            std::raise(signal);
        };
        sender.SetEnabled(true);
        bool timedOut = false;
        // If the signal never closes the form, this bound closes it after kWaitMs so Run still
        // returns, and timedOut records the failure.
        Timer bound(kWaitMs);
        bound.OnTimer = [&] {
            timedOut = true;
            main.Close();
        };
        bound.SetEnabled(true);

        EXPECT_EQ(app().Run(), 0);
        EXPECT_FALSE(timedOut) << "the signal did not close the form";
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(main.Visible());
        // Handed back at the first signal, so a second one ends a program that does not close.
        EXPECT_EQ(duringClose, SIG_DFL);
        EXPECT_EQ(dispositionOf(signal), SIG_DFL);
    }
}

TEST_F(FormTest, ASignalIgnoredAtStartStaysIgnoredWhileRunning) {
    // Dispositions are process-wide, so the default is put back at 754 for the tests that follow.
    std::signal(SIGHUP, SIG_IGN);  // as under nohup
    void (*hangUpWhileRunning)(int) = nullptr;
    void (*termWhileRunning)(int) = nullptr;
    Timer closer(10);
    closer.OnTimer = [&] {
        closer.SetEnabled(false);
        hangUpWhileRunning = dispositionOf(SIGHUP);
        termWhileRunning = dispositionOf(SIGTERM);
        main.Close();
    };
    closer.SetEnabled(true);

    EXPECT_EQ(app().Run(), 0);
    EXPECT_EQ(hangUpWhileRunning, SIG_IGN);
    // SIGTERM was not ignored at start, so during Run it has a handler of its own, neither the
    // default nor ignore.
    EXPECT_NE(termWhileRunning, SIG_DFL);
    EXPECT_NE(termWhileRunning, SIG_IGN);
    EXPECT_EQ(dispositionOf(SIGHUP), SIG_IGN);
    std::signal(SIGHUP, SIG_DFL);
}

TEST_F(FormTest, ClosingASecondFormLeavesRunGoing) {
    Form other("fmHidData", "Hid Data", {388, 131, 654, 545}, 646, 518, Position::Designed);
    other.Show();
    int ticks = 0;
    Timer timer(10);
    timer.OnTimer = [&] {
        // The other form closes on the first tick and main on the fifth. Reaching 5 shows Run kept
        // going after the first close.
        if (++ticks == 1) other.Close();
        if (ticks == 5) main.Close();
    };
    timer.SetEnabled(true);
    EXPECT_EQ(app().Run(), 0);
    EXPECT_EQ(ticks, 5);
}

TEST_F(FormTest, GrabWritesAPngOfTheForm) {
    Label label(main, "lbHidShow", {80, 24, 201, 20}, "Device Update", true);
    QTemporaryDir dir;
    const std::string path = dir.filePath("form.png").toStdString();
    ASSERT_TRUE(main.Grab(path));
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(path), "PNG"));
    // Grab works on a form that has never been shown and captures the client area, not the outer
    // frame.
    EXPECT_EQ(image.width(), kClientWidth);
    EXPECT_EQ(image.height(), kClientHeight);
    // A directory that does not exist makes Grab return false.
    EXPECT_FALSE(main.Grab(dir.filePath("missing/form.png").toStdString()));
}

}  // namespace
}  // namespace ui::test
