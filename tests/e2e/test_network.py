"""Networks and hosts that misbehave as real ones do: a name server that
takes queries and never answers, a connection that is slow to open (a
distant network, a slow proxy) or cannot be reused, a holder of the refresh
lock that makes no progress, a proxy reached over TLS, and a run as near
the longest a run can take as margins allow.

Time limits are checked with answers that never come within them and with
wide bounds: a lower bound only where the limit itself must have run (it
cannot end early), an upper bound many seconds away from what the fault
would take without the limit (a resolver that gives up after 30 s)."""

import contextlib
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import (CONNECT_TARGET, MASK, SEND_ADDRESS, SEND_PATH,
                     TOKEN_PATH, TavrinTestCase, token_address)

import standin

CACHE_DIR = "/tmp/.tavrin"
LIFETIME = 7129
TOKEN_FAILURE = re.escape("发送请求错误: " + token_address()) + MASK
SEND_FAILURE = re.escape("发送请求错误: " + SEND_ADDRESS) + MASK
RESOLV_CONF = "/etc/resolv.conf"
# How long the silent name server makes the resolver wait, far past every
# limit of the program: a run that ends well before it ended at its limit.
RESOLVER_TIMEOUT = 30
WELL_BEFORE_THE_RESOLVER = 20.0


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


start_proxy = harness.start_proxy


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cache_file(agentid):
    return os.path.join(CACHE_DIR, "token_%s.tmp" % agentid)


def store(agentid, token):
    """A fresh cache file, as an earlier run leaves it, with a token the
    service takes."""
    harness.service().accept(token)
    os.makedirs(CACHE_DIR, 0o755, exist_ok=True)
    path = cache_file(agentid)
    with open(path, "wb") as f:
        f.write(token)
    os.chmod(path, 0o600)
    return path


def private_resolv_conf():
    """Whether /etc/resolv.conf is the private copy that tools/isolate.sh
    mounts (so that rewriting it changes nothing outside the namespace)."""
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == RESOLV_CONF and "-" in fields:
                after = fields[fields.index("-") + 1:]
                found = tuple(after[:2])  # the last one is on top
    return found == ("tmpfs", "tavrin-e2e-base")


class SilentNameServer:
    """A name server on 127.0.0.1:53 that reads every query and answers
    none, named in the private resolv.conf with a timeout far longer than
    the program's limits; the old resolv.conf comes back afterwards."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 53))
        self.tcp.listen(8)  # connections accepted by the kernel, never read
        self.queries = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._swallow, daemon=True)
        self.thread.start()
        self.old = read(RESOLV_CONF)
        with open(RESOLV_CONF, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n"
                    % RESOLVER_TIMEOUT)
        return self

    def _swallow(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                self.sock.recvfrom(4096)
                self.queries += 1
            except socket.timeout:
                continue
            except OSError:
                return

    def __exit__(self, *exc):
        with open(RESOLV_CONF, "wb") as f:
            f.write(self.old)
        self.stopping.set()
        self.thread.join(2)
        self.sock.close()
        self.tcp.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root in the namespace")
class SilentResolver(TavrinTestCase):
    """The proxy's name is asked of a name server that never answers: each
    request ends at its own limit, not when the resolver gives up."""

    PROXY = "http://proxy.silent-resolver.test:3128"

    def setUp(self):
        super().setUp()
        if not private_resolv_conf():
            self.skipTest("/etc/resolv.conf is not the private copy that "
                          "tools/isolate.sh mounts")
        harness.clear_private_tmp()

    def test_each_request_ends_at_its_limit(self):
        cases = [
            # label, token stored beforehand, first line, token failure
            ("token request (5 s)", None, TOKEN_FAILURE, True),
            ("send with a cached token (5 s to open)", b"CACHED-T",
             SEND_FAILURE, False),
        ]
        for label, cached, first_line, token_failure in cases:
            with self.subTest(label):
                self.service.reset()
                agentid = self.new_agentid()
                if cached:
                    path = store(agentid, cached)
                with SilentNameServer() as dns:
                    run = self.send(agentid=agentid,
                                    env={"HTTPS_PROXY": self.PROXY})
                self.assertReported(run, first_line, token_failure)
                self.assertGreater(dns.queries, 0, run.describe())
                self.assertGreaterEqual(run.elapsed, 4.5, run.describe())
                self.assertLess(run.elapsed, WELL_BEFORE_THE_RESOLVER,
                                run.describe())
                self.assertNothingReachedService(run.describe())
                if cached:
                    self.assertEqual(read(path), cached)


class SlowToOpen(TavrinTestCase):
    """A send with a cached token opens its own connection: that may take
    as long as a token request may (5 s); the send's 1 s runs from the
    moment the connection is open. Opening is slowed by the proxy, which
    answers the CONNECT late (1.5 s) or not at all."""

    def setUp(self):
        super().setUp()
        harness.clear_private_tmp()
        self.agentid = self.new_agentid()
        self.path = store(self.agentid, b"CACHED-T")
        self.before = os.stat(self.path)

    def send_through(self, proxy):
        return self.send(agentid=self.agentid,
                         env={"HTTPS_PROXY": proxy.url})

    def assertCacheUntouched(self):
        after = os.stat(self.path)
        self.assertEqual(read(self.path), b"CACHED-T")
        self.assertEqual(after.st_mtime_ns, self.before.st_mtime_ns)

    def test_slow_connection_with_a_cached_token_delivers(self):
        proxy = start_proxy(connect_delay=1.5)
        run = self.send_through(proxy)
        self.assertDelivered(run)
        self.assertGreaterEqual(run.elapsed, 1.5, run.describe())
        (request,) = self.service.requests()
        self.assertEqual(request.path, SEND_PATH)
        self.assertTrue(request.target.endswith("=CACHED-T"))
        self.assertCacheUntouched()

    def test_connection_never_open_fails_at_five_seconds(self):
        proxy = start_proxy(hold=True)
        self.addCleanup(proxy.stop)  # the held tunnel is never made
        run = self.send_through(proxy)
        self.assertReported(run, SEND_FAILURE, False)
        self.assertIn("cause: ", run.stderr, run.describe())
        self.assertGreaterEqual(run.elapsed, 4.5, run.describe())
        self.assertLess(run.elapsed, 15.0, run.describe())
        self.assertEqual([(e["line"], e["result"]) for e in proxy.entries()],
                         [("CONNECT %s HTTP/1.1" % CONNECT_TARGET, "held")])
        self.assertNothingReachedService(run.describe())
        self.assertCacheUntouched()

    def test_slow_answer_after_the_connection_still_fails_at_one_second(self):
        # Open after 1.5 s, then the answer never comes: the send fails one
        # second after the connection opened, not five after the start.
        proxy = start_proxy(connect_delay=1.5)
        self.service.script(SEND_PATH, {"hold": True})
        try:
            run = self.send_through(proxy)
        finally:
            self.service.release()
        # Sent, and not answered in time: it may have been delivered.
        self.assertReported(run, SEND_FAILURE, False, status=4)
        self.assertRegex(run.lines[1], r"^  cause: .*timed out after "
                         r"10\d\d milliseconds", run.describe())
        self.assertGreaterEqual(run.elapsed, 2.5, run.describe())
        self.assertEqual(len(self.service.requests(SEND_PATH)), 1)
        self.assertCacheUntouched()


def stale(agentid, token=b"STALE-T"):
    """A cache file too old to use, as a run left it hours ago."""
    path = store(agentid, token)
    when = int(time.time()) - LIFETIME - 100
    os.utime(path, (when, when))
    return path


def at_the_lock(proc, agentid):
    """Whether the process PROC has the refresh lock file of AGENTID open."""
    lock = os.path.join(CACHE_DIR, "token_%s.lock" % agentid)
    fds = "/proc/%d/fd" % proc.pid
    try:
        return lock in [os.readlink(os.path.join(fds, fd))
                        for fd in os.listdir(fds)]
    except OSError:
        return False


@contextlib.contextmanager
def lock_held_here(agentid):
    """Holds the refresh lock of AGENTID in this process, as a holder that
    never lets go would, until the block ends."""
    fd = os.open(os.path.join(CACHE_DIR, "token_%s.lock" % agentid),
                 os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


class StuckLockHolder(TavrinTestCase):
    """A run that holds the refresh lock and makes no progress (stopped, a
    frozen cgroup, a debugger, heavy swapping) costs a later run with a
    stale cache file 2.5 s of waiting, never the delivery: it asks the
    service itself, and stores the token as any refresh does. The waiting
    and its own request share the token stage's 5 s; the request has at
    least 2.5 s."""

    def setUp(self):
        super().setUp()
        harness.clear_private_tmp()

    @contextlib.contextmanager
    def lock_held_by_a_stopped_run(self, agentid):
        """A first run holds the lock, its token answer held back, and is
        stopped (SIGSTOP) there until the block ends. Continued after its
        time ran out, it takes the token that the later run stored, and
        delivers too."""
        self.service.script(TOKEN_PATH, {"hold": True})
        argv = harness.emulated([
            harness.TAVRIN, "-corpid", harness.CORPID, "-corpsecret",
            harness.SECRET, "-agentid", agentid, "-user", "u", "-msg",
            "first"])
        first = subprocess.Popen(argv, env=self.environment(), cwd=self.tmp,
                                 stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not (self.service.requests(TOKEN_PATH) and
                       at_the_lock(first, agentid)):
                self.assertIsNone(first.poll(), "the first run ended early")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            first.send_signal(signal.SIGSTOP)
            yield
        finally:
            first.send_signal(signal.SIGCONT)
            self.service.release()
            out, err = first.communicate(timeout=60)
        self.assertEqual((first.returncode, err), (0, b""), out)

    def test_run_delivers_with_a_token_of_its_own(self):
        cases = [
            # label, holder, token requests in all (the stopped run's too)
            ("a helper holds the lock", lock_held_here, 1),
            ("a run stopped holding it", self.lock_held_by_a_stopped_run, 2),
        ]
        for label, holder, requests in cases:
            with self.subTest(label):
                self.service.reset()
                agentid = self.new_agentid()
                path = stale(agentid)
                with holder(agentid):
                    run = self.send(agentid=agentid, msg="second")
                    stored = read(path)
                # Nothing said of the wait: the message went.
                self.assertDelivered(run)
                self.assertGreaterEqual(run.elapsed, 2.5, run.describe())
                self.assertLess(run.elapsed, 8.0, run.describe())
                tokens = self.service.requests(TOKEN_PATH)
                self.assertEqual(len(tokens), requests)
                own = json.loads(tokens[-1].response_body)["access_token"]
                (send,) = [r for r in self.service.requests(SEND_PATH)
                           if b'"content":"second"' in r.body]
                self.assertEqual(send.target,
                                 SEND_PATH + "?access_token=" + own)
                self.assertEqual(stored, own.encode())

    def test_failure_after_the_wait_says_why(self):
        waited = re.escape("  cause: another run's refresh of the token did "
                           "not finish within 2.5 s")
        cases = [
            ("status 500", {"status": 500},
             re.escape("returned HTTP status 500 Internal Server Error"),
             waited + "$"),
            # The wait and the request share the 5 s: the request has what
            # is left, 2.5 s.
            ("no answer", {"hold": True}, TOKEN_FAILURE,
             waited + "; then: .*(?i:timed out)"),
        ]
        for label, answer, first_line, cause in cases:
            with self.subTest(label):
                self.service.reset()
                agentid = self.new_agentid()
                path = stale(agentid)
                self.service.script(TOKEN_PATH, answer)
                with lock_held_here(agentid):
                    try:
                        run = self.send(agentid=agentid)
                    finally:
                        self.service.release()
                self.assertReported(run, first_line, True)
                self.assertRegex(run.lines[1], cause, run.describe())
                self.assertEqual(len(self.service.requests(TOKEN_PATH)), 1)
                self.assertEqual(read(path), b"STALE-T")
                if answer.get("hold"):
                    self.assertGreaterEqual(run.elapsed, 4.5, run.describe())
                    # A request given 5 s of its own after the wait would
                    # end at 7.5 s.
                    self.assertLess(run.elapsed, 7.0, run.describe())


class TokenConnectionNotReusable(TavrinTestCase):
    """A token answer that closes its connection (Connection: close) leaves
    the send to open one of its own, as after a cached token: opening has
    what is left of the token stage's 5 s, the send's 1 s runs from the
    moment it is open. The proxy answers each CONNECT after 1.2 s."""

    def test_send_opens_its_own_connection_in_time(self):
        harness.clear_private_tmp()
        proxy = start_proxy(connect_delay=1.2)
        self.service.script(TOKEN_PATH, {"default": True, "headers": [
            ["Connection", "close"]]})
        run = self.send(env={"HTTPS_PROXY": proxy.url})
        self.assertDelivered(run)
        self.assertGreaterEqual(run.elapsed, 2.4, run.describe())
        token, send = self.service.requests()
        self.assertEqual((token.path, send.path), (TOKEN_PATH, SEND_PATH))
        self.assertNotEqual(token.connection, send.connection)
        self.assertEqual([e["result"] for e in proxy.entries()],
                         ["tunnel", "tunnel"])


class RepeatOnANewConnection(TavrinTestCase):
    """The token answer's connection looks alive when the send would reuse
    it (a stray byte waits on it) and is dead when the send writes to it (a
    reset came right behind the byte): nothing of the message went out, and
    it is repeated on a new connection. Opening that one has what is left
    of the token stage's 5 s, as a first connection would, and the send's
    1 s runs from the moment it is open: its TLS handshake waits 2 s here.
    (A libcurl that takes pending input for a dead connection opens the new
    one at once; the limits are the same.)

    The run is niced, so that the data it wakes up for does not let it
    take the stand-in's processor before the reset that follows is sent."""

    def test_repeat_has_what_is_left_to_open_its_connection(self):
        harness.clear_private_tmp()
        self.service.script(TOKEN_PATH, {"default": True, "then_reset": True,
                                         "delay_next_handshake": 2})
        run = self.send(run_options={
            "wrap": lambda argv, argv0: ["nice", "-n", "19", *argv]})
        self.assertDelivered(run)
        token, send = self.service.requests()
        self.assertEqual((token.path, send.path), (TOKEN_PATH, SEND_PATH))
        self.assertNotEqual(token.connection, send.connection)


@harness.skip_if_emulated(
    "its margins, 0.5 s under the token request's 2.5 s and under the 1 s "
    "that opening the send's connection has, do not hold for emulated TLS "
    "handshakes on a busy machine")
class WorstCase(TavrinTestCase):
    """The longest a run can take, 7 s: the token stage uses its 5 s
    (2.5 s waiting for a refresh that never finishes, then the run's own
    request), the send must open a connection of its own (the token answer
    closed its connection) and has 1 s for that, then its 1 s from the
    moment the connection is open. This run comes as near as its margins
    allow: the token request and the opening each end 0.5 s before their
    limits (proxy tunnels that open after 0.5 s, a token answer 1.5 s
    late); the send's answer never comes, so its 1 s runs out whole: 6 s
    at least."""

    def test_run_comes_within_its_margins_of_seven_seconds(self):
        harness.clear_private_tmp()
        agentid = self.new_agentid()
        stale(agentid)
        proxy = start_proxy(connect_delay=0.5)
        self.service.script(TOKEN_PATH, {"default": True, "delay": 1.5,
                                         "headers": [["Connection", "close"]]})
        self.service.script(SEND_PATH, {"hold": True})
        with lock_held_here(agentid):
            try:
                run = self.send(agentid=agentid,
                                env={"HTTPS_PROXY": proxy.url})
            finally:
                self.service.release()
        self.assertReported(run, SEND_FAILURE, False, status=4)
        self.assertRegex(run.lines[1], r"^  cause: .*timed out after "
                         r"10\d\d milliseconds", run.describe())
        self.assertEqual([r.path for r in self.service.requests()],
                         [TOKEN_PATH, SEND_PATH])
        self.assertEqual([e["result"] for e in proxy.entries()],
                         ["tunnel", "tunnel"])
        self.assertGreaterEqual(run.elapsed, 6.0, run.describe())
        # The 7 s, and half a second for the process's own start and end.
        self.assertLess(run.elapsed, 7.5, run.describe())
        sys.stderr.write("worst case run: %.2f s ... " % run.elapsed)


class ProxyOverTls(TavrinTestCase):
    """A proxy reached over TLS is verified as the service is: against
    SSL_CERT_FILE here. The stand-in's own certificate (of the test CA)
    serves as the trusted proxy's; one of another CA is refused."""

    USER, PASSWORD = "proxyuser", "Pr0xy-p@ss"

    @classmethod
    def setUpClass(cls):
        state = harness.service().state_dir
        trusted = (os.path.join(state, "server.pem"),
                   os.path.join(state, "server.key"))
        other = harness.work_dir("other-proxy-ca")
        _, cert, key = standin.make_certificates(other)
        cls.open = start_proxy(tls=trusted)
        cls.guarded = start_proxy(tls=trusted, auth="%s:%s" % (
            cls.USER, cls.PASSWORD))
        cls.untrusted = start_proxy(tls=(cert, key))

    def test_trusted_proxy_delivers(self):
        credentials = "%s:%s" % (self.USER, "Pr0xy-p%40ss")
        cases = [("no credentials", self.open, self.open.url),
                 ("credentials", self.guarded, self.guarded.url.replace(
                     "https://", "https://%s@" % credentials))]
        for label, proxy, url in cases:
            with self.subTest(label):
                self.service.reset()
                proxy.clear()
                run = self.send(env={"HTTPS_PROXY": url})
                self.assertDelivered(run)
                self.assertEqual([e["result"] for e in proxy.entries()],
                                 ["tunnel"])
                self.assertEqual([r.path for r in self.service.requests()],
                                 [TOKEN_PATH, SEND_PATH])

    def test_proxy_of_another_ca_is_refused(self):
        credentials = "%s:%s" % (self.USER, "Pr0xy-p%40ss")
        run = self.send(env={"HTTPS_PROXY": self.untrusted.url.replace(
            "https://", "https://%s@" % credentials)})
        self.assertReported(run, TOKEN_FAILURE, True, self.PASSWORD,
                            "Pr0xy-p%40ss")
        self.assertRegex(run.lines[1], "(?i)^  cause: .*certificate",
                         run.describe())
        self.assertNothingReachedService(run.describe())
        self.assertTrue(all(e["method"] != "CONNECT"
                            for e in self.untrusted.entries()))


if __name__ == "__main__":
    unittest.main()
