"""The sign-in service's pages in a real browser (headless chromium) through Apache, in English
and in German as the browser's Accept-Language asks: the language of each page and its lang
attribute, the form's labels bound to its fields, the error announced, and axe-core's check of
every page (the form, the form with its error, the message page, the not-found page) with no
violation. The page's Content-Security-Policy stays in force meanwhile: axe is handed to the
browser through WebDriver, not put into the page."""

import unittest

import axe_core
from apache_harness import header_values
from signin_browser import needs_browser
from signin_service import CSP, LOGIN_PAGE, VIRTUAL_WEB_PATH, SigninSite, Visitor
from test_product_common import DEMO_USER
from web_driver import WebDriver

LANGUAGES = {
    "en": {"accept": "en-GB,en;q=0.9", "title": "Sign in", "user": "User name",
           "password": "Password", "wrong": "The user name or password is incorrect.",
           "signed_out": "You have signed out.", "not_found": "There is no such page."},
    "de": {"accept": "de-DE,de;q=0.9,en;q=0.5", "title": "Anmelden", "user": "Benutzername",
           "password": "Passwort", "wrong": "Der Benutzername oder das Passwort ist falsch.",
           "signed_out": "Sie haben sich abgemeldet.", "not_found": "Diese Seite gibt es nicht."},
}


@needs_browser
class SigninPagesAccessible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Fetched and checked first: a registry out of reach fails here, before any server.
        cls.axe = axe_core.source()
        cls.site = SigninSite("apache").start()
        cls.addClassCleanup(cls.site.cleanup)

    def test_english(self):
        self.pages("en")

    def test_german(self):
        self.pages("de")

    def pages(self, language):
        expect = LANGUAGES[language]
        browser = WebDriver(accept_language=expect["accept"])
        self.addCleanup(browser.close)
        base = self.site.origin()

        browser.get(base + LOGIN_PAGE)
        browser.wait_for("#password")
        self.check_page(browser, "the form", language, expect["title"])
        self.assertEqual(browser.script(
            "return [...document.querySelectorAll('label')].map(l => "
            "[l.htmlFor, l.textContent, document.getElementById(l.htmlFor).labels.length])"),
            [["username", expect["user"], 1], ["password", expect["password"], 1]])

        browser.type("#username", DEMO_USER)
        browser.type("#password", "not-the-password")
        browser.click("#signin")
        message = browser.wait_for("#message")
        self.assertEqual(browser.text(message), expect["wrong"])
        self.assertEqual(browser.script("return document.getElementById('message')"
                                        ".getAttribute('role')"), "alert")
        self.assertEqual(browser.script("return document.getElementById('username')"
                                        ".getAttribute('aria-describedby')"), "message")
        self.check_page(browser, "the form with its error", language, expect["title"])

        browser.get(base + VIRTUAL_WEB_PATH + "/message.asp?msg=signedout")
        self.assertEqual(browser.text(browser.wait_for("#message")), expect["signed_out"])
        self.check_page(browser, "the message page", language, expect["title"])

        # Below owaauth.dll everything is a login page: the service's own not-found page.
        browser.get(base + VIRTUAL_WEB_PATH + "/owaauth.dll/nothing-here")
        self.assertEqual(browser.text(browser.wait_for("#message")), expect["not_found"])
        self.check_page(browser, "the not-found page", language, None)

    def check_page(self, browser, name, language, title):
        with self.subTest(page=name, language=language):
            self.assertEqual(browser.script("return document.documentElement.lang"), language)
            if title is not None:
                self.assertEqual(browser.script("return document.title"), title)
            self.assertEqual(axe_core.violations(browser, self.axe), [])
            # axe ran beside the page's policy, not through it: no inline code was needed.
            self.assertEqual(browser.script(
                "return document.querySelectorAll('script, [style]').length"), 0)


class SigninPagesLanguage(unittest.TestCase):
    """The language of the answer as the front server passes Accept-Language on: the form, the
    answers to a post, and the headers that say so."""

    @classmethod
    def setUpClass(cls):
        cls.site = SigninSite("nginx").start()
        cls.addClassCleanup(cls.site.cleanup)

    def test_each_answer_speaks_the_requests_language(self):
        cases = [
            ("de", "de", b"Anmelden"),
            ("de-CH, en;q=0.5", "de", b"Anmelden"),
            ("en;q=0.9, de", "de", b"Anmelden"),
            ("fr, en;q=0.1", "en", b"Sign in"),
            ("de;q=0, *", "en", b"Sign in"),
            (None, "en", b"Sign in"),
        ]
        for accept, language, title in cases:
            with self.subTest(accept=accept):
                visitor = Visitor(self.site)
                headers = [] if accept is None else [["Accept-Language", accept]]
                status, response_headers, body = visitor.request(LOGIN_PAGE, headers=headers)
                self.assertEqual(status, 200)
                self.assertIn(f'<html lang="{language}">'.encode(), body)
                self.assertIn(b"<title>" + title + b"</title>", body)
                self.assertEqual(header_values(response_headers, "Content-Language"), [language])
                self.assertEqual(header_values(response_headers, "Vary"), ["Accept-Language"])
                self.assertEqual(header_values(response_headers, "Content-Security-Policy"), [CSP])
                status, _, body = visitor.sign_in(DEMO_USER, "wrong", headers=headers)
                self.assertEqual(status, 200)
                wrong = LANGUAGES[language]["wrong"].encode()
                self.assertIn(b'role="alert">' + wrong + b"</p>", body)


if __name__ == "__main__":
    unittest.main()
