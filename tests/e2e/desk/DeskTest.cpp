// What an update asks of the machine and the desktop, against real D-Bus daemons on private
// buses started here: one stands for the system bus, with a stand-in for the login manager, one
// for the desktop session's bus, with a stand-in for the notification service (desk_mock.py).
// The process's bus addresses point at them while a test runs, and the updater's own D-Bus
// session makes its requests there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Texts.h"
#include "app/Trace.h"
#include "tests/support/TraceLines.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::FastDevice;
using harness::Harness;
using harness::kWaitMs;
using harness::SmallImages;
using harness::TraceLines;

constexpr char kLockWith[] = "sleep:shutdown:idle:handle-lid-switch";
constexpr char kLockWithoutLid[] = "sleep:shutdown:idle";

bool canRun(const char* program) { return program[0] != '\0' && access(program, X_OK) == 0; }

bool waitFor(const std::function<bool()>& pred) {
    return ui::Application::Instance()->RunUntil(pred, kWaitMs);
}

// A child process that ends with the test, and with the test's process should that die first.
// Its standard input stays open: the mocks end when it closes. Started with a plain fork and
// exec, so that nothing instrumented runs in a child that shares the sanitizers' memory.
class Child {
public:
    Child(const QString& program, const QStringList& arguments) {
        std::vector<std::string> words{program.toStdString()};
        for (const QString& argument : arguments) words.push_back(argument.toStdString());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (output_ >= 0) close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The whole lines it has written so far.
    const std::vector<std::string>& lines() {
        char bytes[4096];
        ssize_t got = 0;
        while (output_ >= 0 && (got = read(output_, bytes, sizeof bytes)) > 0)
            pending_.append(bytes, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines_;
    }
    bool waitForLine() {
        return waitFor([&] { return !lines().empty(); });
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

// A dbus-daemon of our own on a socket in dir, with no services to start on demand.
class PrivateBus {
public:
    PrivateBus(const QString& dir, const QString& name) {
        const QString config = dir + "/" + name + ".conf";
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(
            QString(
                R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1/%2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                .arg(dir, name)
                .toUtf8());
        file.close();
        daemon_ = std::make_unique<Child>(
            DESK_DBUS_DAEMON,
            QStringList{"--config-file=" + config, "--nofork", "--print-address=1"});
        // It prints its address once it listens.
        if (daemon_->waitForLine()) address = daemon_->lines().front();
    }

    std::string address;

private:
    std::unique_ptr<Child> daemon_;
};

// One of desk_mock.py's stand-ins, and the events it reported.
class Mock {
public:
    explicit Mock(const QStringList& arguments)
        : child_(DESK_PYTHON, QStringList{DESK_MOCK} + arguments) {
        ready = waitFor([&] { return count("ready") == 1; });
    }

    std::vector<QJsonObject> events(const char* kind) {
        std::vector<QJsonObject> found;
        for (const std::string& line : child_.lines()) {
            const QJsonObject event =
                QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (event["event"].toString() == QLatin1String(kind)) found.push_back(event);
        }
        return found;
    }
    std::size_t count(const char* kind) { return events(kind).size(); }
    bool waitForCount(const char* kind, std::size_t n) {
        return waitFor([&] { return count(kind) >= n; });
    }

    bool ready = false;

private:
    Child child_;
};

std::string text(const QJsonObject& event, const char* field) {
    return event[field].toString().toStdString();
}

// The bus addresses of the process, set for a test and put back after it.
class BusAddresses {
public:
    BusAddresses(const std::string& system, const std::string& session) {
        set("DBUS_SYSTEM_BUS_ADDRESS", system);
        set("DBUS_SESSION_BUS_ADDRESS", session);
    }
    ~BusAddresses() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    BusAddresses(const BusAddresses&) = delete;
    BusAddresses& operator=(const BusAddresses&) = delete;

private:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Inhibitor {
    std::string what, who, why, mode;
};

// What the login manager on the bus at address lists, asked by a connection of the test's own.
class LockList {
public:
    explicit LockList(const std::string& address)
        : bus_(QDBusConnection::connectToBus(QString::fromStdString(address), kName)) {}
    ~LockList() { QDBusConnection::disconnectFromBus(kName); }
    LockList(const LockList&) = delete;
    LockList& operator=(const LockList&) = delete;

    std::vector<Inhibitor> list() {
        const QDBusMessage reply = bus_.call(
            QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "ListInhibitors"),
            QDBus::Block, kWaitMs);
        std::vector<Inhibitor> found;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
        const QDBusArgument rows = reply.arguments().front().value<QDBusArgument>();
        rows.beginArray();
        while (!rows.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            rows.beginStructure();
            rows >> what >> who >> why >> mode >> uid >> pid;
            rows.endStructure();
            found.push_back(
                {what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString()});
        }
        rows.endArray();
        return found;
    }

private:
    static constexpr char kName[] = "desk-test-locks";
    QDBusConnection bus_;
};

// The first sentence of a box, as the notification carries it.
std::string sentence(const std::string& box) {
    if (box == text::kProgramOk) return "Program OK !!";
    const std::size_t stop = box.find(". ");
    return stop == std::string::npos ? box : box.substr(0, stop + 1);
}

class Desk : public testing::Test {
protected:
    void SetUp() override {
        if (!canRun(DESK_DBUS_DAEMON) || !canRun(DESK_PYTHON))
            GTEST_SKIP() << "needs dbus-daemon and Debian's python3 with python3-dbus and "
                            "python3-gi";
        ASSERT_TRUE(dir.isValid());
        system = std::make_unique<PrivateBus>(dir.path(), "system");
        session = std::make_unique<PrivateBus>(dir.path(), "session");
        ASSERT_FALSE(system->address.empty());
        ASSERT_FALSE(session->address.empty());
        addresses = std::make_unique<BusAddresses>(system->address, session->address);
    }

    void TearDown() override {
        addresses.reset();
        session.reset();
        system.reset();
    }

    std::unique_ptr<Mock> startLogin(const QStringList& refused = {}) {
        QStringList arguments{"login1"};
        for (const QString& what : refused) arguments << "--refuse" << what;
        auto mock = std::make_unique<Mock>(arguments);
        EXPECT_TRUE(mock->ready);
        return mock;
    }
    std::unique_ptr<Mock> startNotifications() {
        auto mock = std::make_unique<Mock>(QStringList{"notifications"});
        EXPECT_TRUE(mock->ready);
        return mock;
    }

    // A harness with the updater's own D-Bus session, a run-mode device with the faults given
    // attached, Start Program offered.
    std::unique_ptr<Harness> updater(std::vector<emu::Fault> faults = {}) {
        auto h = std::make_unique<Harness>(MakeUpdaterDesktop());
        h->UseImages(images);
        emu::Config config = FastDevice();
        config.faults = std::move(faults);
        h->Attach(config);
        h->Start();
        EXPECT_TRUE(h->WaitForStartEnabled());
        return h;
    }

    // After a successful update Start Program comes back with the next device plugged in.
    void replug(Harness& h) {
        h.devices.back()->Stop();
        ASSERT_TRUE(h.WaitFor([&] { return h.isp().hidDevice == nullptr; }));
        h.Attach(FastDevice());
        ASSERT_TRUE(h.WaitForStartEnabled());
    }

    QTemporaryDir dir;
    std::unique_ptr<PrivateBus> system;
    std::unique_ptr<PrivateBus> session;
    std::unique_ptr<BusAddresses> addresses;
    SmallImages images{300, 40};
};

emu::Fault faultAt(emu::FaultKind kind, emu::StagePoint at) {
    emu::Fault fault;
    fault.kind = kind;
    fault.at = at;
    fault.returnAs = emu::ReturnAs::Never;
    return fault;
}

struct EndCase {
    const char* name;
    std::vector<emu::Fault> faults;
    QStringList refused;  // what the login manager's policy keeps from the user
    const char* lock;     // what the lock holds off
    const char* box;      // nullptr: the window is closed while the MCU is programmed
};

// The lock is asked for at Start Program with what the updater holds off, who it is and why,
// in block mode; the login manager lists it through every phase of the update; it is released
// at the update's end, however it ends, once; and the box that ends it goes to the desktop
// when the window is not active.
TEST_F(Desk, LockHeldThroughTheUpdateAndReleasedAtItsEnd) {
    const EndCase cases[] = {
        {"success", {}, {}, kLockWith, text::kProgramOk},
        {"success, the lid switch kept from the user",
         {},
         {"handle-lid-switch"},
         kLockWithoutLid,
         text::kProgramOk},
        {"failure box",
         {faultAt(emu::FaultKind::WrongSum, {emu::Stage::IspCommand, 0x85})},
         {},
         kLockWith,
         "Program Start Error !!"},
        {"unplugged",
         {faultAt(emu::FaultKind::Unplug,
                  {emu::Stage::DataFrame, emu::kAny, emu::kMiddleDataFrame})},
         {},
         kLockWith,
         text::kUnpluggedDuringMcu},
        {"window closed", {}, {}, kLockWith, nullptr},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Mock> login = startLogin(c.refused);
        std::unique_ptr<Mock> notifications = startNotifications();
        LockList locks(system->address);
        std::unique_ptr<Harness> h = updater(c.faults);
        // Closed mid-update, the window holds a link that no longer answers; no time-out may end
        // the update, and release the lock, before the test has seen the close do it.
        if (!c.box) harness::SetReplyLimits(h->isp().setup().timing, 4 * kWaitMs);
        TraceLines trace;
        ASSERT_TRUE(locks.list().empty());

        // Every step the update shows, what the login manager lists at that moment.
        struct Seen {
            UpdatePhase phase;
            std::vector<Inhibitor> locks;
        };
        std::vector<Seen> seen;
        h->isp().observers().onStepText =
            [&, record = h->isp().observers().onStepText](const std::string& step) {
                record(step);
                if (h->isp().updateWatch().phase() != UpdatePhase::Idle)
                    seen.push_back({h->isp().updateWatch().phase(), locks.list()});
            };

        h->isp().btnStartProgram.Click();
        ASSERT_TRUE(login->waitForCount("inhibit", 1));
        const QJsonObject asked = login->events("inhibit").front();
        EXPECT_EQ(text(asked, "what"), c.lock);
        EXPECT_EQ(text(asked, "who"), "DSP Updater");
        EXPECT_NE(text(asked, "why").find("firmware is being written"), std::string::npos);
        EXPECT_NE(text(asked, "why").find("may leave the device in its update mode"),
                  std::string::npos);
        EXPECT_EQ(text(asked, "mode"), "block");
        EXPECT_EQ(login->count("refused"), c.refused.size());

        if (c.box) {
            ASSERT_TRUE(h->WaitForBox(c.box));
            EXPECT_EQ(h->boxes.size(), 1u);
        } else {
            ASSERT_TRUE(waitFor(
                [&] { return h->isp().updateWatch().phase() == UpdatePhase::ProgrammingMcu; }));
            ASSERT_EQ(locks.list().size(), 1u);
            h->isp().Close();
        }
        ASSERT_TRUE(login->waitForCount("released", 1));
        if (!c.box) {
            EXPECT_TRUE(h->boxes.empty());
        }
        EXPECT_TRUE(locks.list().empty());
        EXPECT_EQ(login->count("inhibit"), 1u);
        EXPECT_EQ(login->count("released"), 1u);
        EXPECT_EQ(trace.containing("holding off " + std::string(c.lock)).size(), 1u);

        // Held from the moment it was granted to the end of the update, in every phase.
        bool granted = false;
        std::vector<UpdatePhase> heldIn;
        for (const Seen& s : seen) {
            granted = granted || !s.locks.empty();
            if (!granted) continue;
            ASSERT_EQ(s.locks.size(), 1u);
            EXPECT_EQ(s.locks.front().who, "DSP Updater");
            if (heldIn.empty() || heldIn.back() != s.phase) heldIn.push_back(s.phase);
        }
        EXPECT_TRUE(granted);
        EXPECT_NE(std::find(heldIn.begin(), heldIn.end(), UpdatePhase::ProgrammingMcu),
                  heldIn.end());
        if (c.box == text::kProgramOk) {
            for (UpdatePhase phase : {UpdatePhase::AwaitingRunMode, UpdatePhase::ProgrammingDsp})
                EXPECT_NE(std::find(heldIn.begin(), heldIn.end(), phase), heldIn.end())
                    << "phase " << int(phase);
        }

        if (!c.box) {
            EXPECT_EQ(notifications->count("notify"), 0u);
            continue;
        }
        // The window is hidden, so not active: the end goes to the desktop.
        ASSERT_TRUE(notifications->waitForCount("notify", 1));
        const QJsonObject shown = notifications->events("notify").front();
        EXPECT_EQ(text(shown, "summary"), sentence(c.box));
        EXPECT_EQ(text(shown, "app_name"), "DSP Updater");
        EXPECT_EQ(text(shown, "app_icon"), "dsp-updater");
        EXPECT_EQ(shown["hints"].toObject()["desktop-entry"].toString().toStdString(),
                  "invalid.dsp_updater.dsp_updater");
        EXPECT_EQ(shown["replaces_id"].toInt(), 0);
        EXPECT_EQ(notifications->count("notify"), 1u);
    }
}

// A second update takes a lock of its own and gives it back, and its notification replaces the
// first one rather than stacking under it.
TEST_F(Desk, SecondUpdateTakesItsOwnLockAndReplacesTheNotification) {
    std::unique_ptr<Mock> login = startLogin();
    std::unique_ptr<Mock> notifications = startNotifications();
    std::unique_ptr<Harness> h = updater();
    ASSERT_TRUE(h->RunUpdate());
    ASSERT_TRUE(login->waitForCount("released", 1));
    ASSERT_TRUE(notifications->waitForCount("notify", 1));
    replug(*h);
    ASSERT_TRUE(h->RunUpdate());
    ASSERT_TRUE(login->waitForCount("released", 2));
    ASSERT_TRUE(notifications->waitForCount("notify", 2));
    EXPECT_EQ(login->count("inhibit"), 2u);
    const std::vector<QJsonObject> shown = notifications->events("notify");
    EXPECT_EQ(shown[1]["replaces_id"].toInt(), shown[0]["id"].toInt());
    EXPECT_NE(shown[0]["id"].toInt(), 0);
}

// At the window, the box is there: no notification. The same end with the window hidden sends
// one, and it is the first the service got (the updater's messages reach it in order).
TEST_F(Desk, NoNotificationWhileTheWindowIsActive) {
    std::unique_ptr<Mock> login = startLogin();
    std::unique_ptr<Mock> notifications = startNotifications();
    std::unique_ptr<Harness> h = updater();
    h->isp().Show();
    ASSERT_TRUE(waitFor([&] { return h->isp().Active(); }));
    ASSERT_TRUE(h->RunUpdate());
    ASSERT_TRUE(login->waitForCount("released", 1));

    h->isp().Hide();
    ASSERT_TRUE(waitFor([&] { return !h->isp().Active(); }));
    replug(*h);
    ASSERT_TRUE(h->RunUpdate());
    ASSERT_TRUE(login->waitForCount("released", 2));
    ASSERT_TRUE(notifications->waitForCount("notify", 1));
    const std::vector<QJsonObject> shown = notifications->events("notify");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front()["replaces_id"].toInt(), 0);
    EXPECT_EQ(text(shown.front(), "summary"), "Program OK !!");
}

struct WithoutCase {
    const char* name;
    bool buses;             // false: nothing listens at the bus addresses
    QStringList loginArgs;  // empty: no login manager on the bus
    const char* why;        // what the trace says
};

// Without a login manager, without any bus, or refused: the update goes on and completes with
// no other box, and the trace says once why nothing is held. Without a notification service
// nothing is shown and nothing goes wrong.
TEST_F(Desk, UpdateGoesOnWithoutTheServices) {
    const WithoutCase cases[] = {
        {"no login manager on the bus", true, {}, "is not on the system bus"},
        {"no buses", false, {}, "cannot connect to the system bus"},
        {"refused", true, {"login1", "--refuse", "sleep"}, "refused it"},
    };
    for (const WithoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BusAddresses> nowhere;
        if (!c.buses) {
            const std::string missing = "unix:path=" + dir.path().toStdString() + "/none";
            nowhere = std::make_unique<BusAddresses>(missing, missing);
        }
        std::unique_ptr<Mock> login;
        if (!c.loginArgs.empty()) {
            login = std::make_unique<Mock>(c.loginArgs);
            ASSERT_TRUE(login->ready);
        }
        TraceLines trace;
        std::unique_ptr<Harness> h = updater();
        ASSERT_TRUE(h->RunUpdate());
        EXPECT_EQ(h->boxes.size(), 1u);
        ASSERT_TRUE(waitFor([&] { return !trace.containing("no lock against sleep").empty(); }));
        const std::vector<std::string> said = trace.containing("lock");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said.front().find(c.why), std::string::npos) << said.front();
        EXPECT_NE(said.front().find("the update goes on"), std::string::npos) << said.front();
        if (login) {
            EXPECT_EQ(login->count("inhibit"), 0u);
        }
    }
}

}  // namespace
