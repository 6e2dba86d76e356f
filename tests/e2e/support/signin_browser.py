"""Sign-ins in headless Chromium (web_driver.py) through a front server to the sign-in service
(signin_service.py), for the browser tests of its back ends. Holds no tests itself."""

import collections
import os
import unittest

from signin_service import LOGIN_PAGE
from web_driver import CHROMEDRIVER, CHROMIUM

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


def expect_sign_ins(test, browser, sites, service, table, page="/exchange/"):
    """Each (user, password, (shown, text, status), result) of `table` signed in from `page`
    through each of `sites` in turn: the browser shows `shown`, a session cookie is set for "ok"
    only, and the browser is back on `page` (its query included) when signed in, on the form
    otherwise; the service wrote one audit line with `result` for each sign-in."""
    before = len(service.audit())
    results = []
    for site in sites:
        for user, password, shown, result in table:
            with test.subTest(server=site.kind, user=user, password=password):
                arrival = sign_in_from_page(browser, site, user, password, page)
                test.assertEqual((arrival.shown, arrival.text, arrival.status), shown)
                test.assertEqual(arrival.session, result == "ok")
                test.assertEqual(arrival.url,
                                 site.origin() + (page if result == "ok" else LOGIN_PAGE))
            results.append((user, result))
    test.assertEqual([(a["user"], a["result"]) for a in service.audit()[before:]], results)
