"""The token cache in /tmp/.tavrin: reuse, refresh, never a stored failure,
what killed runs leave, and a cached token that the service turns away.

Runs only with a private /tmp (tests/e2e/run.sh sets one up), so the
machine's real cache is never touched."""

import os
import re
import stat
import subprocess
import time
import unittest

import harness
from cache_case import (CACHE_DIR, LIFETIME, MARGIN, NOBODY, CacheTestCase,
                        cache_file, clear_tmp, read, set_age)
from harness import SEND_PATH, TAVRIN, TOKEN_PATH


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


class StoreAndReuse(CacheTestCase):
    def test_first_run_stores_and_the_next_reuses(self):
        run = self.send(agentid=self.AGENT)
        self.assertDelivered(run)
        path = cache_file(self.AGENT)
        self.assertEqual(read(path), self.issued().encode())
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(CACHE_DIR).st_mode), 0o755)

        set_age(path, 100)
        run = self.send(agentid=self.AGENT, msg="second")
        self.assertDelivered(run)
        self.assertEqual(self.token_requests(), 1)
        self.assertEqual(self.sent_token(), self.issued())

    def test_each_agent_id_has_its_own_file(self):
        for agentid in ("5", "6", ""):
            self.assertDelivered(self.send(agentid=agentid))
        tokens = {read(cache_file(a)) for a in ("5", "6", "")}
        self.assertEqual(len(tokens), 3)
        self.assertEqual(tokens, {t.encode() for t in self.known_tokens()})

    def test_age_threshold(self):
        # A file dated ahead of the clock was written before the clock was
        # set back: how old its token is cannot be told, so it is
        # refreshed however little or much it is ahead. A date past 2038
        # is one a program with a 32-bit time_t cannot even read.
        cases = [(LIFETIME - MARGIN, False), (LIFETIME + 1, True),
                 (10 * 86400, True), (-300, True), (-86400, True),
                 ("2040", True), ("earliest", True), ("latest", True)]
        for age, refreshed in cases:
            with self.subTest(age=age):
                self.service.reset()
                path = self.store(b"STORED", age=age)
                before = time.time()
                self.assertDelivered(self.send(agentid=self.AGENT))
                self.assertEqual(self.token_requests(), int(refreshed))
                if refreshed:
                    self.assertEqual(read(path), self.issued().encode())
                    # Written now, so the next run finds it fresh.
                    self.assertGreaterEqual(os.stat(path).st_mtime,
                                            before - 1)
                else:
                    self.assertEqual(self.sent_token(), "STORED")

    def test_shorter_token_replaces_the_whole_file(self):
        path = self.store(b"L" * 200, age=LIFETIME + 10)
        self.service.script(TOKEN_PATH, {"body": '{"access_token":"T1"}'})
        self.assertDelivered(self.send(agentid=self.AGENT))
        self.assertEqual(read(path), b"T1")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)


class NoFailureIsStored(CacheTestCase):
    def test_failed_refresh_leaves_the_file_and_the_next_run_asks(self):
        failures = [
            ("status 500", {"status": 500}),
            ("not json", {"body": "<html>"}),
            ("no token", {"body": '{"errcode":40001,"errmsg":"bad"}'}),
            # The send cannot put it into its address ("请求地址错误"):
            # kept, it would fail every run until it went stale.
            ("token with a control byte",
             {"body": '{"access_token":"T\\u0001X"}'}),
        ]
        for label, answer in failures:
            for before in (None, b"OLDTOKEN"):
                with self.subTest(label, before=before):
                    clear_tmp()
                    self.service.reset()
                    path = cache_file(self.AGENT)
                    if before:
                        self.store(before, age=LIFETIME + 60)
                        mtime = os.stat(path).st_mtime
                    self.service.script(TOKEN_PATH, answer)
                    self.send(agentid=self.AGENT)
                    # A newly made file stays empty; an old one untouched.
                    self.assertEqual(read(path), before or b"")
                    if before:
                        self.assertEqual(os.stat(path).st_mtime, mtime)

                    run = self.send(agentid=self.AGENT)
                    self.assertDelivered(run)
                    self.assertEqual(self.token_requests(), 2)
                    self.assertEqual(read(path),
                                     self.issued().encode())

    def test_empty_token_is_sent_but_not_kept(self):
        self.service.script(TOKEN_PATH, {"body": '{"errcode":0}'})
        run = self.send(agentid=self.AGENT)
        # Sent with the empty token, which the service refuses.
        self.assertEqual(run.status, 3, run.describe())
        self.assertTrue(self.service.requests(SEND_PATH)[0].target.endswith(
            "access_token="))
        self.assertEqual(read(cache_file(self.AGENT)), b"")

    def test_stored_marker_or_empty_file_is_no_token(self):
        # A token no send can carry (kept by an earlier version) neither.
        for content in (b"error", b"", b"T\x01X"):
            with self.subTest(content=content):
                self.service.reset()
                path = self.store(content, age=10)
                run = self.send(agentid=self.AGENT)
                self.assertDelivered(run)
                self.assertEqual(self.token_requests(), 1)
                self.assertEqual(read(path), self.issued().encode())


class LeftoverTemporaryFiles(CacheTestCase):
    """A run killed between writing its temporary file and renaming it
    into place leaves the file, its token inside. The next refresh, under
    the lock, removes those whose writer no longer exists: the user's own
    files of that name only."""

    def plant(self, name, owner=None):
        path = os.path.join(CACHE_DIR, name)
        with open(path, "wb") as f:
            f.write(b"LEFTOVER-TOKEN")
        os.chmod(path, 0o600)
        if owner is not None:
            os.chown(path, owner, owner)
        return name

    def test_refresh_removes_what_dead_runs_left(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        self.store(b"OLD", age=LIFETIME + 100)
        removed = {self.plant(".token.%d.123456" % gone.pid)}
        kept = {
            # Its writer lives: it may be about to rename it.
            self.plant(".token.%d.654321" % os.getpid()),
            # Not a name the program writes.
            self.plant(".token.%d" % gone.pid),
            self.plant(".token.%d.1.x" % gone.pid),
            self.plant("token.%d.1" % gone.pid),
        }
        if os.geteuid() == 0:
            kept.add(self.plant(".token.%d.7" % gone.pid, owner=NOBODY))
        run = self.send(agentid=self.AGENT)
        self.assertDelivered(run)
        self.assertEqual(self.token_requests(), 1)
        left = set(os.listdir(CACHE_DIR))
        self.assertEqual(left & removed, set())
        self.assertEqual(left & kept, kept)

        # A run that finds a fresh token refreshes nothing, and removes
        # nothing.
        removed = {self.plant(".token.%d.123457" % gone.pid)}
        self.assertDelivered(self.send(agentid=self.AGENT))
        self.assertEqual(self.token_requests(), 1)
        self.assertEqual(set(os.listdir(CACHE_DIR)) & removed, removed)


REFUSED = "tavrin: message refused by the service: errcode "


def message_body(content, agentid):
    """The body of a message to user u with CONTENT (plain ASCII)."""
    return ('{"touser":"u","toparty":"","totag":"","msgtype":"text",'
            '"agentid":"%s","text":{"content":"%s"}}'
            % (agentid, content)).encode()


class TurnedAwayToken(CacheTestCase):
    """A token from the cache file that the service turns away as expired
    or invalid before the file is due is replaced once: one token request,
    one more send, and the new token stored for the runs after."""

    OLD = "T-OLD-cached"

    def plant_turned_away(self, errcode=42001):
        path = self.store(self.OLD.encode(), age=100)
        self.service.turn_away(self.OLD, errcode)
        return path

    def sent_tokens(self):
        return [r.target.split("access_token=", 1)[1]
                for r in self.service.requests(SEND_PATH)]

    def test_each_code_renews_once_and_the_next_run_reuses(self):
        for code in (40001, 40014, 42001):
            with self.subTest(errcode=code):
                clear_tmp()
                self.service.reset()
                path = self.plant_turned_away(code)
                run = self.send(agentid=self.AGENT)
                self.assertDelivered(run)
                self.assertEqual(self.token_requests(), 1)
                new = self.issued()
                self.assertEqual(self.sent_tokens(), [self.OLD, new])
                # The second answer alone is the run's answer.
                second = self.service.requests(SEND_PATH)[1]
                self.assertEqual(run.stdout, second.response_body + b"\n")
                self.assertIn(b'"errcode":0', run.stdout)
                self.assertEqual(read(path), new.encode())
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                self.assertNoSecrets(run, self.OLD)

                run = self.send(agentid=self.AGENT, msg="next")
                self.assertDelivered(run)
                self.assertEqual(self.token_requests(), 1)
                self.assertEqual(self.sent_tokens()[2:], [new])

    def test_a_fresh_token_is_not_renewed(self):
        self.service.script(TOKEN_PATH, {"body": '{"access_token":"T-NEW"}'})
        self.service.turn_away("T-NEW", 42001)
        run = self.send(agentid=self.AGENT)
        self.assertEqual(run.status, 3, run.describe())
        self.assertEqual(run.lines, [REFUSED + "42001, access_token expired"])
        self.assertEqual(self.token_requests(), 1)
        self.assertEqual(self.sent_tokens(), ["T-NEW"])

    def test_the_new_token_turned_away_too_ends_the_run(self):
        # The new token comes into being during the run, and is masked in
        # the refusal's text, which quotes it, like the first.
        self.plant_turned_away(40014)
        self.service.script(TOKEN_PATH, {"body": '{"access_token":"T-NEW"}'})
        second = ('{"errcode":40014,"errmsg":"invalid access_token T-NEW, '
                  'not T-OLD-cached"}')
        self.service.script(SEND_PATH, {"default": True}, {"body": second})
        run = self.send(agentid=self.AGENT)
        self.assertEqual(run.status, 3, run.describe())
        self.assertEqual(run.stdout, second.encode() + b"\n")
        self.assertEqual(run.lines, [
            REFUSED + "40014, invalid access_token ******, not ******"])
        self.assertEqual(self.sent_tokens(), [self.OLD, "T-NEW"])
        self.assertEqual(self.token_requests(), 1)
        self.assertNoSecrets(run, "T-NEW", self.OLD)

    def test_failed_renewal_reports_and_the_next_run_asks(self):
        # A token answer with an error code and no token is a refusal: no
        # second send with no token.
        cases = [
            ({"status": 500}, "returned HTTP status 500 Internal Server Error"),
            ({"body": '{"errcode":40001,"errmsg":"invalid credential"}'},
             "tavrin: token refused by the service: errcode 40001, invalid "
             "credential"),
        ]
        for answer, line in cases:
            with self.subTest(line):
                clear_tmp()
                self.service.reset()
                path = self.plant_turned_away()
                self.service.script(TOKEN_PATH, answer)
                run = self.send(agentid=self.AGENT)
                self.assertReported(run, re.escape(line), True, self.OLD)
                self.assertEqual(
                    [(r.method, r.path) for r in self.service.requests()],
                    [("POST", SEND_PATH), ("GET", TOKEN_PATH)])
                self.assertEqual(read(path), self.OLD.encode())
                self.assertEqual(os.stat(path).st_mtime, 0)  # dated stale

                run = self.send(agentid=self.AGENT, msg="next")
                self.assertDelivered(run)
                self.assertEqual(self.token_requests(), 2)
                self.assertEqual(self.sent_tokens()[1:], [self.issued()])
                self.assertEqual(read(path), self.issued().encode())

    def test_other_refusals_keep_the_token(self):
        path = self.store(self.OLD.encode(), age=100)
        before = os.stat(path)
        self.service.script(SEND_PATH, {
            "body": '{"errcode":81013,"errmsg":"user & party & tag all '
                    'invalid"}'})
        run = self.send(agentid=self.AGENT)
        self.assertEqual(run.status, 3, run.describe())
        self.assertEqual(run.lines,
                         [REFUSED + "81013, user & party & tag all invalid"])
        self.assertEqual(self.token_requests(), 0)
        self.assertEqual(self.sent_tokens(), [self.OLD])
        self.assertEqual(read(path), self.OLD.encode())
        self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)

    def test_renewal_takes_the_credentials_from_tavrin_ini(self):
        self.plant_turned_away()
        conf = os.path.join(self.tmp, "conf")
        os.mkdir(conf, 0o755)
        ini = os.path.join(conf, "tavrin.ini")
        with open(ini, "w") as f:
            f.write("[tavrin]\ncorpid=wwfile\ncorpsecret=FiLe-SeCrEt-9\n")
        os.chmod(ini, 0o600)
        run = self.send(agentid=self.AGENT, run_options={
            "argv0": os.path.join(conf, "tavrin")})
        self.assertDelivered(run)
        (request,) = self.service.requests(TOKEN_PATH)
        self.assertEqual(request.query,
                         "corpid=wwfile&corpsecret=FiLe-SeCrEt-9")

    @harness.skip_if_emulated(
        "twenty emulated TLS handshakes at once on a few cores miss the 1 s "
        "send limit")
    def test_twenty_runs_at_once_ask_for_one_token(self):
        runs = 20
        path = self.plant_turned_away()
        argv = harness.emulated([TAVRIN]) + [
            "-corpid", harness.CORPID, "-corpsecret", harness.SECRET,
            "-agentid", self.AGENT, "-user", "u", "-msg"]
        self.all_at_once(argv, runs, self.environment(), self.tmp)
        self.assertEqual(self.token_requests(), 1)
        new = self.issued()
        self.assertEqual(read(path), new.encode())
        # Each alert went out at most once with the old token (a run that
        # starts after the renewal finds the new one in the file), and was
        # delivered once, with the new one.
        self.assertLessEqual(self.sent_tokens().count(self.OLD), runs)
        delivered = sorted(r.body for r in self.service.requests(SEND_PATH)
                           if r.target.endswith("=" + new))
        self.assertEqual(delivered, sorted(
            message_body("alert %d" % i, self.AGENT) for i in range(runs)))


if __name__ == "__main__":
    unittest.main()
