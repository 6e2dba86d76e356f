"""A real browser (headless chromium through chromedriver) signs in through the sign-in service
behind Apache and behind nginx: the protected page, the service's form with its style sheet and
logo under the page's policy, a wrong password, the right one, and back to the protected page
with its user name."""

import collections
import os
import unittest

from signin_service import LOGIN_PAGE, SigninSite
from test_product_common import DEMO_PASSWORD, DEMO_USER
from web_driver import CHROMEDRIVER, CHROMIUM, WebDriver

needs_browser = unittest.skipUnless(os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER),
                                    "chromium and chromedriver needed")

# The service's messages, as the browser shows them.
WRONG_PASSWORD = "The user name or password is incorrect."
ACCOUNT_REFUSED = "This account cannot sign in. Ask your administrator."
UNAVAILABLE = "Signing in is not possible at the moment. Try again later."

# What a sign-in in the browser came to: `shown` is "user" when the browser is back on the gated
# page (`text`: the user name it shows), "message" when the service answered with a message;
# `status` is the HTTP status of the page shown, `session` whether a session cookie was set.
Arrival = collections.namedtuple("Arrival", "shown text status url session")


def sign_in_from_page(browser, site, user, password, page="/exchange/"):
    """A visitor with no cookie opens `page` of `site`, is sent to the service's form, types
    `user` and `password` and signs in. The host's cookies are deleted afterwards, so the next
    sign-in starts from nothing again (cookies are shared by every port of the host)."""
    base = site.origin()
    browser.get(base + page)
    browser.wait_for("#password")
    if browser.url() != base + LOGIN_PAGE:
        raise AssertionError(f"{page} did not send the browser to the form: {browser.url()}")
    browser.type("#username", user)
    browser.type("#password", password)
    browser.click("#signin")
    found = browser.wait_for("#user, #message")
    arrival = Arrival(browser.script("return document.querySelector('#user, #message').id"),
                      browser.text(found),
                      browser.script("return performance.getEntriesByType('navigation')[0]"
                                     ".responseStatus"),
                      browser.url(), "CORVANE" in browser.cookies())
    browser.delete_cookies()
    return arrival


@needs_browser
class SigninInBrowser(unittest.TestCase):
    def test_apache(self):
        self.flow("apache")

    def test_nginx(self):
        self.flow("nginx")

    def flow(self, kind):
        with SigninSite(kind) as site:
            browser = WebDriver()
            try:
                self.steps(site, browser)
            finally:
                browser.close()

    def steps(self, site, browser):
        base = site.origin()
        browser.get(base + "/exchange/")
        browser.wait_for("#password")
        self.assertEqual(browser.url(), base + LOGIN_PAGE)
        # The style sheet and the logo load under the page's Content-Security-Policy.
        self.assertEqual(
            browser.script("return document.querySelector('img.logo').naturalWidth"), 64)
        self.assertEqual(browser.script("return getComputedStyle(document.body).marginTop"),
                         "0px")
        self.assertEqual(browser.script("return document.documentElement.lang"), "en")

        browser.type("#username", DEMO_USER)
        browser.type("#password", "not-the-password")
        browser.click("#signin")
        message = browser.wait_for("#message")
        self.assertEqual(browser.text(message), WRONG_PASSWORD)
        self.assertEqual(browser.script("return document.getElementById('message').role "
                                        "|| document.getElementById('message')"
                                        ".getAttribute('role')"), "alert")
        self.assertNotIn("CORVANE", browser.cookies())

        browser.type("#username", DEMO_USER)
        browser.type("#password", DEMO_PASSWORD)
        browser.click("#signin")
        user = browser.wait_for("#user")
        self.assertEqual(browser.url(), base + "/exchange/")
        self.assertEqual(browser.text(user), DEMO_USER)
        self.assertIn("CORVANE", browser.cookies())
        results = [a["result"] for a in site.service.audit()]
        self.assertEqual(results, ["bad-credentials", "ok"])


if __name__ == "__main__":
    unittest.main()
