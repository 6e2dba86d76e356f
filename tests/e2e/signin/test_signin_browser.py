"""A real browser (headless chromium through chromedriver) signs in through the sign-in service
behind Apache and behind nginx: the protected page, the service's form with its style sheet and
logo under the page's policy, a wrong password, the right one, and back to the protected page
with its user name."""

import unittest

from signin_browser import WRONG_PASSWORD, needs_browser
from signin_service import LOGIN_PAGE, SigninSite
from test_product_common import DEMO_PASSWORD, DEMO_USER
from web_driver import WebDriver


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
