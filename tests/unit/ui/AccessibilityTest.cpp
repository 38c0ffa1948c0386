// What a screen reader learns about each kind of control, read back through Qt's accessibility
// interfaces as an assistive-technology bridge reads them.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <stdexcept>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "platform/ui/UiQt.h"

namespace ui::test {
namespace {

// Throws instead of returning null, so a missing interface fails the test with a message rather
// than dereferencing null.
QAccessibleInterface& accessibleOf(QWidget* widget) {
    QAccessibleInterface* found = QAccessible::queryAccessibleInterface(widget);
    if (!found) throw std::runtime_error("no accessible interface");
    return *found;
}

// Reaches the Qt widget behind a control through impl().widget.
QAccessibleInterface& accessibleOf(Control& control) {
    return accessibleOf(control.impl().widget.data());
}

std::string nameOf(QAccessibleInterface& accessible) {
    return accessible.text(QAccessible::Name).toStdString();
}

// Requires a value interface. Callers use it only on the progress bar, after asserting the
// interface is not null.
int valueOf(QAccessibleInterface& accessible) {
    return accessible.valueInterface()->currentValue().toInt();
}

// The names of the children a screen reader is shown (the visible ones), in order.
std::vector<std::string> shownChildNames(QAccessibleInterface& parent) {
    std::vector<std::string> names;
    for (int i = 0; i < parent.childCount(); ++i) {
        QAccessibleInterface* child = parent.child(i);
        // Children flagged invisible are skipped, so hidden panels or a hidden simple text drop
        // out. The order follows the child index.
        if (!child->state().invisible) names.push_back(nameOf(*child));
    }
    return names;
}

class AccessibilityTest : public ::testing::Test {
protected:
    // The form is shown before each test body creates its controls. Those controls are locals, so
    // they are destroyed before this fixture's form.
    AccessibilityTest() { form.Show(); }

    Form form{"fmIsp",      "Update Tavrin", designedOuter(),
              kClientWidth, kClientHeight,   Position::Designed};
};

TEST_F(AccessibilityTest, TextControlsAreNamedByTheirTextWithoutSurroundingSpaces) {
    Button button(form, "btnStartProgram", {64, 56, 241, 30}, "Start Program ");
    Label label(form, "lbHidShow", {80, 24, 201, 20}, "Device Update", true);
    EXPECT_EQ(accessibleOf(button).role(), QAccessible::Button);
    // The trailing space of "Start Program " is gone from the name, and the leading space set at
    // 180 is trimmed as well.
    EXPECT_EQ(nameOf(accessibleOf(button)), "Start Program");
    EXPECT_EQ(accessibleOf(label).role(), QAccessible::StaticText);
    EXPECT_EQ(nameOf(accessibleOf(label)), "Device Update");

    button.SetText("Stop");
    label.SetText(" Detect Run HID");
    EXPECT_EQ(nameOf(accessibleOf(button)), "Stop");
    EXPECT_EQ(nameOf(accessibleOf(label)), "Detect Run HID");
}

// The step drawn over the bar is its name, the position its value, both as the user sees them.
TEST_F(AccessibilityTest, ProgressBarReadsAsItsCaptionAndPosition) {
    ProgressBar bar(form, "pbProgress", {0, 97, 364, 17});
    // A range of 0..200 makes the minimum and maximum checked below differ from the bar's
    // defaults.
    bar.SetRange(0, 200);
    QAccessibleInterface& accessible = accessibleOf(bar);
    ASSERT_EQ(accessible.role(), QAccessible::ProgressBar);
    ASSERT_NE(accessible.valueInterface(), nullptr);
    // With no caption set, the name falls back to kProgressName.
    EXPECT_EQ(nameOf(accessible), kProgressName);

    bar.SetCaption("Mcu Programing ");
    bar.SetPosition(42);
    // The bar hands changes to its widget later, so the name and value are polled rather than read
    // at once.
    EXPECT_TRUE(waitFor([&] { return nameOf(accessible) == "Mcu Programing"; }));
    EXPECT_TRUE(waitFor([&] { return valueOf(accessible) == 42; }));
    EXPECT_EQ(accessible.valueInterface()->minimumValue().toInt(), 0);
    EXPECT_EQ(accessible.valueInterface()->maximumValue().toInt(), 200);

    // An empty caption makes the name fall back to kProgressName again.
    bar.SetCaption("");
    bar.SetPosition(200);
    EXPECT_TRUE(waitFor([&] { return nameOf(accessible) == kProgressName; }));
    EXPECT_TRUE(waitFor([&] { return valueOf(accessible) == 200; }));
}

TEST_F(AccessibilityTest, StatusBarIsOneAndReadsTheTextsShown) {
    StatusBar status(form, "sbStatus", {0, 114, 364, 19});
    status.AddPanel("Disconnect", 180);
    status.AddPanel("No Devce", 50);
    QAccessibleInterface& accessible = accessibleOf(status);
    EXPECT_EQ(accessible.role(), QAccessible::StatusBar);
    // The bar has the fixed name kStatusBarName, and the panel texts appear as its children.
    EXPECT_EQ(nameOf(accessible), kStatusBarName);

    // Panel indices start at 0, so 1 is the second panel, first given the text "No Devce".
    status.SetPanelText(1, "No Device");
    EXPECT_TRUE(waitFor([&] {
        return shownChildNames(accessible) == std::vector<std::string>{"Disconnect", "No Device"};
    }));

    // Switching to simple mode hides both panels, leaving the simple text as the only visible
    // child.
    status.SetSimpleText("Get Device ID");
    status.SetSimplePanel(true);
    EXPECT_TRUE(waitFor(
        [&] { return shownChildNames(accessible) == std::vector<std::string>{"Get Device ID"}; }));
}

// A list or memo fills a window of its own: it is what the window's caption says.
TEST_F(AccessibilityTest, ListsAndMemosAreNamedAfterTheirWindow) {
    // This form is not the fixture's, so it is shown only after its list and memo exist and the
    // memo has its text.
    Form log("fmHidData", "Hid Data", {388, 131, 654, 545}, 646, 518, Position::Designed);
    ListBox list(log, "hbHidData", {0, 0, 646, 518});
    Memo memo(log, "moShowCode", {0, 0, 646, 518});
    memo.SetText("Memo1");
    log.Show();

    QAccessibleInterface& window = accessibleOf(log.impl().widget.get());
    EXPECT_EQ(window.role(), QAccessible::Window);
    EXPECT_EQ(nameOf(window), "Hid Data");
    EXPECT_EQ(accessibleOf(list).role(), QAccessible::List);
    // The list and the memo both take their name from the window caption, not from their own
    // control names.
    EXPECT_EQ(nameOf(accessibleOf(list)), "Hid Data");
    EXPECT_EQ(accessibleOf(memo).role(), QAccessible::EditableText);
    EXPECT_EQ(nameOf(accessibleOf(memo)), "Hid Data");
    EXPECT_EQ(accessibleOf(memo).text(QAccessible::Value).toStdString(), "Memo1");

    list.AddItem("Out: 10 02 01");
    // Each list item becomes a child named by its text.
    EXPECT_EQ(shownChildNames(accessibleOf(list)), std::vector<std::string>{"Out: 10 02 01"});
}

}  // namespace
}  // namespace ui::test
