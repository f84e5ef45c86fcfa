#!/usr/bin/python3
"""Stand-ins for the host's resolver and login manager on a private bus.

Owns org.freedesktop.resolve1 and org.freedesktop.login1 on the bus given by
--address, writes each resolver call as a JSON line to --log, and emits
PrepareForSleep(b) when told to through org.velkortest.Control.EmitSleep.
--fail makes every resolver call answer an error. Prints "ready" once both
names are owned.
"""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RESOLVE = "org.freedesktop.resolve1"
LOGIN = "org.freedesktop.login1"


class Resolver(dbus.service.Object):
    def __init__(self, bus, log, fail):
        super().__init__(bus, "/org/freedesktop/resolve1")
        self.log, self.fail = log, fail

    def record(self, method, *args):
        with open(self.log, "a") as f:
            f.write(json.dumps({"method": method, "args": args}) + "\n")
        if self.fail:
            raise dbus.exceptions.DBusException("refused by the test", name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.method(RESOLVE + ".Manager", in_signature="", out_signature="")
    def FlushCaches(self):
        self.record("FlushCaches")

    @dbus.service.method(RESOLVE + ".Manager", in_signature="ia(iay)", out_signature="")
    def SetLinkDNS(self, ifindex, servers):
        self.record("SetLinkDNS", int(ifindex), [[int(f), list(bytes(a))] for f, a in servers])

    @dbus.service.method(RESOLVE + ".Manager", in_signature="ia(sb)", out_signature="")
    def SetLinkDomains(self, ifindex, domains):
        self.record("SetLinkDomains", int(ifindex), [[str(n), bool(r)] for n, r in domains])

    @dbus.service.method(RESOLVE + ".Manager", in_signature="i", out_signature="")
    def RevertLink(self, ifindex):
        self.record("RevertLink", int(ifindex))


class Login(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.signal(LOGIN + ".Manager", signature="b")
    def PrepareForSleep(self, sleeping):
        pass

    @dbus.service.method("org.velkortest.Control", in_signature="b", out_signature="")
    def EmitSleep(self, sleeping):
        self.PrepareForSleep(sleeping)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--fail", action="store_true")
    ap.add_argument("--no-resolver", action="store_true")
    a = ap.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(a.address)
    keep = []
    if not a.no_resolver:
        keep.append(dbus.service.BusName(RESOLVE, bus))
        keep.append(Resolver(bus, a.log, a.fail))
    keep.append(dbus.service.BusName(LOGIN, bus))
    keep.append(Login(bus))
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
