// The windows' layout on a real display at the scale the environment sets (QT_SCALE_FACTOR;
// run by on-x under Xvfb at 1 and 2): the client area is the designed one in device-independent
// pixels, every widget lies inside its window, the controls end where the client area ends, and
// every text the main window shows, in every state, fits its control.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Texts.h"
#include "platform/ui/UiQt.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::Harness;

constexpr int kClientWidth = 364;  // the main window's designed client area
constexpr int kClientHeight = 133;

QWidget& widgetOf(ui::Form& form) { return *form.impl().widget; }

std::string describe(const QWidget& widget) {
    const QRect r = widget.geometry();
    return std::string(widget.metaObject()->className()) + " '" +
           widget.objectName().toStdString() + "' at " + std::to_string(r.x()) + "," +
           std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// Every shown widget of the window, each inside its parent and so inside the window.
std::vector<std::string> widgetsOutside(QWidget& window) {
    std::vector<std::string> outside;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->isWindow()) continue;
        if (!widget->parentWidget()->rect().contains(widget->geometry()))
            outside.push_back(describe(*widget));
    }
    return outside;
}

// Text controls whose text needs more room than they have: labels and buttons by their size
// hint (the text, the frame, the style's margins), the progress bar's caption by the style's
// label area (its hint asks for a taller bar than designed, whatever its text).
std::vector<std::string> clippedTexts(QWidget& window) {
    std::vector<std::string> clipped;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (qobject_cast<QLabel*>(widget) || qobject_cast<QPushButton*>(widget)) {
            const QSize hint = widget->sizeHint();
            if (hint.width() > widget->width() || hint.height() > widget->height())
                clipped.push_back(describe(*widget) + " needs " + std::to_string(hint.width()) +
                                  "x" + std::to_string(hint.height()));
        } else if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
            QStyleOptionProgressBar option;
            option.initFrom(bar);
            option.text = bar->text();
            option.textVisible = bar->isTextVisible();
            const QRect area =
                bar->style()->subElementRect(QStyle::SE_ProgressBarLabel, &option, bar);
            const QFontMetrics metrics(bar->font());
            if (metrics.horizontalAdvance(bar->text()) > area.width() ||
                metrics.height() > area.height())
                clipped.push_back(describe(*bar) + " caption '" + bar->text().toStdString() + "'");
        }
    }
    return clipped;
}

double scaleFactor() {
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    return scale ? std::atof(scale) : 1.0;
}

void expectLaidOut(ui::Form& form) {
    SCOPED_TRACE(form.Caption());
    QWidget& window = widgetOf(form);
    ASSERT_TRUE(window.windowHandle());
    // Qt scales the whole window; the layout stays in device-independent pixels.
    EXPECT_DOUBLE_EQ(window.windowHandle()->devicePixelRatio(), scaleFactor());
    EXPECT_EQ(widgetsOutside(window), std::vector<std::string>{});
    EXPECT_EQ(clippedTexts(window), std::vector<std::string>{});
}

// The steps the bar can show; the numbered ones with numbers as wide as they get.
std::vector<std::string> stepTexts() {
    return {text::kStepConnect,
            text::kStepSyncPackage,
            text::kStepFirmwareVersion,
            text::kStepDeviceId,
            text::kStepReadConfig,
            text::kStepSyncProgram,
            text::kStepStartProgram,
            std::string(text::kStepMcuProgramming) + "8888",
            text::kStepMcuReset,
            "Device ID : 88888888, 88888888, 88888888",
            text::kStepParameterData,
            text::kStepDspProgram,
            std::string(text::kStepDspProgramming) + "8888",
            std::string(text::kWaitingForReply) + " (88 s)",
            std::string(text::kWaitingForBootLoader) + " (88 s)",
            std::string(text::kWaitingForRunMode) + " (88 s)"};
}

class Layout : public ::testing::Test {
protected:
    void showMainWindow() {
        h.isp().Show();
        ASSERT_TRUE(h.WaitFor([&] { return widgetOf(h.isp()).windowHandle()->isExposed(); }));
    }

    // Waits until the bar's paced caption shows the text.
    bool captionShown(const std::string& text) {
        auto* bar = widgetOf(h.isp()).findChild<QProgressBar*>("pbProgress");
        return h.WaitFor([&] { return bar->text().toStdString() == text; });
    }

    Harness h;
};

TEST_F(Layout, MainWindowKeepsItsDesignAndItsControlsEndWithTheClientArea) {
    showMainWindow();
    EXPECT_EQ(h.isp().ClientWidth(), kClientWidth);
    EXPECT_EQ(h.isp().ClientHeight(), kClientHeight);
    // The window is all client area: nothing below the status bar, nothing right of the bar.
    QWidget& window = widgetOf(h.isp());
    EXPECT_EQ(window.size(), QSize(kClientWidth, kClientHeight));
    const QWidget* status = window.findChild<QWidget*>("sbStatus");
    const QWidget* bar = window.findChild<QWidget*>("pbProgress");
    EXPECT_EQ(status->geometry().bottom(), kClientHeight - 1);
    EXPECT_EQ(status->geometry().right(), kClientWidth - 1);
    EXPECT_EQ(bar->geometry().right(), kClientWidth - 1);
    expectLaidOut(h.isp());
}

TEST_F(Layout, EveryTextOfEveryStateFits) {
    showMainWindow();
    h.Start();
    EXPECT_TRUE(h.WaitFor([&] { return h.isp().devicePanel() == text::kNoDevice; }));
    expectLaidOut(h.isp());

    h.Attach(harness::FastDevice(emu::Personality::BootLoader));
    EXPECT_TRUE(h.WaitFor([&] { return h.isp().devicePanel() == text::kDetectUpdateHid; }));
    expectLaidOut(h.isp());

    for (const std::string& step : stepTexts()) {
        SCOPED_TRACE(step);
        harness::ShowStepText(h.isp(), step);
        ASSERT_TRUE(captionShown(step));
        expectLaidOut(h.isp());
    }
    // The widest caption, kept for a look (DSP_SCREENSHOT_DIR).
    harness::ShowStepText(h.isp(), "Device ID : 88888888, 88888888, 88888888");
    ASSERT_TRUE(captionShown("Device ID : 88888888, 88888888, 88888888"));
    if (const char* dir = std::getenv("DSP_SCREENSHOT_DIR")) {
        const QString path = QString("%1/layout-scale-%2.png").arg(dir).arg(scaleFactor());
        QWidget& window = widgetOf(h.isp());
        window.repaint();  // the paced caption may not have been drawn yet
        EXPECT_TRUE(window.screen()->grabWindow(window.winId()).save(path, "PNG"));
    }
}

TEST_F(Layout, DiagnosticWindowsFillWithTheirListAndMemo) {
    showMainWindow();
    fmHidData->ShowLog();
    fmHidData->AddLine("Out: 10 02 01 00 01 A8 10 03 AC");
    fmProgData->Show();
    for (ui::Form* form : {static_cast<ui::Form*>(fmHidData), static_cast<ui::Form*>(fmProgData)}) {
        ASSERT_TRUE(h.WaitFor([&] { return widgetOf(*form).windowHandle()->isExposed(); }));
        expectLaidOut(*form);
    }
    fmHidData->Close();
    fmProgData->Close();
}

}  // namespace
