/*
 * MessageDlg and ShowMessage build a BoxRecord for showBox. showBox first passes it to an optional
 * observer held in one process-wide seam, then runs a modal QMessageBox whose icon and title come
 * from the record. When the seam sets a delay, a single-shot timer accepts the box.
 * SystemErrorMessage wraps strerror_r, with two overloads absorbing its differing return types.
 */
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstring>

#include "platform/ui/UiQt.h"

namespace ui {

namespace {

struct BoxSeam {
    std::function<void(const BoxRecord&)> observer;
    // -1 means the box waits for the user.
    int closeAfterMs = -1;
};

BoxSeam& seam() {
    static BoxSeam boxSeam;
    return boxSeam;
}

QMessageBox::Icon iconFor(const BoxRecord& record) {
    // Plain boxes and Custom ones get no icon.
    if (record.plain) return QMessageBox::NoIcon;
    switch (record.type) {
        case MsgType::Warning: return QMessageBox::Warning;
        case MsgType::Error: return QMessageBox::Critical;
        case MsgType::Information: return QMessageBox::Information;
        case MsgType::Confirmation: return QMessageBox::Question;
        case MsgType::Custom: break;
    }
    return QMessageBox::NoIcon;
}

QString titleFor(const BoxRecord& record) {
    if (!record.plain) {
        switch (record.type) {
            case MsgType::Warning: return QStringLiteral("Warning");
            case MsgType::Error: return QStringLiteral("Error");
            case MsgType::Information: return QStringLiteral("Information");
            case MsgType::Confirmation: return QStringLiteral("Confirm");
            case MsgType::Custom: break;
        }
    }
    // Plain boxes and Custom ones are titled with the application name.
    return QCoreApplication::applicationName();
}

void showBox(const BoxRecord& record) {
    // Copies: the observer may change the seam.
    const std::function<void(const BoxRecord&)> observer = seam().observer;
    const int closeAfterMs = seam().closeAfterMs;
    if (observer) observer(record);

    QMessageBox box(iconFor(record), titleFor(record), toQt(record.text), QMessageBox::Ok);
    // The text shows as written, never as rich text.
    box.setTextFormat(Qt::PlainText);
    // The box is the timer's context, so the timer dies with it. Zero closes on the first loop
    // pass.
    if (closeAfterMs >= 0) QTimer::singleShot(closeAfterMs, &box, [&box] { box.accept(); });
    box.exec();
}

// strerror_r comes in two flavours; each overload takes one.
[[maybe_unused]] std::string errorText(int result, const char* buffer) {
    // The int flavour returns 0 on success with the text in the buffer. Any other result gives an
    // empty string.
    return result == 0 ? std::string(buffer) : std::string();
}
// The pointer flavour may return the buffer or its own string, so only its result is used.
[[maybe_unused]] std::string errorText(const char* text, const char*) { return text; }

constexpr std::size_t kErrorTextSize = 256;

}  // namespace

void MessageDlg(const std::string& text, MsgType type) { showBox({text, type, false}); }

void ShowMessage(const std::string& text) { showBox({text, MsgType::Information, true}); }

void SetMessageBoxObserver(std::function<void(const BoxRecord&)> observer, int closeAfterMs) {
    seam().observer = std::move(observer);
    // Clearing the observer also clears the delay, so no later box closes by itself.
    seam().closeAfterMs = seam().observer ? closeAfterMs : -1;
}

std::string SystemErrorMessage(uint32_t code) {
    char buffer[kErrorTextSize] = {};
    return errorText(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
}

}  // namespace ui
