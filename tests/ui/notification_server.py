#!/usr/bin/python3
"""A small notification server for tests (Debian's python3 with python3-dbus and python3-gi): it owns
org.freedesktop.Notifications on the session bus that DBUS_SESSION_BUS_ADDRESS names, records every Notify
call and presses a notification's button on request.

  notification_server.py

Test interface io.github.zephyrdrop.TestServer on the same object:
  Calls() -> s            every Notify call so far, as a JSON list of objects
  Press(u id, s key)      emits ActionInvoked(id, key), as a server does when a button is pressed
Prints "ready" on standard output once the name is owned."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "io.github.zephyrdrop.TestServer"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.calls = []
        self.press_at_once = None  # a key pressed before the Notify answer leaves, as a fast server may do

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.calls.append({
            "app_name": str(app_name), "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
            "actions": [str(a) for a in actions], "hints": {str(k): str(v) for k, v in hints.items()},
            "expire_timeout": int(expire_timeout),
        })
        if self.press_at_once is not None:
            # The signal goes out before the method's answer, so the client sees the press first.
            self.ActionInvoked(dbus.UInt32(len(self.calls)), self.press_at_once)
            self.press_at_once = None
        return dbus.UInt32(len(self.calls))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-server", "zephyrdrop", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.method(TEST, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(TEST, in_signature="us", out_signature="")
    def Press(self, notification_id, key):
        self.ActionInvoked(notification_id, key)

    @dbus.service.method(TEST, in_signature="s", out_signature="")
    def PressAtOnce(self, key):
        self.press_at_once = key


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Server(bus)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # The test ends the server by closing its standard input.
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda *args: loop.quit())
    loop.run()
    del name, server


if __name__ == "__main__":
    main()
