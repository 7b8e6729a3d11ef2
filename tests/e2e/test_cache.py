"""The token cache in /tmp/.tavrin: reuse, refresh, never a stored failure,
and safety against what other users can plant in a shared /tmp.

Runs only with a private /tmp (tests/e2e/run.sh sets one up), so the
machine's real cache is never touched."""

import calendar
import os
import re
import shutil
import stat
import subprocess
import time
import unittest

import harness
from harness import SEND_PATH, TAVRIN, TOKEN_PATH, TavrinTestCase

CACHE_DIR = "/tmp/.tavrin"
LIFETIME = 7129
# How far from the lifetime a file's age is set when a test means it to be
# fresh: the run that then looks at it may start and go slowly.
MARGIN = 60
NOBODY = 65534


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


def cache_file(agentid):
    return os.path.join(CACHE_DIR, "token_%s.tmp" % agentid)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def set_age(path, seconds):
    """Gives PATH a modification time SECONDS before now, in whole seconds
    as the age rule counts them.

    A run looks at the file later, so the age it sees is SECONDS or more
    (less only by the kernel's clock tick, never by a whole second): an age
    meant to be stale may sit just above the lifetime, one meant to be
    fresh stays MARGIN below it. The exact boundary is the unit tests'.
    SECONDS may also be "earliest" or "latest": the earliest or latest
    modification time a file can carry, at the ends of a 64-bit count; or
    "2040": the first of January 2040, beyond what a 32-bit time_t holds.
    """
    when = {"earliest": -2**63, "latest": 2**63 - 1,
            "2040": calendar.timegm((2040, 1, 1, 0, 0, 0))}.get(seconds)
    if when is None:
        when = int(time.time()) - seconds
    os.utime(path, (when, when), follow_symlinks=False)


clear_tmp = harness.clear_private_tmp


class CacheTestCase(TavrinTestCase):
    AGENT = "1000002"

    def setUp(self):
        super().setUp()
        clear_tmp()

    def store(self, content, agentid=AGENT, age=0, mode=0o600, owner=None):
        """Puts a cache file in place as an earlier run would have, with a
        token the service takes."""
        self.service.accept(content)
        os.makedirs(CACHE_DIR, 0o755, exist_ok=True)
        path = cache_file(agentid)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(CACHE_DIR, owner, owner)
            os.chown(path, owner, owner)
        set_age(path, age)
        return path

    def token_requests(self):
        return len(self.service.requests(TOKEN_PATH))

    def sent_token(self):
        """The access token of the last message send."""
        target = self.service.requests(SEND_PATH)[-1].target
        return target.split("access_token=", 1)[1]

    def issued(self):
        (token,) = self.known_tokens()
        return token

    def all_at_once(self, argv, runs, env, cwd):
        """RUNS runs of ARGV started at once, each with a message of its own
        ("alert N"): every one delivered, with nothing on standard error."""
        procs = [subprocess.Popen(argv + ["alert %d" % i], env=env, cwd=cwd,
                                  stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
                 for i in range(runs)]
        results = [(p.wait(60), *p.communicate()) for p in procs]
        for status, out, err in results:
            self.assertEqual((status, err), (0, b""), out)
            self.assertIn(b'"errcode":0', out)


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


@unittest.skipUnless(os.geteuid() == 0, "needs root to plant other users' files")
class PlantedInTmp(CacheTestCase):
    """What another user can put at the cache's names is never followed,
    written or used; the run reports it once and still delivers."""

    def assertWithoutCache(self, run, path, why):
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(
            run.stderr, "tavrin: token cache not used: %s %s\n" % (path, why))
        self.assertEqual(self.token_requests(), 1)

    def test_planted_file(self):
        victim = "/tmp/victim"
        cases = [
            ("symbolic link", lambda p: os.symlink(victim, p),
             "is a symbolic link"),
            ("another user's file",
             lambda p: (self.store(b"PLANTED", mode=0o666),
                        os.chown(p, NOBODY, NOBODY)),
             "is owned by another user (uid %d)" % NOBODY),
            ("fifo", os.mkfifo, "is not a regular file"),
            ("directory", os.mkdir, "is not a regular file"),
        ]
        for label, plant, why in cases:
            with self.subTest(label):
                clear_tmp()
                self.service.reset()
                with open(victim, "wb") as f:
                    f.write(b"KEEP")
                os.makedirs(CACHE_DIR, 0o755, exist_ok=True)
                path = cache_file(self.AGENT)
                plant(path)
                before = os.lstat(path)
                run = self.send(agentid=self.AGENT)
                self.assertWithoutCache(run, path, why)
                self.assertNotEqual(self.sent_token(), "PLANTED")
                self.assertEqual(read(victim), b"KEEP")
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mtime, after.st_size),
                                 (before.st_ino, before.st_mtime,
                                  before.st_size))

    def test_agent_id_cannot_leave_the_directory(self):
        os.makedirs(CACHE_DIR + "/token_x", 0o755)
        run = self.send(agentid="x/../../outside")
        self.assertEqual(run.status, 0, run.describe())
        self.assertIn("token cache not used", run.stderr)
        self.assertFalse(os.path.exists("/tmp/outside.tmp"))
        self.assertEqual(os.listdir(CACHE_DIR + "/token_x"), [])


def own_dir(uid):
    """The cache directory of user UID when /tmp/.tavrin is not theirs."""
    return "%s-%d" % (CACHE_DIR, uid)


def snapshot(path):
    """What PATH is and holds, links not followed: its own status, and the
    name, content and status of each entry of a directory."""
    def status(p):
        st = os.lstat(p)
        return (st.st_mode, st.st_uid, st.st_ino, st.st_size, st.st_mtime_ns)

    def content(p):
        if os.path.islink(p):
            return os.readlink(p)
        return read(p) if os.path.isfile(p) else None

    entries = None
    if os.path.isdir(path) and not os.path.islink(path):
        entries = sorted((name, status(os.path.join(path, name)),
                          content(os.path.join(path, name)))
                         for name in os.listdir(path))
    return status(path), content(path), entries


@unittest.skipUnless(os.geteuid() == 0, "needs root to plant other users' files")
class OwnCacheBesideAShared(CacheTestCase):
    """A /tmp/.tavrin that is not the user's alone (another user's, one
    others may write, a symbolic link, a file) is left as it is: the user's
    own /tmp/.tavrin-UID serves instead, silently. Only when that cannot be
    used either does the run go without a cache, saying so once."""

    def plant_cases(self):
        elsewhere = "/tmp/elsewhere"

        def owned_by(uid, mode):
            def plant():
                os.mkdir(CACHE_DIR)
                os.chmod(CACHE_DIR, mode)
                self.store(b"PLANTED", owner=uid)
            return plant

        return [
            ("another user's", owned_by(NOBODY, 0o755),
             "is owned by another user (uid %d)" % NOBODY),
            ("writable by others", owned_by(0, 0o777),
             "is writable by group or others"),
            ("symbolic link", lambda: (os.mkdir(elsewhere, 0o700),
                                       os.symlink(elsewhere, CACHE_DIR)),
             "is a symbolic link"),
            ("a file", lambda: open(CACHE_DIR, "w").close(),
             "is not a directory"),
        ]

    def test_own_directory_serves_instead(self):
        for label, plant, _ in self.plant_cases():
            with self.subTest(label):
                clear_tmp()
                self.service.reset()
                plant()
                before = snapshot(CACHE_DIR), snapshot("/tmp")[2]
                for _ in range(2):
                    self.assertDelivered(self.send(agentid=self.AGENT))
                self.assertEqual(self.token_requests(), 1)
                self.assertEqual(self.sent_token(), self.issued())
                own = own_dir(0)
                path = os.path.join(own, "token_%s.tmp" % self.AGENT)
                self.assertEqual(read(path), self.issued().encode())
                self.assertEqual(stat.S_IMODE(os.stat(own).st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                after = snapshot(CACHE_DIR), [
                    e for e in snapshot("/tmp")[2] if e[0] != os.path.basename(own)]
                self.assertEqual(after, before)

    def test_neither_usable_goes_without_a_cache(self):
        for label, plant, why in self.plant_cases():
            with self.subTest(label):
                clear_tmp()
                self.service.reset()
                plant()
                os.symlink("/tmp/victim", own_dir(0))
                before = snapshot("/tmp")
                for run in range(1, 3):
                    run = self.send(agentid=self.AGENT)
                    self.assertEqual(run.status, 0, run.describe())
                    self.assertEqual(
                        run.stderr, "tavrin: token cache not used: %s %s, and "
                        "%s is a symbolic link\n" % (CACHE_DIR, why,
                                                      own_dir(0)))
                self.assertEqual(self.token_requests(), 2)
                self.assertEqual(snapshot("/tmp"), before)
                self.assertFalse(os.path.lexists("/tmp/victim"))


class AsAnotherUser(CacheTestCase):
    """Runs as an unprivileged user (setpriv), for what root cannot show."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        # Everything the run needs must be reachable for that user.
        self.ca = "/tmp/ca.pem"
        shutil.copy(self.service.ca_file, self.ca)
        os.chmod(self.ca, 0o644)
        probe = subprocess.run(self.as_nobody(harness.emulated([TAVRIN, "-h"])),
                               capture_output=True)
        if probe.returncode != 2:
            self.skipTest("the binary is not executable by uid %d" % NOBODY)

    @staticmethod
    def as_nobody(argv, argv0=None):
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                "--clear-groups", *argv]

    def send_as_nobody(self):
        cwd = "/tmp/cwd"
        os.makedirs(cwd, 0o777, exist_ok=True)
        os.chmod(cwd, 0o777)
        return self.send(agentid=self.AGENT, env={"SSL_CERT_FILE": self.ca},
                         run_options={"wrap": self.as_nobody, "cwd": cwd})

    def test_read_only_file_is_never_used_nor_changed(self):
        path = self.store(b"STORED", mode=0o400, owner=NOBODY, age=10)
        for _ in range(2):
            self.assertDelivered(self.send_as_nobody())
        self.assertEqual(self.token_requests(), 2)
        self.assertEqual(read(path), b"STORED")

    def test_beside_roots_directory(self):
        # An administrator tried the program as root first.
        os.mkdir(CACHE_DIR, 0o755)
        for _ in range(2):
            self.assertDelivered(self.send_as_nobody())
        self.assertEqual(self.token_requests(), 1)
        own = own_dir(NOBODY)
        st = os.stat(own)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (NOBODY, 0o700))
        st = os.stat(os.path.join(own, "token_%s.tmp" % self.AGENT))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (NOBODY, 0o600))
        self.assertEqual(os.listdir(CACHE_DIR), [])

    @harness.skip_if_emulated(
        "twenty emulated TLS handshakes at once on a few cores miss the 1 s "
        "send limit")
    def test_twenty_at_once_beside_roots_directory_ask_once(self):
        # The lock lives in the user's own directory as well.
        runs = 20
        os.mkdir(CACHE_DIR, 0o755)
        argv = self.as_nobody(harness.emulated([TAVRIN]) + [
            "-corpid", harness.CORPID, "-corpsecret", harness.SECRET,
            "-agentid", self.AGENT, "-user", "u", "-msg"])
        self.all_at_once(argv, runs,
                         self.environment({"SSL_CERT_FILE": self.ca}), "/")
        self.assertEqual(self.token_requests(), 1)
        self.assertEqual(len(self.service.requests(SEND_PATH)), runs)
        self.assertEqual(os.listdir(CACHE_DIR), [])

    def test_own_cache_works(self):
        for _ in range(2):
            self.assertDelivered(self.send_as_nobody())
        self.assertEqual(self.token_requests(), 1)
        st = os.stat(cache_file(self.AGENT))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (NOBODY, 0o600))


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


if __name__ == "__main__":
    unittest.main()
