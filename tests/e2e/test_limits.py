"""Answers and cache files of any size: at most 1 MiB of an answer's body is
kept, the rest is not read, and a cache file longer than that holds no
token. Memory stays small whatever the peer sends.

The huge answers are made by the stand-in as it sends them; the huge cache
file is sparse. Runs only with a private /tmp (tests/e2e/run.sh)."""

import os
import re
import unittest

import harness
from harness import SEND_PATH, TOKEN_PATH, TavrinTestCase

MIB = 1024 * 1024
LIMIT = MIB
HUGE = 200 * MIB
# Peak memory a run may use however much the peer sends. A run needs about
# 12 MiB; keeping the whole of a 200 MiB answer would need far more.
PEAK_LIMIT = 64 * MIB
TIME = "/usr/bin/time"
SANITIZED = os.environ.get("E2E_SANITIZED") == "1"
DECODE_FAILURE = re.escape("数据格式存在错误,原因可能是接口返回数据有变化: ") + ".+"
# The cause line of an answer cut at the limit.
CUT_AT_THE_LIMIT = ("  cause: the answer passed 1 MiB (1048576 bytes), the "
                    "most that is kept, and was cut there")


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


def fill(head, unit, tail, size):
    """A stand-in body of exactly SIZE bytes: HEAD, UNIT repeated, TAIL."""
    return {"body_fill": {"head": head, "unit": unit, "tail": tail,
                          "size": size}}


def filled(head, unit, size):
    """The first SIZE bytes of such a body (whose tail lies further on)."""
    middle = size - len(head)
    return (head + unit * (middle // len(unit) + 1))[:size].encode()


class Limits(TavrinTestCase):
    def setUp(self):
        super().setUp()
        harness.clear_private_tmp()

    def run_measured(self, args):
        """Runs the binary like run_tavrin, and also yields its peak
        resident memory in bytes.

        GNU time reports it. wait4 in this process would not do: a child of
        the Python interpreter starts out with the interpreter's peak."""
        self.assertTrue(os.access(TIME, os.X_OK),
                        TIME + " is missing (Debian package time)")
        report = os.path.join(self.tmp, "peak")
        run = self.run_tavrin(args, wrap=lambda argv, argv0: [
            TIME, "-f", "%M", "-o", report, *argv])
        with open(report) as f:
            # The last line: one before it says why the run ended, if a
            # signal ended it.
            peak_kib = int(f.read().split()[-1])
        return run, peak_kib * 1024

    def send_measured(self, agentid="1000002"):
        return self.run_measured([
            "-corpid", harness.CORPID, "-corpsecret", harness.SECRET,
            "-agentid", agentid, "-user", "zhangsan", "-msg", "hello"])

    def assertSmall(self, peak, run):
        if SANITIZED:
            return  # the sanitizers' own memory would be counted too
        if harness.EMULATOR:
            self.skipTest(harness.emulation_skip_reason(
                "the peak memory measured is the emulator's (all else in "
                "this case was checked)"))
        self.assertLess(peak, PEAK_LIMIT,
                        "peak memory %.1f MiB\n%s" % (peak / MIB,
                                                      run.describe()))

    def cache_file(self, agentid="1000002"):
        return os.path.join(harness.CACHE_DIR, "token_%s.tmp" % agentid)

    def stored(self, agentid="1000002"):
        try:
            with open(self.cache_file(agentid), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    # -- answers -----------------------------------------------------------

    def test_huge_token_answer(self):
        # Cut at 1 MiB, the token's text never ends: a decode failure, not
        # the time limit, so the rest was never waited for.
        self.service.script(TOKEN_PATH,
                            fill('{"access_token":"', "A", '"}', HUGE))
        run, peak = self.send_measured()
        self.assertReported(run, DECODE_FAILURE, token_failure=True)
        self.assertEqual(run.lines[1], CUT_AT_THE_LIMIT, run.describe())
        self.assertEqual(self.service.requests(SEND_PATH), [])
        self.assertEqual(self.stored(), b"", "nothing is cached")
        self.assertSmall(peak, run)

    def test_huge_message_answer(self):
        head = '{"errcode":0,"errmsg":"'
        self.service.script(SEND_PATH, fill(head, "x", '"}', HUGE))
        run, peak = self.send_measured()
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stderr, "", run.describe())
        self.assertEqual(len(run.stdout), LIMIT + 1)
        self.assertEqual(run.stdout, filled(head, "x", LIMIT) + b"\n")
        self.assertSmall(peak, run)

    def test_huge_message_answer_before_its_verdict(self):
        # Its code would come after the first 1 MiB: the answer kept
        # decides nothing, and the run says what cut it.
        head = '{"errmsg":"'
        self.service.script(SEND_PATH, fill(head, "x", '","errcode":0}',
                                            HUGE))
        run = self.send()
        self.assertEqual(run.status, 4, run.describe())
        self.assertEqual(run.stdout, filled(head, "x", LIMIT) + b"\n")
        self.assertEqual(run.lines, [
            "tavrin: the service's answer was cut short, so the message may "
            "have been delivered; it is not sent again", CUT_AT_THE_LIMIT],
            run.describe())
        self.assertEqual(len(self.service.requests(SEND_PATH)), 1)

    def test_limit_is_exact(self):
        # The token answer's closing brace is its last byte: one byte too
        # many and it is cut off.
        head = '{"access_token":"T-limit"'
        for size, delivered in ((LIMIT, True), (LIMIT + 1, False)):
            with self.subTest(size=size):
                self.service.reset()
                harness.clear_private_tmp()
                self.service.accept("T-limit")
                self.service.script(TOKEN_PATH, fill(head, " ", "}", size))
                run = self.send(agentid="1000003")
                if delivered:
                    self.assertDelivered(run)
                    target = self.service.requests(SEND_PATH)[0].target
                    self.assertTrue(target.endswith("=T-limit"), target)
                else:
                    self.assertReported(run, DECODE_FAILURE,
                                        token_failure=True)
                    self.assertEqual(run.lines[1], CUT_AT_THE_LIMIT,
                                     run.describe())

        head = '{"errcode":0,"errmsg":"'
        for size in (LIMIT - 1, LIMIT, LIMIT + 1):
            with self.subTest(answer=size):
                self.service.reset()
                self.service.script(SEND_PATH, fill(head, "y", '"}', size))
                run = self.send()
                self.assertEqual(run.status, 0, run.describe())
                whole = (head + "y" * (size - len(head) - 2) + '"}').encode()
                self.assertEqual(run.stdout, whole[:LIMIT] + b"\n")

    # -- the cache file ----------------------------------------------------

    def test_huge_cache_file_is_refreshed(self):
        # A fresh file of the user's own, far too long to be a token.
        os.makedirs(harness.CACHE_DIR, 0o755, exist_ok=True)
        path = self.cache_file()
        with open(path, "wb") as f:
            f.truncate(HUGE)
        os.chmod(path, 0o600)
        run, peak = self.send_measured()
        self.assertDelivered(run)
        self.assertEqual(len(self.service.requests(TOKEN_PATH)), 1)
        (token,) = self.known_tokens()
        self.assertEqual(self.stored(), token.encode())
        target = self.service.requests(SEND_PATH)[0].target
        self.assertTrue(target.endswith("=" + token), target)
        self.assertSmall(peak, run)


if __name__ == "__main__":
    unittest.main()
