"""Where the token cache lives in a shared /tmp, and what other users can
plant there: never followed, written or used; the user's own directory
beside a shared one that is not theirs alone.

Runs only with a private /tmp (tests/e2e/run.sh sets one up), so the
machine's real cache is never touched."""

import os
import shutil
import stat
import subprocess
import unittest

import harness
from cache_case import (CACHE_DIR, NOBODY, CacheTestCase, cache_file,
                        clear_tmp, read)
from harness import SEND_PATH, TAVRIN


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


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


if __name__ == "__main__":
    unittest.main()
