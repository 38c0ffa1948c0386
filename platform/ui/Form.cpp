/*
 * Each Form owns an Impl that holds a FormWidget: an in-window menu bar above a ClientArea, whose
 * direct children are placed by their align and gap properties and chained by their tab-order
 * property. Forms register with the Application when built, unregister when destroyed, and report
 * to it when closed. Messages reach the form through deliver, which picks the window procedure or
 * DefaultWindowProc. Senders off the main thread go through a SyncCall, and posts go through the
 * main loop. Both capture the shared self pointer, which the destructor nulls so that late calls
 * skip a gone form. Show places the window once before and once after its first show.
 */
#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/ui/UiQt.h"

namespace ui {

namespace {

// Throws logic_error when no Application exists, so a Form built too early fails in its
// constructor.
Application::Impl& application() {
    Application* app = Application::Instance();
    if (!app) throw std::logic_error("forms need an Application");
    return app->impl();
}

// No check here: reached only from a form, whose constructor already required an Application.
os::MainLoop& mainLoop() { return Application::Instance()->MainLoop(); }

}  // namespace

ClientArea::ClientArea(QWidget* parent) : QWidget(parent) {}

void ClientArea::alignChildren() {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) alignChild(child);
}

void ClientArea::alignChild(QWidget* child) {
    // A child never given the align property reads as 0, which is Align::None, and is left where
    // it is.
    switch (static_cast<Align>(child->property(kAlignProperty).toInt())) {
        case Align::Bottom: {
            const int gap = child->property(kBottomGapProperty).toInt();
            // Full width, pinned to the bottom less the gap, own height kept: area 300 high, gap
            // 4, child 20 high gives a top of 276.
            child->setGeometry(0, height() - gap - child->height(), width(), child->height());
            break;
        }
        case Align::Client: child->setGeometry(rect()); break;
        case Align::None: break;
    }
}

// Only children with a tab-order property take part. The others keep the default order.
void ClientArea::applyTabOrder() {
    std::vector<std::pair<int, QWidget*>> ordered;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QVariant order = child->property(kTabOrderProperty);
        if (order.isValid()) ordered.emplace_back(order.toInt(), child);
    }
    // Stable, so children with equal orders stay in the order findChildren returned them.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Chains each to the next, so orders 2, 0, 1 give 0, then 1, then 2. An empty or one-element
    // list sets nothing.
    for (std::size_t i = 1; i < ordered.size(); ++i)
        QWidget::setTabOrder(ordered[i - 1].second, ordered[i].second);
}

void ClientArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    alignChildren();
}

FormWidget::FormWidget(Form& form)
    : menuBar(new QMenuBar(this)), client(new ClientArea(this)), form_(form) {
    // An in-window bar, so the client area is the same on every desktop.
    menuBar->setNativeMenuBar(false);
    // Stays hidden until layoutFrame finds a visible item.
    menuBar->hide();
    setAccessibleRole(*this, QAccessible::Window);
    giveAccessibleName(*menuBar, kMenuBarName);
}

void FormWidget::setClientSize(int width, int height) {
    // Client 400x300 with a 24-pixel bar gives a window of 400x324.
    resize(width, height + menuHeight());
    layoutFrame();
}

// Keeps the client size when items appear or vanish, so the window grows or shrinks by the bar's
// height.
void FormWidget::menuChanged() { setClientSize(client->width(), client->height()); }

// A bar whose items are all hidden takes no room.
int FormWidget::menuHeight() const {
    const QList<QAction*> actions = menuBar->actions();
    const bool shown = std::any_of(actions.begin(), actions.end(),
                                   [](const QAction* action) { return action->isVisible(); });
    return shown ? menuBar->sizeHint().height() : 0;
}

void FormWidget::layoutFrame() {
    const int menu = menuHeight();
    menuBar->setVisible(menu > 0);
    menuBar->setGeometry(0, 0, width(), menu);
    // The client fills what the bar leaves.
    client->setGeometry(0, menu, width(), height() - menu);
    // A hidden window gets its resize events only when shown; the controls follow now.
    client->alignChildren();
}

void FormWidget::closeEvent(QCloseEvent* event) {
    // Guarded, so a throwing OnClose still lets the window close. Since the event is always
    // accepted, OnClose cannot veto the close.
    RunGuarded(Handler(form_.OnClose));
    event->accept();
    application().formClosed(form_);
}

void FormWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising hides spontaneously; only a real hide or close ends a modal run.
    if (modalLoop && !event->spontaneous()) modalLoop->quit();
}

void FormWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutFrame();
}

// The designed frame is outer minus client: outer 416x339 with client 400x300 gives 16x39.
Form::Impl::Impl(Form& owner, const Rect& outer, int clientWidth, int clientHeight, Position where)
    : form(owner),
      widget(std::make_unique<FormWidget>(owner)),
      designedFrame(outer.width - clientWidth, outer.height - clientHeight),
      position(where),
      self(std::make_shared<Form*>(&owner)) {
    widget->setClientSize(clientWidth, clientHeight);
    widget->move(outer.left, outer.top);
}

// An exception from the procedure is reported here and never reaches a SendMessage caller.
void Form::Impl::deliver(Message& message) {
    RunGuarded([&] {
        if (form.windowProc_)
            form.windowProc_(message);
        else
            form.DefaultWindowProc(message);
    });
}

// Placed before the first show, with the frame as far as known then, and once more right
// after it, when the window system may have told the real frame.
void Form::Impl::show() {
    // Later shows skip placement, so a window the user or program moved stays there.
    const bool first = !placed;
    placed = true;
    if (first) place();
    widget->show();
    if (first) place();
}

void Form::Impl::place() {
    Form* main = application().mainForm;
    // Only another form that is main serves as the centre. The main form itself, or a form with no
    // main form present, falls to the screen centre.
    if (position == Position::MainFormCenter && main && main != &form) {
        const Impl& over = main->impl();
        // The main form's outer rectangle: its frame's top-left with its outer size.
        centreOn(QRect(over.widget->frameGeometry().topLeft(), over.outerSize()));
    } else if (position != Position::Designed) {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            centreOn(screen->availableGeometry());
    }
}

void Form::Impl::centreOn(const QRect& area) {
    const QSize outer = outerSize();
    // Integer halves: a 1920x1080 area at 0,0 and outer 416x339 give 752, 370.
    widget->move(area.x() + (area.width() - outer.width()) / 2,
                 area.y() + (area.height() - outer.height()) / 2);
}

// Where the window system does not tell the frame (offscreen, or before the first show), the
// designed frame stands in, so positions computed from the outer size stay as designed.
QSize Form::Impl::outerSize() const {
    const QRect frame = widget->frameGeometry();
    const QRect inner = widget->geometry();
    // The two differ only once the window system reports decorations.
    if (frame != inner) return frame.size();
    return inner.size() + designedFrame;
}

Form::Form(const std::string& name, const std::string& caption, const Rect& outer, int clientWidth,
           int clientHeight, Position position)
    : impl_(std::make_unique<Impl>(*this, outer, clientWidth, clientHeight, position)) {
    impl_->widget->setObjectName(toQt(name));
    impl_->widget->setWindowTitle(toQt(caption));
    application().adoptForm(*this);
}

Form::~Form() {
    *impl_->self = nullptr;
    application().forgetForm(*this);
}

Form::Impl& Form::impl() { return *impl_; }

ClientArea* clientOf(Form& form) { return form.impl().widget->client; }

void Form::Show() { impl_->show(); }

void Form::Hide() { impl_->widget->hide(); }

int Form::ShowModal() {
    FormWidget& widget = *impl_->widget;
    // Modality takes effect at show time.
    if (widget.isVisible()) widget.hide();
    widget.setWindowModality(Qt::ApplicationModal);
    impl_->show();
    QEventLoop loop;
    widget.modalLoop = &loop;
    // Runs until hideEvent quits the loop on a non-spontaneous hide or close. modalLoop points
    // into this stack frame only while exec runs.
    loop.exec(QEventLoop::DialogExec);
    widget.modalLoop = nullptr;
    widget.setWindowModality(Qt::NonModal);
    // No modal result is carried: this returns 0 in every case.
    return 0;
}

void Form::Close() { impl_->widget->close(); }

bool Form::Visible() const { return impl_->widget->isVisible(); }

bool Form::Active() const { return impl_->widget->isActiveWindow(); }

std::string Form::Caption() const { return impl_->widget->windowTitle().toStdString(); }

// Outer position, frame included, matching what move takes for a top-level window.
int Form::Left() const { return impl_->widget->frameGeometry().x(); }

int Form::Top() const { return impl_->widget->frameGeometry().y(); }

int Form::Width() const { return impl_->outerSize().width(); }

int Form::Height() const { return impl_->outerSize().height(); }

int Form::ClientWidth() const { return impl_->widget->client->width(); }

int Form::ClientHeight() const { return impl_->widget->client->height(); }

// Reads the other coordinate back, so only one changes.
void Form::SetLeft(int left) { impl_->widget->move(left, Top()); }

void Form::SetTop(int top) { impl_->widget->move(Left(), top); }

void Form::SetFont(const std::string& family, int pixelHeight) {
    impl_->widget->setFont(makeFont(family, pixelHeight));
}

int Form::FontPixelHeight() const { return fontPixelHeight(impl_->widget->font()); }

void Form::SetWindowProc(WindowProc proc) { windowProc_ = std::move(proc); }

void Form::DefaultWindowProc(Message& message) { Dispatch(message); }

void Form::Dispatch(Message&) {}

intptr_t Form::SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // On the main thread the message is handled inline, with no queueing.
    if (mainLoop().isMainThread()) {
        Message message{msg, wParam, lParam, 0};
        impl_->deliver(message);
        return message.Result;
    }
    os::SyncCall call(mainLoop());
    return SendMessage(msg, wParam, lParam, call);
}

intptr_t Form::SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam, os::SyncCall& call) {
    Message message{msg, wParam, lParam, 0};
    // The copy keeps the pointer cell alive even if the form is destroyed before the call runs.
    std::shared_ptr<Form*> self = impl_->self;
    // A cancelled call never runs this, so the reference to the caller's message stays safe.
    call.call([self, &message] {
        if (*self) (*self)->impl_->deliver(message);
    });
    // Stays 0 when the form was gone or the call was cancelled.
    return message.Result;
}

void Form::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<Form*> self = impl_->self;
    // Captured by value, since the sender does not wait. It is mutable because deliver takes a
    // non-const reference, and the result is dropped.
    mainLoop().post([self, message = Message{msg, wParam, lParam, 0}]() mutable {
        if (*self) (*self)->impl_->deliver(message);
    });
}

bool Form::Grab(const std::string& pngPath) {
    // Renders the widget's contents, menu bar and client area, without the window frame. Returns
    // whether the save succeeded.
    return impl_->widget->grab().save(toQt(pngPath), "PNG");
}

}  // namespace ui
