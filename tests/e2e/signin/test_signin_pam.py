"""Headless Chromium signs in through Apache and through nginx to the sign-in service's PAM back
end, with a real PAM stack: the service runs under pam_wrapper (preloaded), which gives it this
test's service file with pam_matrix checking passwords and accounts from a file of
its own. The right password goes back to the page the visitor came from; a wrong password and an
account that may not use the service are refused.

One service, one Apache, one nginx and one browser for the class."""

import unittest

from signin_browser import ACCOUNT_REFUSED, WRONG_PASSWORD, expect_sign_ins, needs_browser
from signin_service import SigninSite, pam_matrix_service
from web_driver import WebDriver

PAGE = "/exchange/?folder=inbox"


@needs_browser
class PamSigninInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # pam_matrix's file: user, password, the one PAM service the user may use.
        cls.service = cls.enterClassContext(pam_matrix_service(
            {"alice": ("Alice-pam-1", "ostragate-e2e"), "carol": ("Carol-pam-1", "elsewhere")},
            signin={"SigninFailureDelay": "150"}))
        cls.sites = [cls.enterClassContext(SigninSite(kind, socket_path=cls.service.socket_path))
                     for kind in ("apache", "nginx")]
        cls.browser = WebDriver()
        cls.addClassCleanup(cls.browser.close)

    def test_sign_in_through_pam(self):
        # Signed in, back to the page it came from, its query included.
        expect_sign_ins(self, self.browser, self.sites, self.service, [
            ("alice", "Alice-pam-1", ("user", "alice", 200), "ok"),
            ("alice", "Carol-pam-1", ("message", WRONG_PASSWORD, 200), "bad-credentials"),
            # The right password, and the account stage refuses: pam_acct_mgmt was asked.
            ("carol", "Carol-pam-1", ("message", ACCOUNT_REFUSED, 200), "account-refused"),
        ], page=PAGE)
        self.assertIn("back end pam", self.service.log())


if __name__ == "__main__":
    unittest.main()
