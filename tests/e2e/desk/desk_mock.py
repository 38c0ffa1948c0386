#!/usr/bin/python3
"""Stand-ins for the system's login manager and the desktop's notification service on a
private bus, for the tests.

    desk_mock.py login1 [--refuse WHAT]...   org.freedesktop.login1 on $DBUS_SYSTEM_BUS_ADDRESS
    desk_mock.py notifications               org.freedesktop.Notifications on
                                             $DBUS_SESSION_BUS_ADDRESS

Each event is one JSON line on standard output: "ready" once the name is owned; "inhibit" for
each lock handed out and "released" when its last descriptor is closed; "notify" for each
notification. A request for a lock that names a refused WHAT gets AccessDenied, as logind's
policy answers. Ends when standard input closes.
"""

import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

LOGIN1 = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
NOTIFICATIONS = "org.freedesktop.Notifications"


def say(event, **fields):
    print(json.dumps(dict(event=event, **fields)), flush=True)


class Login1(dbus.service.Object):
    def __init__(self, bus, refused):
        super().__init__(bus, "/org/freedesktop/login1")
        self.refused = set(refused)
        self.inhibitors = {}  # read end of each lock's pipe -> its ListInhibitors row

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h",
                         sender_keyword="sender")
    def Inhibit(self, what, who, why, mode, sender=None):
        refused = self.refused.intersection(what.split(":"))
        if refused:
            say("refused", what=str(what))
            raise dbus.exceptions.DBusException(
                "Access denied to " + ":".join(sorted(refused)),
                name="org.freedesktop.DBus.Error.AccessDenied")
        # As logind does: the caller holds the write end of a pipe, the lock lasts until every
        # copy of it is closed.
        read_end, write_end = os.pipe()
        row = (what, who, why, mode, dbus.UInt32(os.getuid()), dbus.UInt32(0))
        self.inhibitors[read_end] = row
        say("inhibit", what=str(what), who=str(who), why=str(why), mode=str(mode))

        def dropped(fd, _condition):
            os.close(fd)
            del self.inhibitors[fd]
            say("released", what=str(what))
            return GLib.SOURCE_REMOVE

        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IO_HUP | GLib.IO_ERR,
                              dropped)
        handed = dbus.types.UnixFd(write_end)  # a copy of its own
        os.close(write_end)
        return handed

    @dbus.service.method(MANAGER, in_signature="", out_signature="a(ssssuu)")
    def ListInhibitors(self):
        return dbus.Array(self.inhibitors.values(), signature="(ssssuu)")


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        shown = int(replaces_id)
        if shown == 0:
            shown = self.next_id
            self.next_id += 1
        say("notify", app_name=str(app_name), replaces_id=int(replaces_id),
            app_icon=str(app_icon), summary=str(summary), body=str(body),
            hints={str(k): str(v) for k, v in hints.items()}, timeout=int(timeout), id=shown)
        return dbus.UInt32(shown)

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("desk-mock", "tests", "1.0", "1.2")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service", choices=["login1", "notifications"])
    parser.add_argument("--refuse", action="append", default=[])
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    if options.service == "login1":
        bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        name = dbus.service.BusName(LOGIN1, bus)
        served = Login1(bus, options.refuse)
    else:
        bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        name = dbus.service.BusName(NOTIFICATIONS, bus)
        served = Notifications(bus)

    def stdin_closed(_fd, _condition):
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_ERR,
                          stdin_closed)
    say("ready", name=str(name.get_name()))
    loop.run()
    del served


if __name__ == "__main__":
    main()
