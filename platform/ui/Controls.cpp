/*
 * Implements the window layer's controls on Qt widgets: each Control owns a Control::Impl that
 * holds its widget and the control's own state, and the public setters store that state, then push
 * it to the widget through the virtual showText or a control's own show step. Position, alignment
 * and tab order are stored as widget properties and handed to the parent ClientArea, which does
 * the arranging. The progress bar and the status bar reach their widgets through a Pacer that
 * shows at most one change per kShowPeriodMs, so their getters return state that may be ahead of
 * the screen by up to that period. The memo instead holds its text back until it is shown. Clicks
 * coming from Qt run OnClick through RunGuarded, while Click() calls it directly.
 */
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "platform/ui/UiQt.h"

namespace ui {

// ---- Control ----

Control::Control(Form&, const std::string& name, std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), name_(name) {
    // The object name is the control's name, so the widget can be found by it. show() makes the
    // widget appear with its form, including a form already on screen, where a new child would
    // otherwise stay hidden.
    impl_->widget->setObjectName(toQt(name));
    impl_->widget->show();  // with its form
}

// The widget's parent is the client area, not the Control, so it is deleted here. data() is null
// if Qt has already destroyed the widget with that parent, and deleting null does nothing.
Control::~Control() { delete impl_->widget.data(); }

Control::Impl& Control::impl() { return *impl_; }

const std::string& Control::Name() const { return name_; }

Rect Control::Bounds() const {
    // Reads the widget's geometry, so the result is where the client area's alignment put the
    // control, not necessarily the rectangle last passed to SetBounds.
    const QRect r = impl_->widget->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

namespace {

// Precondition: every control's widget is a direct child of a ClientArea, as the constructors
// arrange through clientOf(parent).
ClientArea& areaOf(QWidget& widget) { return *static_cast<ClientArea*>(widget.parentWidget()); }

void keepBottomGap(QWidget& widget) {
    // QRect::bottom() is top + height - 1. For an area 300 high and a widget at top 250, height
    // 20: bottom is 269, so the gap is 300 - 269 - 1 = 30.
    const int gap = areaOf(widget).height() - widget.geometry().bottom() - 1;
    widget.setProperty(kBottomGapProperty, gap);
}

bool alignedTo(const QWidget& widget, Align align) {
    return static_cast<Align>(widget.property(kAlignProperty).toInt()) == align;
}

}  // namespace

void Control::SetBounds(const Rect& r) {
    QWidget& widget = *impl_->widget;
    widget.setGeometry(r.left, r.top, r.width, r.height);
    // The gap is taken from the new geometry before alignChild runs, so the area keeps a
    // bottom-aligned control at that distance from its lower edge.
    if (alignedTo(widget, Align::Bottom)) keepBottomGap(widget);
    areaOf(widget).alignChild(&widget);
}

void Control::SetAlign(Align align) {
    QWidget& widget = *impl_->widget;
    // Kept as an int property on the widget, so the area can read it when it arranges its
    // children.
    widget.setProperty(kAlignProperty, static_cast<int>(align));
    if (align == Align::Bottom) keepBottomGap(widget);
    areaOf(widget).alignChild(&widget);
}

// Enabled and Visible return the state last set, not the widget's own: Qt reports a child as
// hidden or disabled while its form is hidden or disabled.
bool Control::Enabled() const { return impl_->enabled; }

void Control::SetEnabled(bool enabled) {
    impl_->enabled = enabled;
    impl_->widget->setEnabled(enabled);
}

bool Control::Visible() const { return impl_->visible; }

void Control::SetVisible(bool visible) {
    impl_->visible = visible;
    impl_->widget->setVisible(visible);
}

std::string Control::Text() const { return impl_->text; }

void Control::SetText(const std::string& text) {
    // The text is stored before showText runs, because an Impl may read the stored text instead of
    // its argument (the memo does).
    impl_->text = text;
    impl_->showText(text);
}

void Control::SetFont(const std::string& family, int pixelHeight) {
    impl_->widget->setFont(makeFont(family, pixelHeight));
}

int Control::FontPixelHeight() const { return fontPixelHeight(impl_->widget->font()); }

std::string Control::FontFamily() const { return impl_->widget->font().family().toStdString(); }

int Control::TabOrder() const {
    const QVariant order = impl_->widget->property(kTabOrderProperty);
    // -1 means no order was ever set on this control.
    return order.isValid() ? order.toInt() : -1;
}

void Control::SetTabOrder(int order) {
    impl_->widget->setProperty(kTabOrderProperty, order);
    // Each change makes the area apply the tab order of all its controls again.
    areaOf(*impl_->widget).applyTabOrder();
}

// ---- Button ----

namespace {

struct ButtonImpl : Control::Impl {
    explicit ButtonImpl(QWidget* area) : Impl(new QPushButton(area)) {}
    QPushButton& button() { return *static_cast<QPushButton*>(widget.data()); }
    void showText(const std::string& text) override {
        button().setText(toQt(text));
        giveAccessibleName(button(), text);
    }
};

}  // namespace

Button::Button(Form& parent, const std::string& name, const Rect& bounds, const std::string& text)
    : Control(parent, name, std::make_unique<ButtonImpl>(clientOf(parent))) {
    SetBounds(bounds);
    SetText(text);
    QPushButton& button = static_cast<ButtonImpl&>(*impl_).button();
    // The button is the connection's context, so the connection ends with it. OnClick is copied
    // first, so a handler that replaces OnClick while it runs keeps running on its own copy;
    // RunGuarded reports any exception it throws.
    QObject::connect(&button, &QPushButton::clicked, &button,
                     [this] { RunGuarded(Handler(OnClick)); });
}

// Qt's own click() does nothing on a disabled button; the program's click must.
void Button::Click() {
    // Also copied, but not guarded: an exception here reaches the caller of Click.
    Handler handler = OnClick;
    if (handler) handler();
}

// ---- Label ----

namespace {

struct LabelImpl : Control::Impl {
    explicit LabelImpl(QWidget* area) : Impl(new QLabel(area)) {}
    QLabel& label() { return *static_cast<QLabel*>(widget.data()); }
    void showText(const std::string& text) override {
        label().setText(toQt(text));
        giveAccessibleName(label(), text);
    }
};

}  // namespace

Label::Label(Form& parent, const std::string& name, const Rect& bounds, const std::string& text,
             bool centred)
    : Control(parent, name, std::make_unique<LabelImpl>(clientOf(parent))) {
    QLabel& label = static_cast<LabelImpl&>(*impl_).label();
    // Plain text, so a text that contains markup is shown as written.
    label.setTextFormat(Qt::PlainText);
    label.setAlignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
    SetBounds(bounds);
    SetText(text);
}

// ---- paced controls ----

namespace {

// A step text or a bar that moves with every exchange looks smooth at 20 changes a second.
constexpr qint64 kShowPeriodMs = 50;

// Brings a control's widgets in line with its state at a display's pace: a change is shown at
// once when the last one shown is kShowPeriodMs old, otherwise when it gets that old. Laying
// out and painting a bar and its caption for every exchange would cost the main thread more
// than the exchange itself.
class Pacer {
public:
    Pacer(QObject* context, std::function<void()> show)
        : show_(std::move(show)), timer_(new QTimer(context)) {
        // Single-shot: one pending show at a time, and changed() reads isActive() to know whether
        // one is pending.
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] { showNow(); });
    }
    // The timer is a child of the context widget; it is deleted here only if it still exists.
    ~Pacer() { delete timer_.data(); }
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    void changed() {
        // While a show is pending nothing more is needed: show_ reads the control's state when the
        // timer fires, so it shows the latest change. A null timer means the widget, and the timer
        // with it, are gone.
        if (!timer_ || timer_->isActive()) return;
        // A pacer that has never shown counts as a full period old, so the first change is shown
        // at once. Example: last shown 20 ms ago, so the timer starts for 50 - 20 = 30 ms.
        const qint64 since = lastShown_.isValid() ? lastShown_.elapsed() : kShowPeriodMs;
        if (since >= kShowPeriodMs)
            showNow();
        else
            timer_->start(static_cast<int>(kShowPeriodMs - since));
    }
    // Shows a change still waiting, before the control's layout changes under it.
    void flush() {
        if (!timer_ || !timer_->isActive()) return;
        timer_->stop();
        showNow();
    }

private:
    void showNow() {
        show_();
        // The clock restarts after showing, so the period counts from the last display.
        lastShown_.start();
    }

    std::function<void()> show_;
    QPointer<QTimer> timer_;  // a child of the widget, which may go first
    QElapsedTimer lastShown_;
};

}  // namespace

// ---- ProgressBar ----

namespace {

// Qt's format string knows only its own placeholders and no escape for '%', so the caption is
// given as the text itself.
class CaptionBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;
    // Qt paints the bar's text from text(), so returning the caption shows it as it is, '%'
    // included.
    QString text() const override { return caption; }
    QString caption;
};

struct ProgressBarImpl : Control::Impl {
    explicit ProgressBarImpl(QWidget* area)
        : Impl(new CaptionBar(area)), pacer(widget.data(), [this] { show(); }) {
        bar().setAlignment(Qt::AlignCenter);
        bar().setTextVisible(false);
        // The first show is not paced, so the bar starts at 0 of 0..100 and the pacer has not yet
        // shown anything.
        show();
    }
    CaptionBar& bar() { return *static_cast<CaptionBar*>(widget.data()); }

    // An empty range would turn Qt's bar into a busy indicator; it stays an empty bar.
    // Qt repaints a bar at once when its value moves far enough; the repaint is left to the
    // next paint pass instead, which may come after the next frame has been sent.
    void show() {
        if (!widget) return;
        bar().setUpdatesEnabled(false);
        // Example: min 5 and max 5 become the range 5..6 with value 5, an empty bar rather than a
        // busy one.
        bar().setRange(min, std::max(max, min + 1));
        bar().setValue(position);
        bar().caption = toQt(caption);
        bar().setTextVisible(!caption.empty());
        bar().setUpdatesEnabled(true);
        // A screen reader reads the bar by its caption, the current step, and its value.
        giveAccessibleName(bar(), caption.empty() ? kProgressName : caption);
    }

    Pacer pacer;
    int min = 0;
    int max = 100;
    int position = 0;
    std::string caption;
};

ProgressBarImpl& progressOf(Control::Impl& impl) { return static_cast<ProgressBarImpl&>(impl); }

}  // namespace

ProgressBar::ProgressBar(Form& parent, const std::string& name, const Rect& bounds)
    : Control(parent, name, std::make_unique<ProgressBarImpl>(clientOf(parent))) {
    SetBounds(bounds);
}

void ProgressBar::SetRange(int min, int max) {
    // max is raised to at least min and the position is clamped into the range. Example:
    // SetRange(10, 5) stores 10..10 and moves position 40 to 10.
    ProgressBarImpl& p = progressOf(*impl_);
    p.min = min;
    p.max = std::max(min, max);
    p.position = std::clamp(p.position, p.min, p.max);
    p.pacer.changed();
}

// The getters return the stored state, which the widget may show only up to one pacing period
// later.
int ProgressBar::Min() const { return progressOf(*impl_).min; }

int ProgressBar::Max() const { return progressOf(*impl_).max; }

int ProgressBar::Position() const { return progressOf(*impl_).position; }

void ProgressBar::SetPosition(int position) {
    ProgressBarImpl& p = progressOf(*impl_);
    p.position = std::clamp(position, p.min, p.max);
    p.pacer.changed();
}

void ProgressBar::SetCaption(const std::string& text) {
    ProgressBarImpl& p = progressOf(*impl_);
    p.caption = text;
    p.pacer.changed();
}

std::string ProgressBar::Caption() const { return progressOf(*impl_).caption; }

// ---- StatusBar ----

namespace {

class StatusBarWidget : public QWidget {
public:
    // simpleLabel_ is created here, before any panel, and covers the whole bar in simple mode.
    explicit StatusBarWidget(QWidget* area) : QWidget(area), simpleLabel_(newSlot()) {
        setAutoFillBackground(true);
        setAccessibleRole(*this, QAccessible::StatusBar);
        giveAccessibleName(*this, kStatusBarName);
    }

    struct Panel {
        QLabel* label;
        int width;
        std::string text;
    };

    void addPanel(const std::string& text, int width) {
        // A pending text is shown before the new panel changes the layout.
        pacer_.flush();
        panels.push_back({newSlot(), width, text});
        // A new panel's text is set at once, not paced, so it appears with the panel.
        panels.back().label->setText(toQt(text));
        arrange();
    }

    void setSimpleText(const std::string& text) {
        simpleText = text;
        pacer_.changed();
    }

    void setPanelText(Panel& panel, const std::string& text) {
        panel.text = text;
        pacer_.changed();
    }

    void setSimple(bool on) {
        // The waiting texts are shown first, then the panels and the simple label swap visibility.
        pacer_.flush();
        simple = on;
        arrange();
    }

    // Panels stand at their widths from the left; the last one reaches to the right edge.
    void arrange() {
        int x = 0;
        for (std::size_t i = 0; i < panels.size(); ++i) {
            const bool last = i + 1 == panels.size();
            // Example: width 400 and panels of 100, 150 and 50 give x = 0, 100 and 250, and the
            // last panel takes max(50, 400 - 250) = 150.
            const int w = last ? std::max(panels[i].width, width() - x) : panels[i].width;
            panels[i].label->setGeometry(x, 0, w, height());
            // In simple mode the panels are hidden but keep their texts, so switching back shows
            // them unchanged.
            panels[i].label->setVisible(!simple);
            x += w;
        }
        simpleLabel_->setGeometry(rect());
        simpleLabel_->setVisible(simple);
    }

    std::vector<Panel> panels;
    std::string simpleText;
    bool simple = false;
    Color color = clBtnFace;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Arranging again on each resize lets the last panel follow the bar's width.
        arrange();
    }

private:
    void showTexts() {
        // Every label is rewritten from the stored texts, including those hidden in the current
        // mode.
        simpleLabel_->setText(toQt(simpleText));
        for (Panel& panel : panels) panel.label->setText(toQt(panel.text));
    }

    QLabel* newSlot() {
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return label;
    }

    QLabel* simpleLabel_;
    // this is the pacer's context, so its timer is a child of the status bar.
    Pacer pacer_{this, [this] { showTexts(); }};
};

struct StatusBarImpl : Control::Impl {
    explicit StatusBarImpl(QWidget* area) : Impl(new StatusBarWidget(area)) {}
    StatusBarWidget& bar() { return *static_cast<StatusBarWidget*>(widget.data()); }
};

StatusBarWidget& statusOf(Control::Impl& impl) { return static_cast<StatusBarImpl&>(impl).bar(); }

// Colours with the high bit set name system colours, which follow the desktop's palette;
// the others are COLORREFs with red in the low byte.
constexpr Color kSystemColourFlag = 0x80000000;

QPalette paletteFor(Color color) {
    QPalette palette = QApplication::palette();
    // A system colour keeps the application palette, so the bar follows the desktop's colours.
    if (color & kSystemColourFlag) return palette;
    // Example: 0x000080FF gives red 0xFF, green 0x80 and blue 0x00.
    palette.setColor(QPalette::Window,
                     QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
    return palette;
}

}  // namespace

StatusBar::StatusBar(Form& parent, const std::string& name, const Rect& bounds)
    : Control(parent, name, std::make_unique<StatusBarImpl>(clientOf(parent))) {
    SetBounds(bounds);
}

void StatusBar::AddPanel(const std::string& text, int width) {
    statusOf(*impl_).addPanel(text, width);
}

int StatusBar::PanelCount() const { return static_cast<int>(statusOf(*impl_).panels.size()); }

namespace {

StatusBarWidget::Panel* panelAt(StatusBarWidget& bar, int index) {
    // Out-of-range indexes give null: PanelWidth then returns 0, PanelText an empty string, and
    // SetPanelText does nothing.
    if (index < 0 || index >= static_cast<int>(bar.panels.size())) return nullptr;
    return &bar.panels[index];
}

}  // namespace

int StatusBar::PanelWidth(int index) const {
    const StatusBarWidget::Panel* panel = panelAt(statusOf(*impl_), index);
    return panel ? panel->width : 0;
}

std::string StatusBar::PanelText(int index) const {
    const StatusBarWidget::Panel* panel = panelAt(statusOf(*impl_), index);
    return panel ? panel->text : std::string();
}

void StatusBar::SetPanelText(int index, const std::string& text) {
    StatusBarWidget::Panel* panel = panelAt(statusOf(*impl_), index);
    if (panel) statusOf(*impl_).setPanelText(*panel, text);
}

std::string StatusBar::SimpleText() const { return statusOf(*impl_).simpleText; }

void StatusBar::SetSimpleText(const std::string& text) { statusOf(*impl_).setSimpleText(text); }

bool StatusBar::SimplePanel() const { return statusOf(*impl_).simple; }

void StatusBar::SetSimplePanel(bool simple) { statusOf(*impl_).setSimple(simple); }

Color StatusBar::GetColor() const { return statusOf(*impl_).color; }

void StatusBar::SetColor(Color color) {
    StatusBarWidget& bar = statusOf(*impl_);
    // The stored value is returned by GetColor as it was given, system flag included.
    bar.color = color;
    bar.setPalette(paletteFor(color));
}

// ---- ListBox ----

namespace {

class FixedHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // An itemHeight of 0 or less keeps the height the style asks for.
        if (itemHeight > 0) size.setHeight(itemHeight);
        return size;
    }
    int itemHeight = 0;
};

struct ListBoxImpl : Control::Impl {
    explicit ListBoxImpl(QWidget* area) : Impl(new QListWidget(area)) {
        list().setUniformItemSizes(true);  // the log grows without limit
        list().setItemDelegate(delegate);
    }
    QListWidget& list() { return *static_cast<QListWidget*>(widget.data()); }
    // The list widget is the delegate's parent, so Qt deletes it. The member initializer runs
    // before the constructor body, which installs the delegate.
    FixedHeightDelegate* delegate = new FixedHeightDelegate(widget.data());
};

ListBoxImpl& listOf(Control::Impl& impl) { return static_cast<ListBoxImpl&>(impl); }

}  // namespace

ListBox::ListBox(Form& parent, const std::string& name, const Rect& bounds)
    : Control(parent, name, std::make_unique<ListBoxImpl>(clientOf(parent))) {
    SetBounds(bounds);
    // A list box has no caption of its own, so a screen reader names it after its form's caption.
    giveAccessibleName(*impl_->widget, parent.Caption());
}

void ListBox::AddItem(const std::string& text) { listOf(*impl_).list().addItem(toQt(text)); }

int ListBox::Count() const { return listOf(*impl_).list().count(); }

std::string ListBox::Item(int index) const {
    const QListWidgetItem* item = listOf(*impl_).list().item(index);
    // item() gives null for an index out of range, and the result is then empty.
    return item ? item->text().toStdString() : std::string();
}

int ListBox::ItemIndex() const { return listOf(*impl_).list().currentRow(); }

void ListBox::SetItemIndex(int index) {
    QListWidget& list = listOf(*impl_).list();
    QListWidgetItem* item = list.item(index);
    // Any index without an item, -1 included, clears the current row.
    if (!item) {
        list.setCurrentRow(-1);
        return;
    }
    list.setCurrentItem(item);
    // The chosen row is scrolled into view.
    list.scrollToItem(item);
}

void ListBox::SetItemHeight(int pixels) {
    ListBoxImpl& l = listOf(*impl_);
    l.delegate->itemHeight = pixels;
    // Lays the items out again, so rows already in the list take the new height at once.
    l.list().doItemsLayout();
}

int ListBox::ItemHeight() const {
    ListBoxImpl& l = listOf(*impl_);
    // With no height set, the row height is taken from the list's font.
    return l.delegate->itemHeight > 0 ? l.delegate->itemHeight : l.list().fontMetrics().height();
}

// ---- Memo ----

namespace {

// Calls back when the watched widget is about to be shown.
class ShowWatcher : public QObject {
public:
    ShowWatcher(QWidget* watched, std::function<void()> onShow)
        : QObject(watched), onShow_(std::move(onShow)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) onShow_();
        // The event is passed on, not consumed; the widget still gets its Show.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onShow_;
};

struct MemoImpl : Control::Impl {
    explicit MemoImpl(QWidget* area) : Impl(new QPlainTextEdit(area)) {
        edit().setReadOnly(true);
        edit().setLineWrapMode(QPlainTextEdit::NoWrap);
        edit().setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit().setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        new ShowWatcher(&edit(), [this] { showPending(); });
    }
    QPlainTextEdit& edit() { return *static_cast<QPlainTextEdit*>(widget.data()); }

    // Laying out a whole image listing takes milliseconds of the main thread, and the update
    // rebuilds it at its start: a memo nobody can see takes its text when it is shown.
    void showText(const std::string&) override {
        // The argument is not used: showPending reads the stored text, which SetText has already
        // updated.
        pending = true;
        // isVisible is false while the form is hidden, so the text then waits for the Show event.
        if (edit().isVisible()) showPending();
    }

    // The text keeps its "\r\n" line ends; the editor shows plain lines.
    void showPending() {
        if (!pending) return;
        pending = false;
        QString shown = toQt(text);
        // Only "\r\n" pairs are replaced; a lone "\r" stays in the text.
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        edit().setPlainText(shown);
    }

    bool pending = false;
};

}  // namespace

Memo::Memo(Form& parent, const std::string& name, const Rect& bounds)
    : Control(parent, name, std::make_unique<MemoImpl>(clientOf(parent))) {
    SetBounds(bounds);
    giveAccessibleName(*impl_->widget, parent.Caption());
}

// Clearing goes through SetText, so it too waits while the memo is hidden.
void Memo::Clear() { SetText(""); }

// ---- MenuItem ----

struct MenuItem::Impl {
    // Both pointers become null when Qt destroys the action or the form, which the methods below
    // check.
    QPointer<QAction> action;
    QPointer<FormWidget> form;
};

MenuItem::MenuItem(Form& parent, const std::string& name, const std::string& caption)
    : impl_(std::make_unique<Impl>()) {
    FormWidget* form = parent.impl().widget.get();
    // Each item becomes an entry at the end of the form's menu bar, in creation order.
    QAction* action = form->menuBar->addAction(toQt(caption));
    action->setObjectName(toQt(name));
    QObject::connect(action, &QAction::triggered, action, [this] { RunGuarded(Handler(OnClick)); });
    impl_->action = action;
    impl_->form = form;
    // The form is told after each change that can affect the menu: adding, removing, hiding or
    // showing an item.
    form->menuChanged();
}

MenuItem::~MenuItem() {
    delete impl_->action.data();
    if (impl_->form) impl_->form->menuChanged();
}

// An item whose action is gone reports itself hidden.
bool MenuItem::Visible() const { return impl_->action && impl_->action->isVisible(); }

void MenuItem::SetVisible(bool visible) {
    if (!impl_->action) return;
    impl_->action->setVisible(visible);
    if (impl_->form) impl_->form->menuChanged();
}

// As with Button::Click, the copied handler runs even when the item is hidden, and its exceptions
// reach the caller.
void MenuItem::Click() {
    Handler handler = OnClick;
    if (handler) handler();
}

}  // namespace ui
