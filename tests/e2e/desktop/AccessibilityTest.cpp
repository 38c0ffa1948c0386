// The updater's windows as a screen reader meets them: every control has a name, and the main
// window's controls read as the user sees them. Read through Qt's accessibility interfaces, as
// the desktop's assistive-technology bridge reads them.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QWidget>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/UiQt.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::Harness;

QWidget& widgetOf(ui::Form& form) { return *form.impl().widget; }

std::string nameOf(QAccessibleInterface& accessible) {
    return accessible.text(QAccessible::Name).toStdString();
}

// Where a screen reader meets an unnamed control: "role of object" for each.
void collectUnnamed(QAccessibleInterface& accessible, std::vector<std::string>& unnamed) {
    if (accessible.state().invisible) return;
    // Containers (a form's client area) and Qt's own scroll bars are read by role and value.
    const QAccessible::Role role = accessible.role();
    const bool needsName = role != QAccessible::Client && role != QAccessible::ScrollBar;
    if (needsName && nameOf(accessible).empty()) {
        QObject* object = accessible.object();
        unnamed.push_back(std::to_string(role) + " of " +
                          (object ? object->objectName().toStdString() : "an item"));
    }
    for (int i = 0; i < accessible.childCount(); ++i)
        if (QAccessibleInterface* child = accessible.child(i)) collectUnnamed(*child, unnamed);
}

std::vector<std::string> unnamedControlsOf(ui::Form& form) {
    std::vector<std::string> unnamed;
    collectUnnamed(*QAccessible::queryAccessibleInterface(&widgetOf(form)), unnamed);
    return unnamed;
}

QAccessibleInterface& accessibleNamed(ui::Form& form, const char* objectName) {
    QWidget* widget = widgetOf(form).findChild<QWidget*>(objectName);
    if (!widget) throw std::runtime_error(std::string("no widget ") + objectName);
    return *QAccessible::queryAccessibleInterface(widget);
}

TEST(ScreenReader, EveryControlOfEveryWindowHasAName) {
    Harness h;
    h.isp().Show();
    fmHidData->ShowLog();
    fmHidData->AddLine("Out: 10 02 01 00 01 A8");
    fmProgData->Show();
    for (ui::Form* form : {static_cast<ui::Form*>(&h.isp()), static_cast<ui::Form*>(fmHidData),
                           static_cast<ui::Form*>(fmProgData)}) {
        SCOPED_TRACE(form->Caption());
        EXPECT_EQ(unnamedControlsOf(*form), std::vector<std::string>{});
    }
    fmHidData->Close();
    fmProgData->Close();
}

TEST(ScreenReader, MainWindowReadsAsShown) {
    Harness h;
    h.isp().Show();
    h.Start();
    QAccessibleInterface& window = *QAccessible::queryAccessibleInterface(&widgetOf(h.isp()));
    EXPECT_EQ(window.role(), QAccessible::Window);
    EXPECT_EQ(nameOf(window), "Update Tavrin V1.02 CompTime");

    struct Row {
        const char* object;
        QAccessible::Role role;
        const char* name;
    };
    const Row rows[] = {
        {"lbHidShow", QAccessible::StaticText, "Device Update"},
        {"btnStartProgram", QAccessible::Button, "Start Program"},
        {"bnSecurity", QAccessible::Button, "Security"},
        {"bnMcuProgram", QAccessible::Button, "Mcu Prog"},
        {"bnDspPorgram", QAccessible::Button, "Dsp Prog"},
        {"pbProgress", QAccessible::ProgressBar, ui::kProgressName},
        {"sbStatus", QAccessible::StatusBar, ui::kStatusBarName},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.object);
        QAccessibleInterface& accessible = accessibleNamed(h.isp(), row.object);
        EXPECT_EQ(accessible.role(), row.role);
        EXPECT_EQ(nameOf(accessible), row.name);
    }
    // With no device attached the status bar says so.
    QAccessibleInterface& status = accessibleNamed(h.isp(), "sbStatus");
    EXPECT_TRUE(h.WaitFor([&] {
        std::vector<std::string> shown;
        for (int i = 0; i < status.childCount(); ++i)
            if (!status.child(i)->state().invisible) shown.push_back(nameOf(*status.child(i)));
        return shown == std::vector<std::string>{"Disconnect", "No Device"};
    }));
}

// The update moves the bar and names its step: a screen reader follows both.
TEST(ScreenReader, ProgressBarFollowsTheUpdate) {
    Harness h;
    h.Attach(harness::FastDevice());
    const harness::SmallImages images(2000, 400);
    h.UseImages(images);
    h.isp().Show();
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    QAccessibleInterface& bar = accessibleNamed(h.isp(), "pbProgress");
    ASSERT_NE(bar.valueInterface(), nullptr);
    std::vector<std::string> names;
    int highest = 0;
    ui::Timer sampler(5);
    sampler.OnTimer = [&] {
        if (names.empty() || names.back() != nameOf(bar)) names.push_back(nameOf(bar));
        highest = std::max(highest, bar.valueInterface()->currentValue().toInt());
    };
    sampler.SetEnabled(true);

    ASSERT_TRUE(h.RunUpdate());
    EXPECT_TRUE(h.WaitFor([&] {
        return bar.valueInterface()->currentValue().toInt() == h.isp().pbProgress.Position();
    }));
    sampler.SetEnabled(false);
    EXPECT_GT(highest, 0);
    // What is heard is the step shown: each name is a step the update announced.
    EXPECT_GT(names.size(), 1u) << "the bar's name never changed with the steps";
    for (const std::string& name : names) {
        if (name == ui::kProgressName) continue;
        EXPECT_NE(std::find(h.steps.begin(), h.steps.end(), name), h.steps.end()) << name;
    }
}

}  // namespace
