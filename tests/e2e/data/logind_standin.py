#!/usr/bin/python3
# A stand-in for logind on a private bus that the test passes as the system bus: one
# manager that names session "c1" for every process, and that session with its properties.
# Session.Lock() emits the Lock signal as logind does when something asks it to lock the
# session; SetLockedHint and SetIdleHint change the hints and announce them. It prints
# "ready" once it owns its name.
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
SESSION = "org.freedesktop.login1.Session"
MANAGER = "org.freedesktop.login1.Manager"
PROPERTIES = "org.freedesktop.DBus.Properties"
SESSION_PATH = "/org/freedesktop/login1/session/c1"


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, starting):
        pass

    @dbus.service.method(MANAGER, in_signature="b", out_signature="")
    def Sleep(self, starting):
        self.PrepareForSleep(starting)


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)
        self.values = {
            "Id": dbus.String("c1"),
            "Active": dbus.Boolean(True),
            "State": dbus.String("active"),
            "LockedHint": dbus.Boolean(False),
            "IdleHint": dbus.Boolean(False),
            "IdleSinceHintMonotonic": dbus.UInt64(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != SESSION or name not in self.values:
            raise dbus.exceptions.DBusException("org.freedesktop.DBus.Error.UnknownProperty", name)
        return self.values[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values if interface == SESSION else {}

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    # The signals share their names with the methods that emit them, so they go out as
    # plain messages.
    def emit(self, member):
        self.connection.send_message(dbus.lowlevel.SignalMessage(SESSION_PATH, SESSION, member))

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Lock(self):
        self.emit("Lock")

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Unlock(self):
        self.emit("Unlock")

    @dbus.service.method(SESSION, in_signature="b", out_signature="")
    def SetLockedHint(self, locked):
        self.set("LockedHint", dbus.Boolean(locked))

    @dbus.service.method(SESSION, in_signature="b", out_signature="")
    def SetIdleHint(self, idle):
        self.values["IdleSinceHintMonotonic"] = dbus.UInt64(int(time.monotonic() * 1e6))
        self.set("IdleHint", dbus.Boolean(idle))

    def set(self, name, value):
        self.values[name] = value
        self.PropertiesChanged(SESSION, {name: value}, [])


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    keep = [Manager(bus, "/org/freedesktop/login1"), Session(bus), dbus.service.BusName(NAME, bus)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep


if __name__ == "__main__":
    main()
