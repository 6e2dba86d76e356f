"""A real browser (Debian's chromium, headless, driven by chromedriver over the WebDriver HTTP
protocol) goes through the whole flow: protected page, login page, a wrong password, the right
one, back to the protected page with its user name, sign out, and back to the login page."""

import os
import unittest

from test_product_common import DEMO_PASSWORD, DEMO_USER, LOGIN_PAGE, ProductSite
from web_driver import CHROMEDRIVER, CHROMIUM, WebDriver


@unittest.skipUnless(os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER), "chromium and chromedriver needed")
class BrowserFlowTest(unittest.TestCase):
    def test_whole_flow(self):
        with ProductSite() as site:
            browser = WebDriver()
            try:
                self.flow(site, browser)
            finally:
                browser.close()

    def flow(self, site, browser):
        base = f"http://127.0.0.1:{site.port}"

        # The protected page sends the browser to the login page.
        browser.get(base + "/exchange/")
        browser.wait_for("#password")
        self.assertEqual(browser.url(), base + LOGIN_PAGE)
        self.assertEqual(browser.cookies().get("CORVANE_URL"), "%2Fexchange%2F")
        self.assertEqual(browser.script("return document.querySelector('img.logo').naturalWidth"), 64)
        self.assertEqual(browser.script("return getComputedStyle(document.body).marginTop"), "0px")

        # A wrong password: the form again, with the message, and no session.
        browser.type("#username", DEMO_USER)
        browser.type("#password", "not-the-password")
        browser.click("#signin")
        message = browser.wait_for("#message")
        self.assertEqual(browser.text(message), "The user name or password is incorrect.")
        self.assertNotIn("CORVANE", browser.cookies())

        # The right one: back to where the browser wanted to go, with its user name.
        browser.type("#username", DEMO_USER)
        browser.type("#password", DEMO_PASSWORD)
        browser.click("#signin")
        user = browser.wait_for("#user")
        self.assertEqual(browser.url(), base + "/exchange/")
        self.assertEqual(browser.text(user), DEMO_USER)
        self.assertIn("CORVANE", browser.cookies())

        # Signing out clears the session ...
        browser.click("#logout")
        browser.wait_for("#signedout")
        self.assertEqual(browser.url(), base + "/exchange/logout.html")
        self.assertNotIn("CORVANE", browser.cookies())

        # ... so the protected page sends the browser to the login page again.
        browser.click("#again")
        browser.wait_for("#password")
        self.assertEqual(browser.url(), base + LOGIN_PAGE)


if __name__ == "__main__":
    unittest.main()
