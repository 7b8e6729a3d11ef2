"""Faults around a run: redirect targets with bad certificates, names that
do not resolve or plain HTTP, a token body dripping past the time limit, and
a cache directory whose file system is read-only or full. Each case checks
the message, exit status, standard output and the cache left behind.

The closed-connection, not-HTTP and slow-answer faults are in test_token.py
and test_send.py, the proxy's in test_proxy.py.

Runs only with a private /tmp (tests/e2e/run.sh sets one up), since it
mounts file systems over the cache directory."""

import contextlib
import errno
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import (MASK, SEND_ADDRESS, SEND_PATH, TOKEN_PATH, TavrinTestCase,
                     token_address)

import standin

CACHE_DIR = "/tmp/.tavrin"
AGENT = "1000002"
CACHE_FILE = "token_%s.tmp" % AGENT
LOCK_FILE = "token_%s.lock" % AGENT
LIFETIME = 7129

TOKEN_FAILURE = re.escape("发送请求错误: " + token_address()) + MASK
SEND_FAILURE = re.escape("发送请求错误: " + SEND_ADDRESS) + MASK

_servers = []


def setUpModule():
    harness.start_service()


def tearDownModule():
    for server in _servers:
        server.stop()
    _servers.clear()
    harness.stop_service()


def read(path):
    with open(path, "rb") as f:
        return f.read()


clear_tmp = harness.clear_private_tmp


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


# ---------------------------------------------------------------------------
# Certificates of any shape, and servers that present them

CA_CONFIG = """\
[ca]
default_ca = issuer
[issuer]
database = index.txt
new_certs_dir = .
rand_serial = yes
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
"""


def asn1_time(offset):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() + offset))


class Authority:
    """A CA that keeps its key, so that it can sign leaves with any names
    and validity dates (`openssl ca` takes past dates, `x509 -req` not)."""

    def __init__(self, directory, name):
        os.makedirs(directory)
        self.directory = directory
        self.cert, self.key = standin.make_ca(directory, name)
        open(os.path.join(directory, "index.txt"), "w").close()
        with open(os.path.join(directory, "ca.cnf"), "w") as f:
            f.write(CA_CONFIG)

    def _openssl(self, *args):
        proc = subprocess.run(["openssl", *args], cwd=self.directory,
                              capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], proc.stderr))

    def issue(self, label, names, valid_from=-3600, valid_until=86400):
        """Signs a server certificate for NAMES, valid between the two
        offsets from now in seconds; returns (cert, key) paths."""
        key, csr, pem, ext = (os.path.join(self.directory, label + suffix)
                              for suffix in (".key", ".csr", ".pem", ".ext"))
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n" % ",".join(
                standin._san_entry(n) for n in names))
            f.write("basicConstraints=critical,CA:FALSE\n")
            f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
            f.write("extendedKeyUsage=serverAuth\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      key, "-out", csr, "-subj", "/CN=" + names[0])
        self._openssl("ca", "-batch", "-config", "ca.cnf", "-cert", self.cert,
                      "-keyfile", self.key, "-in", csr, "-out", pem,
                      "-notext", "-extfile", ext,
                      "-startdate", asn1_time(valid_from),
                      "-enddate", asn1_time(valid_until))
        return pem, key


def serve(certificate):
    """A second stand-in on a free loopback port presenting CERTIFICATE."""
    server = standin.StandIn("127.0.0.1", 0, os.path.dirname(certificate[0]),
                             quiet=True, certificate=certificate).start()
    _servers.append(server)
    return server


class PlainListener:
    """Counts the connections made to a plain TCP port, answering none."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def stop(self):
        self.sock.close()


# ---------------------------------------------------------------------------


class FaultCase(TavrinTestCase):
    def setUp(self):
        super().setUp()
        clear_tmp()

    def store_stale(self, content=b"OLDTOKEN"):
        """A stale token as an earlier run left it; returns its stat."""
        os.makedirs(CACHE_DIR, 0o755, exist_ok=True)
        path = os.path.join(CACHE_DIR, CACHE_FILE)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o600)
        when = time.time() - LIFETIME - 60
        os.utime(path, (when, when))
        return os.stat(path)

    def assertCache(self, content, names=(), unchanged=None):
        """The cache file holds CONTENT and the directory nothing but it,
        the lock file and NAMES: no temporary file is left behind."""
        path = os.path.join(CACHE_DIR, CACHE_FILE)
        self.assertEqual(set(os.listdir(CACHE_DIR)) - {LOCK_FILE},
                         {CACHE_FILE, *names})
        self.assertEqual(read(path), content)
        if unchanged is not None:
            self.assertEqual(os.stat(path).st_mtime_ns, unchanged.st_mtime_ns)

    def sent_tokens(self):
        return [r.target.split("access_token=", 1)[1]
                for r in self.service.requests(SEND_PATH)]


class RedirectTargets(FaultCase):
    """The token request is redirected to another https origin; its
    certificate is verified like the first one's, and a target that cannot
    be trusted or reached fails the exchange."""

    MOVED = "/moved/token"
    MOVED_TOKEN = "TOKEN-from-the-other-origin"

    @classmethod
    def setUpClass(cls):
        base = harness.work_dir("faults")
        trusted = Authority(os.path.join(base, "trusted"), "second CA")
        untrusted = Authority(os.path.join(base, "untrusted"), "unknown CA")
        loopback = ["127.0.0.1", "localhost"]
        certificates = {
            "good": trusted.issue("good", loopback),
            "other name": trusted.issue("other", ["other.invalid"]),
            "expired": trusted.issue("expired", loopback, -30 * 86400,
                                     -86400),
            "not yet valid": trusted.issue("future", loopback, 86400,
                                           30 * 86400),
            "untrusted CA": untrusted.issue("untrusted", loopback),
        }
        cls.servers = {label: serve(cert)
                       for label, cert in certificates.items()}
        cls.plain = PlainListener()
        # The stand-in's CA and the second one, but not the unknown one.
        cls.trust = os.path.join(base, "trusted.pem")
        with open(cls.trust, "wb") as f:
            f.write(read(harness.service().ca_file) + read(trusted.cert))

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()

    def setUp(self):
        super().setUp()
        self.reset_targets()

    def reset_targets(self):
        for server in self.servers.values():
            server.reset()
            # Whoever gets this far hands out a token.
            server.script(self.MOVED, [{"body": '{"access_token":"%s"}'
                                        % self.MOVED_TOKEN, "sticky": True}])
        self.plain.connections = 0

    def location(self, label):
        return "https://127.0.0.1:%d%s" % (self.servers[label].port,
                                           self.MOVED)

    def send_redirected(self, location):
        self.service.script(TOKEN_PATH, {
            "status": 302, "headers": [["Location", location]]})
        return self.send(agentid=AGENT, env={"SSL_CERT_FILE": self.trust})

    def test_trusted_target_is_followed(self):
        # The other origin's tokens are the service's own.
        self.service.accept(self.MOVED_TOKEN)
        run = self.send_redirected(self.location("good"))
        self.assertDelivered(run)
        self.assertEqual(self.sent_tokens(), [self.MOVED_TOKEN])
        self.assertCache(self.MOVED_TOKEN.encode())

    def test_untrusted_or_unreachable_target_fails(self):
        # (label, Location, what the cause line names)
        cases = [
            ("certificate for another name", self.location("other name"),
             "subject name|host name|does not match"),
            ("expired certificate", self.location("expired"), "expired"),
            ("certificate not yet valid", self.location("not yet valid"),
             "not yet valid"),
            ("certificate from an untrusted CA",
             self.location("untrusted CA"), "issuer"),
            # Asked of the resolver on loopback that run.sh's resolv.conf
            # names and where nothing listens: it fails at once, and the
            # question never leaves the machine.
            ("name does not resolve", "https://name.invalid" + self.MOVED,
             "resolve"),
            ("plain http",
             "http://127.0.0.1:%d%s" % (self.plain.port, self.MOVED),
             "http"),
        ]
        for label, location, cause in cases:
            with self.subTest(label):
                clear_tmp()
                self.service.reset()
                self.reset_targets()
                stale = self.store_stale()
                run = self.send_redirected(location)
                self.assertReported(run, TOKEN_FAILURE, True,
                                    self.MOVED_TOKEN)
                self.assertRegex(run.lines[1], "(?i)^  cause: .*(%s)" % cause)
                self.assertEqual([r.path for r in self.service.requests()],
                                 [TOKEN_PATH])
                for server in self.servers.values():
                    self.assertEqual(server.log()["requests"], [])
                self.assertEqual(self.plain.connections, 0)
                self.assertCache(b"OLDTOKEN", unchanged=stale)

    def test_message_send_is_not_redirected_to_plain_http(self):
        self.service.script(SEND_PATH, {"status": 302, "headers": [
            ["Location", "http://127.0.0.1:%d/sent" % self.plain.port]]})
        run = self.send(agentid=AGENT)
        # Answered with a redirect, the message may have been delivered.
        self.assertReported(run, SEND_FAILURE, False, status=4)
        self.assertEqual(self.plain.connections, 0)
        (token,) = self.known_tokens()
        self.assertCache(token.encode())


class SlowDrip(FaultCase):
    def test_token_body_cut_by_the_limit_after_a_complete_answer(self):
        # The answer's value is complete early on, then blanks drip on for
        # fifteen seconds, far past the five: the run reads on until its
        # limit, what was read decodes, and the token is kept.
        body = '{"access_token":"TOKEN-dripped"}' + " " * 480
        self.service.script(TOKEN_PATH, {
            "body": body, "drip": {"chunk": 32, "interval": 1.0}})
        run = self.send(agentid=AGENT)
        self.assertDelivered(run)
        # A run cannot reach its limit early; the upper bound leaves seconds
        # to spare for a slow start and still ends long before the drip.
        self.assertGreater(run.elapsed, 4.0, run.describe())
        self.assertLess(run.elapsed, 12.0, run.describe())
        self.assertEqual(self.sent_tokens(), ["TOKEN-dripped"])
        self.assertCache(b"TOKEN-dripped")


class CacheFileSystem(FaultCase):
    """A cache that cannot be used means every run asks the service: the
    run still delivers and says nothing about it, and what is stored stays
    as it was."""

    def mount_cache(self, undo, options):
        os.makedirs(CACHE_DIR, 0o755, exist_ok=True)
        mount("-t", "tmpfs", "-o", options + ",mode=0755", "tavrin-cache",
              CACHE_DIR)
        undo.callback(subprocess.run, ["umount", CACHE_DIR], check=True)

    def fill_blocks(self):
        fd = os.open(os.path.join(CACHE_DIR, "filler"),
                     os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            with self.assertRaises(OSError) as caught:
                while True:
                    os.write(fd, b"\0" * 4096)
            self.assertEqual(caught.exception.errno, errno.ENOSPC)
        finally:
            os.close(fd)

    def fill_inodes(self):
        with self.assertRaises(OSError) as caught:
            for n in range(10000):
                open(os.path.join(CACHE_DIR, "f%d" % n), "w").close()
        self.assertEqual(caught.exception.errno, errno.ENOSPC)
        return set(os.listdir(CACHE_DIR))

    # Each prepares the file system and returns a check for afterwards.

    def tmp_read_only(self, undo):
        mount("-o", "remount,ro", "/tmp")
        undo.callback(mount, "-o", "remount,rw", "/tmp")
        return lambda: self.assertFalse(os.path.exists(CACHE_DIR))

    def read_only_empty(self, undo):
        self.mount_cache(undo, "size=64k")
        mount("-o", "remount,ro", CACHE_DIR)
        return lambda: self.assertEqual(os.listdir(CACHE_DIR), [])

    def read_only_with_fresh_token(self, undo):
        self.mount_cache(undo, "size=64k")
        path = os.path.join(CACHE_DIR, CACHE_FILE)
        with open(path, "wb") as f:
            f.write(b"STORED")
        os.chmod(path, 0o600)
        mount("-o", "remount,ro", CACHE_DIR)
        before = os.stat(path)
        # The file could be read, but not written: it is not used.
        return lambda: (self.assertCache(b"STORED", unchanged=before),
                        self.assertNotIn("STORED", self.sent_tokens()))

    def full(self, undo):
        self.mount_cache(undo, "size=16k")
        self.fill_blocks()
        return lambda: self.assertCache(b"", names={"filler"})

    def full_with_stale_token(self, undo):
        self.mount_cache(undo, "size=16k")
        stale = self.store_stale()
        self.fill_blocks()
        return lambda: self.assertCache(b"OLDTOKEN", names={"filler"},
                                        unchanged=stale)

    def out_of_inodes(self, undo):
        self.mount_cache(undo, "size=64k,nr_inodes=8")
        fillers = self.fill_inodes()
        return lambda: self.assertEqual(set(os.listdir(CACHE_DIR)), fillers)

    def test_run_delivers_without_the_cache(self):
        cases = [
            ("/tmp read-only, no cache directory", self.tmp_read_only),
            ("read-only, empty", self.read_only_empty),
            ("read-only, fresh token stored", self.read_only_with_fresh_token),
            ("full", self.full),
            ("full, stale token stored", self.full_with_stale_token),
            ("out of inodes", self.out_of_inodes),
        ]
        for label, prepare in cases:
            with self.subTest(label), contextlib.ExitStack() as undo:
                clear_tmp()
                self.service.reset()
                check = prepare(undo)
                for _ in range(2):
                    run = self.send(agentid=AGENT)
                    self.assertDelivered(run)
                    self.assertEqual(run.stdout, self.service.requests(
                        SEND_PATH)[-1].response_body + b"\n")
                self.assertEqual(len(self.service.requests(TOKEN_PATH)), 2)
                self.assertEqual(len(set(self.sent_tokens())), 2)
                check()


if __name__ == "__main__":
    unittest.main()
