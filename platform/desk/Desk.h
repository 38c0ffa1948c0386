// What an update asks of the machine and of the desktop around it: a lock from the system's
// login manager that holds off sleep, shutdown and idle while a device's flash is rewritten,
// and a desktop notification when the update ends. Implemented over D-Bus with Qt's D-Bus
// module; this header includes no Qt header, so the behaviour code stays free of Qt.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace desk {

// The program as the desktop knows it.
struct Identity {
    std::string name;          // for people: the lock's "who", the notification's sender
    std::string iconName;      // the icon theme's name of the program's icon
    std::string desktopEntry;  // the desktop entry's id, without ".desktop"
};

class Session {
public:
    virtual ~Session();

    // Asks the login manager for a lock that blocks sleep, shutdown and idle, and the lid switch
    // where the system's policy lets the user hold it off, until releaseAwake. Returns at once:
    // the lock is taken when the manager answers. Without a login manager, or refused, nothing is
    // held and onReport says why, once.
    virtual void holdAwake(const std::string& why) = 0;
    // Gives the lock back: at once when it is held, as soon as it arrives when the answer is still
    // on its way. Nothing held or asked for: nothing.
    virtual void releaseAwake() = 0;
    // A desktop notification that replaces this session's previous one rather than stacking
    // under it. Without a notification service: nothing, and no error.
    virtual void notify(const std::string& summary) = 0;

    // One line for the trace each time a lock is taken, or is not and why.
    std::function<void(const std::string& line)> onReport;
};

// Over D-Bus: the login manager on the system bus, notifications on the session bus, at the
// addresses DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS give when they are set (read at
// the first request), else the system bus's standard socket and $XDG_RUNTIME_DIR/bus. Needs the
// window layer's Application.
std::unique_ptr<Session> MakeDBusSession(Identity identity);

// Asks nothing: for programs and tests that write no real device's firmware.
std::unique_ptr<Session> MakeNoSession();

}  // namespace desk
