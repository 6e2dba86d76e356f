"""Restarting the sign-in service under a sign-in load through the front server (Apache, nginx)
loses no sign-in that was answered: clients sign in through the front server while the service
is stopped (SIGTERM) and started again, twice. Every answer a client gets is either a sign-in
(302 with a session cookie that the gate takes) or a plain 502/503 page of the front server or
the service while it is away, never a cut connection, never a wrong cookie; and each sign-in the
service wrote as done ("result=ok") reached its client."""

import threading
import time
import unittest

from signin_service import FORM_TOKEN, LOGIN_PAGE, USERS, SigninSite, Visitor, session_cookies
from test_product_common import user_shown

CLIENTS = 6
RESTARTS = 2


class RestartUnderLoad:
    kind = None

    def site(self):
        return SigninSite(self.kind, signin={"SigninFailureDelay": "100"})

    def test_no_answered_sign_in_is_lost(self):
        site = self.site().start()
        self.addCleanup(site.cleanup)
        users = sorted(USERS)[:CLIENTS]
        signed_in, away, wrong = [], [], []
        stop = threading.Event()

        def load(user):
            while not stop.is_set():
                visitor = Visitor(site)
                try:
                    status, headers, body = visitor.request(LOGIN_PAGE)
                    if status == 200:
                        token = FORM_TOKEN.search(body).group(1).decode()
                        status, headers, body = visitor.post(
                            {"username": user, "password": USERS[user], "csrf": token})
                    if status == 302 and len(session_cookies(headers)) == 1:
                        # The cookie must be one the gate takes, for this user.
                        shown, _, page = visitor.request("/exchange/")
                        if shown == 200 and user_shown(page) == user:
                            signed_in.append(user)
                        else:
                            wrong.append((user, "cookie not taken", shown, page[:200]))
                    elif status in (502, 503) and b"<" in body:
                        away.append(status)
                    else:
                        wrong.append((user, status, headers, body[:300]))
                except Exception as e:  # no answer at all
                    wrong.append((user, "no answer", repr(e)))

        threads = [threading.Thread(target=load, args=(u,)) for u in users]
        for t in threads:
            t.start()
        counts = []
        try:
            time.sleep(1.0)
            for _ in range(RESTARTS):
                counts.append(len(signed_in))
                self.assertEqual(site.service.stop(), 0, site.service.log()[-2000:])
                time.sleep(0.3)  # the front server finds no service meanwhile
                site.service.start()
                time.sleep(1.0)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        counts.append(len(signed_in))
        self.assertEqual(wrong, [])
        # Sign-ins before each restart and after the last one.
        self.assertGreater(counts[0], 0)
        for before, after in zip(counts, counts[1:]):
            self.assertGreater(after, before)
        done = [a for a in site.service.audit() if a["result"] == "ok"]
        self.assertEqual(len(done), len(signed_in))
        self.assertEqual(sorted(a["user"] for a in done), sorted(signed_in))
        # A post that came on a kept connection once the service was closing got its 503.
        results = [a["result"] for a in site.service.audit()]
        self.assertLessEqual(set(results), {"ok", "backend-error"})
        self.assertLessEqual(results.count("backend-error"), away.count(503))
        self.assertEqual(site.service.log().count("answering the sign-ins under way"), RESTARTS)
        print(f"\n{self.kind}: {len(signed_in)} sign-ins, {len(away)} answers while away "
              f"({sorted(set(away))}), over {RESTARTS} restarts")


class RestartBehindApache(RestartUnderLoad, unittest.TestCase):
    kind = "apache"


class RestartBehindNginx(RestartUnderLoad, unittest.TestCase):
    kind = "nginx"


class RestartBehindNginxKeptConnections(RestartUnderLoad, unittest.TestCase):
    """nginx keeping its connections to the service open between requests (an upstream with
    keepalive): a request may come on such a connection while the service stops."""
    kind = "nginx"

    def site(self):
        site = super().site()
        socket_path = site.service.socket_path
        site.server.http_config += f"""
upstream ostra_signin {{
    server unix:{socket_path};
    keepalive 8;
}}
"""
        site.server.server_config = site.site.mailbox_conf + """
location ~* ^/exchweb/bin/auth/ {
    proxy_pass http://ostra_signin;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header Host $http_host;
    proxy_set_header X-Signin-Client $remote_addr;
    proxy_set_header X-Signin-Scheme $scheme;
    proxy_set_header X-Forwarded-For "";
}
"""
        return site


if __name__ == "__main__":
    unittest.main()
