"""The TLS a user's servers will meet: TLS 1.3 and 1.2, ECDHE with AES-GCM
and with ChaCha20-Poly1305, RSA, RSA-PSS and ECDSA certificate chains, the
service behind a proxy reached over TLS; and servers that offer only what
the program does not speak (TLS 1.0 and 1.1 only, or key exchange by DHE
only), which fail with OpenSSL's cause in words.

The portable file's OpenSSL (tools/portable/openssl.sh) has neither TLS 1.0
and 1.1 nor finite-field Diffie-Hellman; the program built with Debian's
libssl refuses TLS 1.0 and 1.1 at Debian's security level and speaks DHE.
Each case starts the stand-in anew, speaking that TLS only, under a CA of
its own; the stand-in's log says what each connection negotiated."""

import os
import re
import unittest

import harness
from harness import MASK, SEND_PATH, TOKEN_PATH, TavrinTestCase, token_address

PORTABLE = os.environ.get("E2E_PORTABLE") == "1"
TOKEN_FAILURE = re.escape("发送请求错误: " + token_address()) + MASK
# A reason in words, not "reason(1040)".
WORDS = r"[a-z][a-z0-9 /-]*[a-z]"


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


def tls12(key, cipher):
    return ["--key", key, "--tls-max", "1.2", "--ciphers", cipher]


class ServersSpoken(TavrinTestCase):
    def serve(self, *options):
        self.service = harness.restart_service(*options)

    def check_delivered(self, run, version, cipher=None):
        """Delivered, both requests on one connection that negotiated
        VERSION (and CIPHER)."""
        self.assertDelivered(run)
        self.assertEqual([r.path for r in self.service.requests()],
                         [TOKEN_PATH, SEND_PATH])
        [(negotiated, suite)] = self.service.log()["tls"]
        self.assertEqual(negotiated, version, run.describe())
        if cipher:
            self.assertEqual(suite, cipher, run.describe())

    def check_refused(self, run, cause=WORDS):
        """Failed in the handshake with OpenSSL's cause in words (CAUSE, a
        pattern for the reason) on the cause line; nothing sent."""
        self.assertReported(run, TOKEN_FAILURE, True)
        self.assertRegex(
            run.lines[1],
            r"^  cause: .*error:[0-9A-F]{8}:SSL routines::(?:%s)$" % cause,
            run.describe())
        log = self.service.log()
        self.assertEqual(log["requests"], [])
        self.assertGreaterEqual(log["failed_handshakes"], 1)

    def test_servers_of_today(self):
        cases = [
            ("TLS 1.3, ECDSA: a P-384 CA over a P-256 key",
             ["--key", "ecdsa-p384", "--tls-min", "1.3"], "TLSv1.3", None),
            ("TLS 1.3, RSA", ["--key", "rsa", "--tls-min", "1.3"],
             "TLSv1.3", None),
            ("TLS 1.3, RSA-PSS", ["--key", "rsa-pss", "--tls-min", "1.3"],
             "TLSv1.3", None),
            ("TLS 1.2, ECDHE-ECDSA, AES-GCM",
             tls12("ec", "ECDHE-ECDSA-AES128-GCM-SHA256"), "TLSv1.2",
             "ECDHE-ECDSA-AES128-GCM-SHA256"),
            ("TLS 1.2, ECDHE-ECDSA, ChaCha20-Poly1305",
             tls12("ecdsa-p384", "ECDHE-ECDSA-CHACHA20-POLY1305"), "TLSv1.2",
             "ECDHE-ECDSA-CHACHA20-POLY1305"),
            ("TLS 1.2, ECDHE-RSA, AES-GCM",
             tls12("rsa", "ECDHE-RSA-AES256-GCM-SHA384"), "TLSv1.2",
             "ECDHE-RSA-AES256-GCM-SHA384"),
            ("TLS 1.2, ECDHE-RSA, ChaCha20-Poly1305",
             tls12("rsa", "ECDHE-RSA-CHACHA20-POLY1305"), "TLSv1.2",
             "ECDHE-RSA-CHACHA20-POLY1305"),
            ("TLS 1.2, RSA-PSS", tls12("rsa-pss", "ECDHE-RSA-AES128-GCM-SHA256"),
             "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"),
        ]
        for label, options, version, cipher in cases:
            with self.subTest(label):
                self.serve(*options)
                self.check_delivered(self.send(), version, cipher)

    def test_http_1_1_where_the_server_offers_http_2(self):
        # The program asks for HTTP/1.1 alone, whatever its libcurl could
        # speak: a server that prefers h2 gets http/1.1 (or no ALPN).
        self.serve("--alpn", "h2,http/1.1")
        run = self.send()
        self.assertDelivered(run)
        chosen = self.service.log()["alpn"]
        self.assertTrue(chosen, run.describe())
        for protocol in chosen:
            self.assertIn(protocol, ("http/1.1", None), run.describe())

    def test_through_a_proxy_over_tls(self):
        # TLS within TLS: the proxy's own (an RSA chain), and the service's
        # TLS 1.2 with ChaCha20-Poly1305 through its tunnel.
        self.serve(*tls12("rsa", "ECDHE-RSA-CHACHA20-POLY1305"))
        state = self.service.state_dir
        proxy = harness.start_proxy(tls=(os.path.join(state, "server.pem"),
                                         os.path.join(state, "server.key")))
        run = self.send(env={"HTTPS_PROXY": proxy.url})
        self.check_delivered(run, "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305")
        self.assertEqual([e["result"] for e in proxy.entries()], ["tunnel"])

    def test_tls_1_0_and_1_1_only(self):
        # Retired protocols: refused by every flavour, in words (which
        # depend on how far the handshake gets with the flavour's OpenSSL).
        self.serve("--key", "rsa", "--tls-min", "1.0", "--tls-max", "1.1",
                   "--ciphers", "DEFAULT:@SECLEVEL=0")
        self.check_refused(self.send())

    def test_dhe_only(self):
        self.serve(*tls12("rsa", "DHE-RSA-AES128-GCM-SHA256"), "--dhe")
        run = self.send()
        if PORTABLE:
            # No cipher suite in common: the server's alert, in words
            # (OpenSSL 3.5's for what 3.0 calls an sslv3 alert).
            self.check_refused(run, "(?:sslv3|ssl/tls) alert handshake "
                                    "failure")
        else:
            self.check_delivered(run, "TLSv1.2", "DHE-RSA-AES128-GCM-SHA256")


if __name__ == "__main__":
    unittest.main()
