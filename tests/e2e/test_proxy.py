"""Proxies from the environment: the CONNECT tunnel, which variables count,
NO_PROXY, and proxy credentials kept off standard error."""

import re
import socket
import unittest
import urllib.parse

import harness
from harness import (CONNECT_TARGET, HOST, MASK, SEND_PATH, TOKEN_PATH,
                     TavrinTestCase, token_address)

USER = "proxyuser"
PASSWORD = "Pr0xy-p@ss w0rd"
CREDENTIALS = "%s:%s" % (urllib.parse.quote(USER, safe=""),
                         urllib.parse.quote(PASSWORD, safe=""))


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


start_proxy = harness.start_proxy


def with_credentials(url, credentials=CREDENTIALS):
    return url.replace("http://", "http://%s@" % credentials, 1)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProxyCase(TavrinTestCase):
    @classmethod
    def setUpClass(cls):
        cls.guarded = start_proxy(auth="%s:%s" % (USER, PASSWORD))
        cls.open = start_proxy()
        cls.refusing = start_proxy(refuse=True)

    def setUp(self):
        super().setUp()
        for p in (self.guarded, self.open, self.refusing):
            p.clear()

    def assertNoCredentials(self, run):
        for text in (PASSWORD, urllib.parse.quote(PASSWORD, safe=""),
                     CREDENTIALS, "p@ss"):
            self.assertNotIn(text, run.stderr, run.describe())


class ThroughProxy(ProxyCase):
    def test_each_variable_tunnels_both_requests(self):
        for variable in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                         "http_proxy"):
            with self.subTest(variable):
                self.service.reset()
                self.guarded.clear()
                run = self.send(env={variable: with_credentials(
                    self.guarded.url)})
                self.assertDelivered(run)
                self.assertEqual(
                    [(e["line"], e["auth_ok"]) for e in self.guarded.entries()],
                    [("CONNECT %s HTTP/1.1" % CONNECT_TARGET, True)])
                self.assertEqual([r.path for r in self.service.requests()],
                                 [TOKEN_PATH, SEND_PATH])

    def test_https_proxy_is_preferred(self):
        run = self.send(env={"HTTPS_PROXY": self.open.url,
                             "HTTP_PROXY": self.refusing.url,
                             "http_proxy": self.refusing.url})
        self.assertDelivered(run)
        self.assertEqual(len(self.open.entries()), 1)
        self.assertEqual(self.refusing.entries(), [])


class NoProxy(ProxyCase):
    def test_listed_host_goes_direct(self):
        cases = [
            {"NO_PROXY": HOST},
            {"no_proxy": HOST},
            {"NO_PROXY": "example.invalid, %s" % HOST},
            {"NO_PROXY": "*"},
        ]
        for env in cases:
            with self.subTest(env=env):
                self.service.reset()
                run = self.send(env=dict(env, HTTPS_PROXY=self.refusing.url))
                self.assertDelivered(run)
                self.assertEqual(self.refusing.entries(), [])

    def test_other_hosts_listed_still_use_the_proxy(self):
        run = self.send(env={"HTTPS_PROXY": self.open.url,
                             "NO_PROXY": "example.invalid"})
        self.assertDelivered(run)
        self.assertEqual(len(self.open.entries()), 1)


class AsCgiProgram(ProxyCase):
    """Started by a web server (REQUEST_METHOD set), HTTP_PROXY holds the
    "Proxy:" header of whoever sent the request: it is not used. The other
    proxy variables are."""

    def test_http_proxy_is_not_used(self):
        cases = [
            ("HTTP_PROXY alone", {"HTTP_PROXY": "refusing"}, None),
            ("http_proxy", {"HTTP_PROXY": "refusing", "http_proxy": "open"},
             "open"),
            ("HTTPS_PROXY", {"HTTP_PROXY": "refusing", "HTTPS_PROXY": "open"},
             "open"),
            ("https_proxy", {"HTTP_PROXY": "refusing", "https_proxy": "open"},
             "open"),
        ]
        for label, variables, used in cases:
            with self.subTest(label):
                self.service.reset()
                self.open.clear()
                self.refusing.clear()
                env = {name: getattr(self, proxy).url
                       for name, proxy in variables.items()}
                run = self.send(env=dict(env, REQUEST_METHOD="GET"))
                self.assertDelivered(run)
                self.assertEqual(self.refusing.entries(), [])
                self.assertEqual(len(self.open.entries()), int(bool(used)))
                self.assertEqual([r.path for r in self.service.requests()],
                                 [TOKEN_PATH, SEND_PATH])


class ProxyFailure(ProxyCase):
    def test_failure_shows_no_credentials(self):
        cases = [
            ("wrong password", lambda: with_credentials(
                self.guarded.url, USER + ":wrong-p%40ss")),
            ("unescaped @ in the password", lambda: with_credentials(
                self.guarded.url, USER + ":wrong-p@ss")),
            ("no password", lambda: self.guarded.url),
            ("refused", lambda: with_credentials(self.refusing.url)),
            ("unreachable", lambda: with_credentials(
                "http://127.0.0.1:%d" % closed_port())),
        ]
        for label, proxy_url in cases:
            with self.subTest(label):
                self.service.reset()
                run = self.send(env={"HTTPS_PROXY": proxy_url()})
                self.assertReported(
                    run, re.escape("发送请求错误: " + token_address()) + MASK,
                    True, "wrong-p")
                self.assertNoCredentials(run)
                self.assertNothingReachedService(run.describe())

    def test_a_user_name_alone_is_masked_only_as_a_word(self):
        # As short and common as a word can be: masked where it stands on
        # its own, never inside other words.
        run = self.send(env={
            "HTTPS_PROXY": "http://to@127.0.0.1:%d" % closed_port()})
        self.assertReported(
            run, re.escape("发送请求错误: " + token_address()) + MASK, True)
        self.assertRegex(run.lines[1], r"^  cause: Failed \*{6} connect "
                         r"\*{6} 127\.0\.0\.1 port ", run.describe())
        self.assertNotRegex(run.stderr, r"\bto\b")
        self.assertNothingReachedService(run.describe())

    def test_password_never_shows_however_written(self):
        # Written unescaped, as people write them, these addresses are
        # refused; libcurl's message quotes the address, and cuts it at
        # 255 bytes, inside the long password.
        port = self.guarded.port
        cases = [
            ("?", "http://%s:pa?ss-SECRET@127.0.0.1:%d"),
            ("/", "http://%s:pa/ss-SECRET@127.0.0.1:%d"),
            ("#", "http://%s:pa#ss-SECRET@127.0.0.1:%d"),
            ("no scheme", "%s:pa?ss-SECRET@127.0.0.1:%d"),
            ("IPv6 host", "http://%s:pa#ss-SECRET@[::1]:%d"),
            ("cut inside", "http://%s:pa?ss-S" + "E" * 300 + "@127.0.0.1:%d"),
        ]
        for label, address in cases:
            with self.subTest(label):
                self.service.reset()
                run = self.send(env={"HTTPS_PROXY": address % (USER, port)})
                self.assertReported(
                    run, re.escape("发送请求错误: " + token_address()) + MASK,
                    True, "pa?ss", "pa/ss", "pa#ss", "ss-S")
                self.assertNothingReachedService(run.describe())


if __name__ == "__main__":
    unittest.main()
