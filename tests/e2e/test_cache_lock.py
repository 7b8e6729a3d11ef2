"""The refresh lock of the token cache: runs that need a token at the
same time ask the service as few times as the lock allows, and every one
delivers.

Runs only with a private /tmp (tests/e2e/run.sh sets one up), so the
machine's real cache is never touched."""

import json
import os
import re
import subprocess
import time
import unittest

import harness
from cache_case import (CACHE_DIR, LIFETIME, CacheTestCase, cache_file, read,
                        set_age)
from harness import SEND_PATH, TAVRIN, TOKEN_FAILURE, TOKEN_PATH


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


@harness.skip_if_emulated(
    "a dozen emulated TLS handshakes at once on a few cores miss the 1 s "
    "send limit (three at once already take half of it)")
class Burst(CacheTestCase):
    """Many runs at once, as when alerts fire together: one token request
    per burst, and every run sends a whole, valid token.

    The token answer is held back until every run of the burst has the
    cache's lock file open, so that all of them meet at the lock however
    fast or slow the machine starts them. So the run that holds the lock
    is slow but alive: it finishes well within the 2.5 s the others wait
    for it, since a burst reaches the lock within a small part of that
    (25 ms here, natively). Once it goes, the waits at the lock and the
    time limits see only a short hold and a dozen sends. How
    many runs the machine copes with at once is the benchmark's question
    (bench/burst.py)."""

    RUNS = 12

    def at_the_lock(self, procs):
        """How many of PROCS have the cache's lock file open."""
        lock = os.path.join(CACHE_DIR, "token_%s.lock" % self.AGENT)
        count = 0
        for proc in procs:
            fds = "/proc/%d/fd" % proc.pid
            try:
                targets = [os.readlink(os.path.join(fds, fd))
                           for fd in os.listdir(fds)]
            except OSError:
                continue
            count += lock in targets
        return count

    def burst(self):
        self.service.script(TOKEN_PATH, {"default": True, "hold": True})
        argv = harness.emulated([TAVRIN]) + [
            "-corpid", harness.CORPID, "-corpsecret", harness.SECRET,
            "-agentid", self.AGENT, "-user", "u", "-msg"]
        env = self.environment()
        procs = [subprocess.Popen(argv + ["burst %d" % i], env=env,
                                  cwd=self.tmp, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
                 for i in range(self.RUNS)]
        try:
            waiting = self.wait_at_the_lock(procs)
        finally:
            self.service.release()
            results = [(p.wait(60), *p.communicate()) for p in procs]
        self.assertEqual(
            waiting, self.RUNS, "%d of %d runs seen at the lock before one "
            "ended or a minute passed:\n%r" % (waiting, self.RUNS, results))
        for status, out, err in results:
            self.assertEqual((status, err), (0, b""), out)
            self.assertIn(b'"errcode":0', out)

    def wait_at_the_lock(self, procs):
        """Waits until every run has the lock file open and the token
        request arrived; returns how many were seen at the lock."""
        deadline = time.monotonic() + 60
        waiting = 0
        while time.monotonic() < deadline:
            if any(p.poll() is not None for p in procs):
                break  # a run did not wait for the held token
            waiting = self.at_the_lock(procs)
            if waiting == self.RUNS and self.token_requests():
                break
            time.sleep(0.02)
        return waiting

    def check(self):
        self.assertEqual(self.token_requests(), 1)
        token = self.issued()
        sends = self.service.requests(SEND_PATH)
        self.assertEqual(len(sends), self.RUNS)
        self.assertEqual({r.target.split("access_token=")[1] for r in sends},
                         {token})
        self.assertEqual(read(cache_file(self.AGENT)), token.encode())

    def test_burst_without_a_file_then_with_a_stale_one(self):
        self.burst()
        self.check()
        set_age(cache_file(self.AGENT), LIFETIME + 100)
        self.service.reset()
        self.burst()
        self.check()


class SlowRefresh(CacheTestCase):
    """A token request that takes longer than the 2.5 s that other runs wait
    for it, and less than its 5 s: the runs that gave up waiting ask the
    service themselves, and take the first run's token once it is stored
    rather than lose their message.

    A run makes one token request at most, so RUNS runs make at most RUNS:
    the first run's, under the lock, and one of its own for each run that
    gave up waiting for it. Fewer when a run gets the lock, or sees the
    token stored, before it asks."""

    def slow_answers(self, runs, delay):
        """RUNS runs 50 ms apart, each with a message of its own, against
        token answers that each take DELAY seconds: every run delivers its
        message once, with a token the service issued."""
        self.service.script(TOKEN_PATH, {"default": True, "delay": delay,
                                         "sticky": True})
        argv = harness.emulated([TAVRIN]) + [
            "-corpid", harness.CORPID, "-corpsecret", harness.SECRET,
            "-agentid", self.AGENT, "-user", "u", "-msg"]
        procs = []
        try:
            for i in range(runs):
                procs.append(subprocess.Popen(
                    argv + ["slow %d" % i], env=self.environment(),
                    cwd=self.tmp, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE))
                time.sleep(0.05)
        finally:
            results = [(p.wait(60), *p.communicate()) for p in procs]
        for status, out, err in results:
            self.assertEqual((status, err), (0, b""), out)
            self.assertIn(b'"errcode":0', out)

        requests = self.token_requests()
        self.assertGreaterEqual(requests, 1)
        self.assertLessEqual(requests, runs)
        issued = self.known_tokens()
        sends = self.service.requests(SEND_PATH)
        self.assertEqual(
            sorted(json.loads(r.body)["text"]["content"] for r in sends),
            ["slow %d" % i for i in range(runs)])
        for send in sends:
            self.assertIn(send.target.split("access_token=", 1)[1], issued)
        self.assertIn(read(cache_file(self.AGENT)).decode(), issued)

    def test_two_runs_and_an_answer_after_2_8_s(self):
        self.slow_answers(2, 2.8)

    @harness.skip_if_emulated(
        "the first run's token answer comes 0.5 s before its 5 s run out, "
        "less than emulated TLS handshakes of three runs at once may take "
        "on a busy machine")
    @unittest.skipIf(
        os.environ.get("E2E_SANITIZED") == "1",
        "the first run's token answer comes 0.5 s before its 5 s run out; "
        "under the sanitizers a run takes up to 0.45 s to send its request")
    def test_three_runs_and_an_answer_after_4_5_s(self):
        self.slow_answers(3, 4.5)


class OwnRequestRefused(CacheTestCase):
    """A run that gave up waiting for another run's refresh, and whose own
    token request the service then turns away at once (503), goes on
    watching the cache for the rest of its 5 s, as it would while its
    request were in flight: it sends with the token the other run stores
    meanwhile and says nothing of its own failure, or, when none is stored
    in time, reports that failure as before.

    The first run's token answer is held until the second run's own request
    has been answered and half a second more has passed, in which a run
    that gave up at once would have ended: released then, 3 s after the
    second run started, it leaves the second run about 2 s to see the token
    stored, and the first run about 1.7 s of its own 5 s."""

    def start(self, msg):
        argv = harness.emulated([TAVRIN]) + [
            "-corpid", harness.CORPID, "-corpsecret", harness.SECRET,
            "-agentid", self.AGENT, "-user", "u", "-msg", msg]
        return subprocess.Popen(argv, env=self.environment(), cwd=self.tmp,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_for_token_requests(self, count, procs):
        deadline = time.monotonic() + 60
        while self.token_requests() < count:
            for proc in procs:
                self.assertIsNone(proc.poll(), "a run ended early")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)

    def refused_while_held(self, release):
        """The second run's token request refused while the first run's is
        held; RELEASE: the first's answer goes at once after that, else
        only once the second run has ended. Returns both runs' (status,
        stdout, stderr) and the second run's time."""
        self.service.script(TOKEN_PATH, {"default": True, "hold": True},
                            {"status": 503})
        first = self.start("first")
        second = None
        try:
            self.wait_for_token_requests(1, [first])
            started = time.monotonic()
            second = self.start("second")
            self.wait_for_token_requests(2, [first])
            if release:
                try:
                    second.wait(0.5)
                except subprocess.TimeoutExpired:
                    pass
                self.service.release()
            second.wait(60)
            elapsed = time.monotonic() - started
        finally:
            self.service.release()
            procs = [p for p in (first, second) if p is not None]
            results = [(p.wait(60), *p.communicate()) for p in procs]
        return results, elapsed

    def test_token_stored_after_the_refusal_serves(self):
        results, _ = self.refused_while_held(release=True)
        for status, out, err in results:
            self.assertEqual((status, err), (0, b""), out)
            self.assertIn(b'"errcode":0', out)
        self.assertEqual(self.token_requests(), 2)
        token = self.issued()
        sends = self.service.requests(SEND_PATH)
        self.assertEqual(
            sorted(json.loads(r.body)["text"]["content"] for r in sends),
            ["first", "second"])
        self.assertEqual({r.target.split("access_token=")[1] for r in sends},
                         {token})

    def test_refusal_reported_when_no_token_comes_in_time(self):
        results, elapsed = self.refused_while_held(release=False)
        status, out, err = results[1]
        lines = err.decode().splitlines()
        info = "status=%d elapsed=%.2f stdout=%r stderr=%r" % (
            status, elapsed, out, err)
        self.assertEqual((status, out), (1, b""), info)
        self.assertEqual(lines[0],
                         "returned HTTP status 503 Service Unavailable", info)
        self.assertRegex(lines[1], "^" + re.escape(
            "  cause: another run's refresh of the token did not finish "
            "within 2.5 s") + "$", info)
        self.assertEqual(lines[2:], [TOKEN_FAILURE], info)
        # It waited for the rest of its 5 s, not only for the lock.
        self.assertGreaterEqual(elapsed, 4.5, info)
        self.assertEqual(len(self.service.requests(SEND_PATH)), 0)


if __name__ == "__main__":
    unittest.main()
