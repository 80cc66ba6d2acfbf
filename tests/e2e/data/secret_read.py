#!/usr/bin/python3
# Prints the secret of the session's Secret Service item with the given service and
# account attributes, or nothing when there is none: how a test reads what the Keychain
# helper stored, through the same service.
import sys

import dbus

bus = dbus.SessionBus()
service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                         "org.freedesktop.Secret.Service")
unlocked, _ = service.SearchItems({"service": sys.argv[1], "account": sys.argv[2]})
if unlocked:
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
    secrets = service.GetSecrets(unlocked[:1], session)
    for _, (_, _, value, _) in secrets.items():
        sys.stdout.write(bytes(value).decode())
