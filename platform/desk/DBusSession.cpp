// The session over D-Bus. Every call is asynchronous and bounded: the window never waits for
// the login manager or the notification service, and an answer that comes after the update
// ended gives its lock straight back.
#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/desk/Desk.h"

namespace desk {

namespace {

constexpr char kLoginService[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kLoginManager[] = "org.freedesktop.login1.Manager";
constexpr char kNotifications[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";

// What the lock holds off. logind acts on a closed lid whatever the sleep lock says unless the
// lid switch is held too; a policy that keeps the lid switch from this user (a remote session, a
// stricter local rule) refuses the whole request, which is then made again without it.
constexpr char kBlocked[] = "sleep:shutdown:idle";
constexpr char kBlockedWithLid[] = "sleep:shutdown:idle:handle-lid-switch";
// Bounds on the answers; nothing waits for them but the lock itself.
constexpr int kInhibitTimeoutMs = 15000;
constexpr int kNotifyTimeoutMs = 5000;
constexpr char kSystemBusSocket[] = "unix:path=/var/run/dbus/system_bus_socket";

QString toQt(const std::string& text) { return QString::fromStdString(text); }

std::string fromEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A private connection to one bus, made at first use and made again when the bus has gone away.
// Private, so the address is read when it is needed rather than once for the process.
class Bus {
public:
    enum class Kind { System, Session };
    explicit Bus(Kind kind) : kind_(kind) {}
    ~Bus() { drop(); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    std::optional<QDBusConnection> connection(std::string* problem) {
        if (!name_.isEmpty() && QDBusConnection(name_).isConnected()) return QDBusConnection(name_);
        drop();
        const std::string where = address();
        const char* kindName = kind_ == Kind::System ? "system" : "session";
        if (where.empty()) {
            *problem = std::string("no ") + kindName + " bus";
            return std::nullopt;
        }
        static int made = 0;
        name_ = QStringLiteral("dsp-desk-%1").arg(++made);
        QDBusConnection bus = QDBusConnection::connectToBus(toQt(where), name_);
        if (!bus.isConnected()) {
            *problem = std::string("cannot connect to the ") + kindName + " bus at " + where +
                       " (" + bus.lastError().message().toStdString() + ")";
            drop();
            return std::nullopt;
        }
        return bus;
    }

private:
    std::string address() const {
        if (kind_ == Kind::System) {
            const std::string set = fromEnv("DBUS_SYSTEM_BUS_ADDRESS");
            return set.empty() ? kSystemBusSocket : set;
        }
        std::string set = fromEnv("DBUS_SESSION_BUS_ADDRESS");
        if (!set.empty()) return set;
        // Where systemd's user manager puts the session bus. No autolaunch: it would start a bus
        // of its own that no desktop listens on.
        const std::string runtime = fromEnv("XDG_RUNTIME_DIR");
        if (!runtime.empty() && QFileInfo::exists(toQt(runtime + "/bus")))
            return "unix:path=" + runtime + "/bus";
        return "";
    }

    void drop() {
        if (name_.isEmpty()) return;
        QDBusConnection::disconnectFromBus(name_);
        name_.clear();
    }

    const Kind kind_;
    QString name_;
};

bool refusedByPolicy(const QDBusError& error) {
    return error.type() == QDBusError::AccessDenied || error.type() == QDBusError::InvalidArgs ||
           error.name() ==
               QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
}

std::string describe(const QDBusError& error) {
    if (error.type() == QDBusError::ServiceUnknown ||
        error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return std::string("the login manager (") + kLoginService + ") is not on the system bus";
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
        error.type() == QDBusError::TimedOut)
        return "the login manager did not answer";
    return "the login manager refused it (" + error.name().toStdString() + ": " +
           error.message().toStdString() + ")";
}

class DBusSession final : public Session {
public:
    explicit DBusSession(Identity identity)
        : identity_(std::move(identity)),
          system_(Bus::Kind::System),
          session_(Bus::Kind::Session),
          answers_(std::make_unique<QObject>()) {}

    ~DBusSession() override {
        answers_.reset();  // no answer is handled after this; a lock still coming is dropped
        releaseAwake();
    }

    void holdAwake(const std::string& why) override {
        releaseAwake();
        wanted_ = true;
        why_ = why;
        ask(true, ++request_);
    }

    void releaseAwake() override {
        wanted_ = false;
        if (lock_ < 0) return;
        close(lock_);
        lock_ = -1;
    }

    void notify(const std::string& summary) override {
        std::string problem;
        std::optional<QDBusConnection> bus = session_.connection(&problem);
        if (!bus) return;  // no desktop to tell
        QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath,
                                                           kNotifications, "Notify");
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), toQt(identity_.desktopEntry));
        call << toQt(identity_.name) << uint(lastNotification_) << toQt(identity_.iconName)
             << toQt(summary) << QString() << QStringList() << hints << int(-1);
        auto* watcher =
            new QDBusPendingCallWatcher(bus->asyncCall(call, kNotifyTimeoutMs), answers_.get());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, answers_.get(),
                         [this](QDBusPendingCallWatcher* answer) {
                             answer->deleteLater();
                             const QDBusPendingReply<uint> reply = *answer;
                             if (reply.isValid()) lastNotification_ = reply.value();
                         });
    }

private:
    void ask(bool withLid, unsigned request) {
        const char* what = withLid ? kBlockedWithLid : kBlocked;
        std::string problem;
        std::optional<QDBusConnection> bus = system_.connection(&problem);
        if (!bus) return notHeld(problem);
        QDBusMessage call =
            QDBusMessage::createMethodCall(kLoginService, kLoginPath, kLoginManager, "Inhibit");
        call << QString::fromLatin1(what) << toQt(identity_.name) << toQt(why_)
             << QStringLiteral("block");
        auto* watcher =
            new QDBusPendingCallWatcher(bus->asyncCall(call, kInhibitTimeoutMs), answers_.get());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, answers_.get(),
                         [this, withLid, request](QDBusPendingCallWatcher* answer) {
                             answer->deleteLater();
                             answered(*answer, withLid, request);
                         });
    }

    void answered(const QDBusPendingCall& answer, bool withLid, unsigned request) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = answer;
        const bool wanted = wanted_ && request == request_;
        if (reply.isError()) {
            if (!wanted) return;
            if (withLid && refusedByPolicy(reply.error())) return ask(false, request);
            return notHeld(describe(reply.error()));
        }
        // Our own descriptor: the reply's copy is closed when the reply goes.
        const int lock = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (!wanted) {
            if (lock >= 0) close(lock);
            return;
        }
        if (lock < 0)
            return notHeld(std::string("the login manager's lock could not be kept (") +
                           std::strerror(errno) + ")");
        lock_ = lock;
        report(std::string("holding off ") + (withLid ? kBlockedWithLid : kBlocked) +
               " with a lock from the login manager");
    }

    void notHeld(const std::string& why) {
        report("no lock against sleep, shutdown and idle: " + why + "; the update goes on");
    }

    void report(const std::string& line) {
        if (onReport) onReport(line);
    }

    const Identity identity_;
    Bus system_;
    Bus session_;
    std::unique_ptr<QObject> answers_;  // parent of the calls under way
    std::string why_;
    bool wanted_ = false;
    unsigned request_ = 0;  // the answer to an earlier request finds a newer one here
    int lock_ = -1;
    uint lastNotification_ = 0;
};

}  // namespace

std::unique_ptr<Session> MakeDBusSession(Identity identity) {
    return std::make_unique<DBusSession>(std::move(identity));
}

}  // namespace desk
