"""tavrin-queue's sends: what tavrin says is passed on, a message known not
delivered is kept, and what it cannot keep it says and exits 1."""

import os
import re
import subprocess

import harness
import queue_case
from harness import SECRET, SEND_PATH, TOKEN_PATH
from queue_case import KEPT, QueueTestCase


def setUpModule():
    queue_case.start()


def tearDownModule():
    queue_case.stop()


def msgid(answer):
    """ANSWER with the message's ID, which the service makes anew for each
    message, left out."""
    return re.sub(rb'"msgid":"[^"]*"', b'"msgid":""', answer)


class PassedOn(QueueTestCase):
    def test_tavrins_outcomes_pass_unchanged(self):
        """Every outcome but "not delivered" is tavrin's own: its output,
        its lines and its exit status; nothing is kept."""
        cases = [
            ("delivered", None, [], 0),
            ("refused", {"body": '{"errcode":40003,"errmsg":"invalid user"}'},
             [], 3),
            ("may have been delivered", {"close": "before_status",
                                         "sticky": True}, [], 4),
            ("bad option", None, ["-nosuch", "x"], 2),
        ]
        for label, answer, extra, status in cases:
            with self.subTest(label):
                self.service.reset()
                if answer:
                    self.service.script(SEND_PATH, answer)
                args = self.send_args(label) + extra
                direct = self.run_tavrin(args, argv0=os.path.join(
                    self.conf, "tavrin"))
                self.service.reset()
                if answer:
                    self.service.script(SEND_PATH, answer)
                run = self.queue(*args)
                info = run.describe() + "\n" + direct.describe()
                self.assertEqual(run.status, status, info)
                self.assertEqual(msgid(run.stdout), msgid(direct.stdout), info)
                self.assertEqual(run.stderr,
                                 direct.stderr.replace(
                                     harness.TAVRIN, self.conf + "/tavrin"),
                                 info)
                self.assertFalse(os.path.exists(
                    os.path.join(self.queue_dir, "new")) and
                    self.names("new"), info)


class Kept(QueueTestCase):
    def test_not_delivered_is_kept_once_in_its_own_queue(self):
        self.service_stopped()
        run = self.queue(*self.send_args("disk full on db1"))
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stdout, b"", run.describe())
        # tavrin's report first, then the one line that says where it is.
        m = KEPT.match(run.lines[-1])
        self.assertTrue(m, run.describe())
        self.assertRegex(m["cause"], "(?i)connect", run.describe())
        self.assertIn("发送请求错误", run.stderr)
        self.assertNotIn(SECRET, run.stderr)
        self.assertStates(new=[m["id"]])
        for path in [self.queue_dir] + [os.path.join(self.queue_dir, s)
                                        for s in queue_case.STATES]:
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o700, path)
        path = os.path.join(self.queue_dir, "new", m["id"])
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
        with open(path, "rb") as f:
            stored = f.read()
        self.assertIn(b"disk full on db1", stored)
        self.assertNotIn(SECRET.encode(), stored)

    def test_spool_directory_is_used_where_it_exists(self):
        os.mkdir(queue_case.SPOOL)
        self.addCleanup(subprocess.run, ["rm", "-rf", queue_case.SPOOL])
        os.chmod(queue_case.SPOOL, 0o1733)
        self.service_down()
        run = self.queue(*self.send_args())
        own = os.path.join(queue_case.SPOOL, "root")
        m = KEPT.match(run.lines[-1])
        self.assertTrue(m, run.describe())
        self.assertEqual(m["dir"], own)
        self.assertEqual(os.stat(own).st_mode & 0o7777, 0o700)
        self.assertEqual(self.names("new", own), [m["id"]])
        self.assertFalse(os.path.exists(self.state))


class NotKept(QueueTestCase):
    def assertNotKept(self, run, reason):
        info = run.describe()
        self.assertEqual(run.status, 1, info)
        self.assertRegex(run.lines[-1], r"^tavrin-queue: not delivered "
                         r"\(.+\), and not kept: " + reason + "$", info)
        self.assertNotIn(SECRET, run.stderr, info)

    def test_secret_on_the_command_line(self):
        self.service_down()
        run = self.queue(*self.send_args(corpsecret=SECRET))
        self.assertNotKept(run, re.escape(
            "a secret given on the command line is never stored; keep it in "
            + self.conf + "/tavrin.ini"))
        self.assertFalse(os.path.exists(self.queue_dir))

    def test_queue_directory_not_private(self):
        """A queue directory that is a link, another user's, or open to
        others is refused, with a line; nothing is written into it."""
        elsewhere = os.path.join(self.tmp, "elsewhere")
        cases = [
            ("a link", lambda: (os.mkdir(elsewhere, 0o700),
                                os.symlink(elsewhere, self.queue_dir)),
             "is a symbolic link"),
            ("another user's", lambda: (os.mkdir(self.queue_dir, 0o700),
                                        os.chown(self.queue_dir, 12345, 12345)),
             r"is owned by another user \(uid 12345\)"),
            ("writable by others", lambda: (os.mkdir(self.queue_dir),
                                            os.chmod(self.queue_dir, 0o777)),
             "is writable by group or others"),
        ]
        self.service_down()
        for label, plant, reason in cases:
            with self.subTest(label):
                subprocess.run(["rm", "-rf", self.state, elsewhere], check=True)
                os.makedirs(os.path.dirname(self.queue_dir))
                plant()
                run = self.queue(*self.send_args())
                self.assertNotKept(run, re.escape(self.queue_dir) + " " + reason)
                self.assertEqual(os.listdir(elsewhere) if label == "a link"
                                 else [], [])

    def test_spool_not_sticky_or_planted(self):
        os.mkdir(queue_case.SPOOL)
        self.addCleanup(subprocess.run, ["rm", "-rf", queue_case.SPOOL])
        own = os.path.join(queue_case.SPOOL, "root")
        # What root does about another user's directory at the user's name.
        fix = ("; as root, remove it and make it the user's: install -d -m "
               "0700 -o root " + own)
        cases = [
            ("spool open to all, not sticky",
             lambda: os.chmod(queue_case.SPOOL, 0o777),
             re.escape(queue_case.SPOOL) +
             " is writable by group or others and not sticky"),
            ("user's directory planted by another",
             lambda: (os.chmod(queue_case.SPOOL, 0o1733), os.mkdir(own, 0o700),
                      os.chown(own, 4242, 4242)),
             re.escape(own) + r" is owned by another user \(uid 4242\)" +
             re.escape(fix)),
            ("a link at the user's name",
             lambda: (os.chmod(queue_case.SPOOL, 0o1733),
                      os.symlink(self.tmp, own)),
             re.escape(own) + " is a symbolic link" + re.escape(fix)),
        ]
        self.service_down()
        for label, plant, reason in cases:
            with self.subTest(label):
                subprocess.run(["rm", "-rf", own], check=True)
                plant()
                self.assertNotKept(self.queue(*self.send_args()), reason)

    def test_full_file_system(self):
        os.makedirs(self.state)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k",
                        "tavrin-e2e-full", self.state], check=True)
        self.addCleanup(subprocess.run, ["umount", self.state])
        self.service_down()
        first = self.keep("before the disk filled")
        fd = os.open(os.path.join(self.state, "filler"),
                     os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        run = self.queue(*self.send_args("after"))
        self.assertNotKept(run, r"cannot write new/\d+: No space left on "
                           r"device")
        self.assertStates(new=[first])

    def test_tavrin_that_others_could_change_is_not_run(self):
        os.chmod(self.conf, 0o777)
        run = self.queue(*self.send_args())
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(run.lines, [
            "tavrin-queue: will not run %s/tavrin: %s is writable by group "
            "or others and not sticky; nothing sent" % (self.conf, self.conf)])
        self.assertNothingReachedService()
