"""What the tests of the configuration program on a real X server share: the titles of its
windows, the settings of the config.xml it opens, and the X session it runs in."""

import os
import unittest

from x_session import XSession, missing_tools

SHEET = r"^Ostragate for OWA Configuration ver\. "
MESSAGE = r"^Ostragate for OWA Configuration$"

SETTINGS = {
    "SSL": "true", "PermitSelfSignedSSL": "false", "Server": "auth.corp.example",
    "Port": "8443", "Context": "corvane", "Secret": "s3cret",
    "SingleChannel": "true", "DualChannel": "false", "OnDemandDualChannel": "false",
    "Passwords": "true", "SelfReset": "false", "AllowStandardAuth": "false",
    "IdleTime": "900", "UsernameHeader": "X-User",
    "ExcludedAddresses": "", "ExcludedPaths": "/public", "IncludedPaths": "",
    "LogoutPath": "/exchange/logout", "VirtualWebPath": "/exchweb/bin/auth",
    "InternalOWAHost": "mail.internal.example", "DefaultPath": "/exchange",
    "HelpURL": "https://intranet.example/help",
}


def start_x_session():
    """A started X session; skips the test class where the program cannot run: it refuses
    users other than root, and the session needs the tools of scripts/setup.sh."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("the program runs only for root")
    missing = missing_tools()
    if missing:
        raise unittest.SkipTest("missing %s: run scripts/setup.sh" % ", ".join(missing))
    return XSession().start()
