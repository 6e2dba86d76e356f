"""Headless Chromium signs in through Apache and through nginx to the sign-in service's directory
back end, against a slapd that the test starts (slapd_server.py): by a DN template and by search
then bind, a group required and the user not in it, a nested member with nesting off and with
nesting resolved by the service, failover to the second URI, both down and the directory back.

One slapd, one Apache, one nginx and one browser for the class; the directory settings are read
when the service starts, so each way of finding users has its own service, one after the other on
the one socket that both front servers send the login pages to."""

import os
import tempfile
import unittest

from apache_harness import free_port, remove_folder
from signin_browser import ACCOUNT_REFUSED, UNAVAILABLE, expect_sign_ins, needs_browser
from signin_service import SigninSite, StandaloneService
from slapd_server import GROUPS, PASSWORDS, PEOPLE, READER, SlapdServer
from web_driver import WebDriver

STAFF = "cn=staff," + GROUPS
OUTER = "cn=outer," + GROUPS  # holds "inner", which holds carol
# What the browser shows after a sign-in (the gated page with the name handed on, or the
# service's message), the page's status, and the audit line's result.
REFUSED = (("message", ACCOUNT_REFUSED, 200), "account-refused")
DOWN = (("message", UNAVAILABLE, 503), "backend-error")


def signed_in(name):
    return (("user", name, 200), "ok")


@needs_browser
class DirectorySigninInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = cls.enterClassContext(SlapdServer())
        folder = tempfile.mkdtemp(prefix="ostra-signin-ldap-")
        cls.addClassCleanup(remove_folder, folder)
        os.chmod(folder, 0o755)
        cls.socket_path = os.path.join(folder, "signin.sock")
        cls.sites = [cls.enterClassContext(SigninSite(kind, socket_path=cls.socket_path))
                     for kind in ("apache", "nginx")]
        cls.browser = WebDriver()
        cls.addClassCleanup(cls.browser.close)

    def service(self, keys):
        """The service with the directory back end and `keys`, on the front servers' socket
        until the test ends."""
        signin = {"SigninBackend": "ldap", "SigninLdapCaFile": self.directory.ca_file,
                  "SigninLdapGroups": STAFF + ";" + OUTER, "SigninFailureDelay": "150", **keys}
        return self.enterContext(StandaloneService(signin=signin, socket_path=self.socket_path))

    def expect(self, service, table):
        """Each (user, outcome) of `table` through both front servers, with the user's password."""
        expect_sign_ins(self, self.browser, self.sites, service,
                        [(user, PASSWORDS[user], *outcome) for user, outcome in table])

    def test_dn_template(self):
        # Nothing listens at the first URI: the service goes on to the second. Direct members of
        # the groups only (memberOf on the user's entry).
        down = f"ldap://localhost:{free_port()}"
        mark = self.directory.log_mark()
        service = self.service({
            "SigninLdapUri": down + " " + self.directory.uri,
            "SigninLdapUserDnTemplate": "uid={user}," + PEOPLE,
            "SigninLdapGroupAttribute": "memberOf", "SigninLdapNesting": "none"})
        self.expect(service, [
            ("alice", signed_in("Alice")),  # the directory's own spelling
            ("bob", REFUSED),               # in neither group
            ("carol", REFUSED),             # in "outer" only through "inner"
        ])
        log = self.directory.log_since(mark)
        # Bound straight with the DN the template made, over StartTLS; no service account.
        self.assertIn('BIND dn="uid=alice,ou=people,dc=example,dc=org" method=128', log)
        self.assertIn("EXT oid=1.3.6.1.4.1.1466.20037", log)
        self.assertNotIn('BIND dn="' + READER[0], log)

        # Both URIs down: a 503 page, not a wrong password. The directory started again, the
        # kept connections that broke are replaced at the next sign-in.
        self.directory.stop_server()
        try:
            self.expect(service, [("alice", DOWN)])
        finally:
            self.directory.start_server()
        self.expect(service, [("alice", signed_in("Alice"))])
        self.assertIn("back end ldap could not answer", service.log())

    def test_search_then_bind(self):
        mark = self.directory.log_mark()
        service = self.service({
            "SigninLdapUri": self.directory.tls_uri,
            "SigninLdapSearchBase": "dc=example,dc=org",
            "SigninLdapBindDn": READER[0],
            "SigninLdapBindPasswordFile": self.directory.password_file(READER[1]),
            "SigninLdapGroupAttribute": "member", "SigninLdapNesting": "service",
            "SigninLdapGroupBase": GROUPS})
        self.expect(service, [
            ("alice", signed_in("Alice")),
            ("carol", signed_in("carol")),  # "outer" holds "inner", which holds carol
            ("bob", REFUSED),
        ])
        log = self.directory.log_since(mark)
        # Found by the service account's search, with the default filter.
        self.assertIn('BIND dn="' + READER[0] + '" method=128', log)
        self.assertIn('filter="(&(objectClass=person)(uid=carol))"', log)
        self.assertIn('BIND dn="uid=carol,ou=people,dc=example,dc=org" method=128', log)


if __name__ == "__main__":
    unittest.main()
