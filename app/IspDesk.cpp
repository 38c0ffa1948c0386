// What an update asks of the machine and the desktop: from Start Program to its end (its box,
// whichever it is, or the window closed) a lock that keeps the machine from sleeping, shutting
// down or idling with the device's flash half-written; at its end, a notification for a user
// who is at another window.
#include <cctype>

#include "app/Isp.h"

namespace {

constexpr const char* kWhy =
    "A device's firmware is being written; an interruption now may leave the device in its "
    "update mode";

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Up to the first full stop, exclamation or question mark that ends a word, without the spaces
// around it: " Program OK !! " is "Program OK !!".
std::string firstSentence(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin])) ++begin;
    std::size_t end = begin;
    while (end < text.size()) {
        const char c = text[end++];
        if ((c == '.' || c == '!' || c == '?') && (end == text.size() || isSpace(text[end]))) break;
    }
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

// An update runs while its phase is not idle: leaving idle is its start, coming back its end.
void TfmIsp::guardUpdate(UpdatePhase next) {
    const bool running = watch.phase() != UpdatePhase::Idle;
    if (running == (next != UpdatePhase::Idle)) return;
    if (!running) {
        endToAnnounce = false;
        setup_.desktop->holdAwake(kWhy);
        return;
    }
    setup_.desktop->releaseAwake();
    endToAnnounce = true;  // every end shows a box, which says how it ended
}

// The box that tells how an update ended goes to the desktop too when the user is elsewhere;
// at the window, the box is there.
void TfmIsp::announceEnd(const std::string& box) {
    if (!endToAnnounce) return;
    endToAnnounce = false;
    if (!Active()) setup_.desktop->notify(firstSentence(box));
}

// The window closed: nothing is being written any more, and nobody is left to tell.
void TfmIsp::releaseGuard() {
    setup_.desktop->releaseAwake();
    endToAnnounce = false;
}
