"""tavrin-queue under load and under kills: 500 sends at once while the
service is away, and processes killed at random points of keeping and
flushing. No message kept is lost, none is sent twice.

These run in one flavour only (the normal build): they are the heaviest of
the suite, and what they show does not depend on how the program was
linked."""

import ctypes
import os
import random
import re
import signal
import subprocess
import time
import unittest

import queue_case
from harness import SEND_PATH, TOKEN_PATH
from queue_case import KEPT, QueueTestCase

OTHER_FLAVOUR = (os.environ.get("E2E_SANITIZED") == "1"
                 or os.environ.get("E2E_PORTABLE") == "1")


def setUpModule():
    if OTHER_FLAVOUR:
        raise unittest.SkipTest("run in the normal build's flavour only")
    queue_case.start()


def tearDownModule():
    queue_case.stop()


class Load(QueueTestCase):
    def start(self, *args):
        return subprocess.Popen(
            [self.program, *args], cwd=self.tmp, env=self.environment(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)

    def test_500_at_once_are_kept_then_delivered_once_in_order(self):
        count = 500
        # In the spool directory, as the packages make it: here on a file
        # system in memory, where syncing costs nothing.
        os.mkdir(queue_case.SPOOL)
        self.addCleanup(subprocess.run, ["rm", "-rf", queue_case.SPOOL])
        os.chmod(queue_case.SPOOL, 0o1733)
        self.queue_dir = os.path.join(queue_case.SPOOL, "root")
        self.service_down()
        runs = [self.start(*self.send_args("message %d" % i))
                for i in range(count)]
        kept = {}
        for i, proc in enumerate(runs):
            out, err = proc.communicate(timeout=600)
            lines = err.decode().splitlines()
            self.assertEqual(proc.returncode, 0, err)
            m = KEPT.match(lines[-1])
            self.assertTrue(m, err)
            kept[m["id"]] = "message %d" % i
        self.assertEqual(len(kept), count)
        self.assertEqual(self.names("new"), sorted(kept))

        self.service_up()
        run = self.queue("-flush", timeout=600)
        self.assertEqual(run.status, 0, run.describe())
        # Those kept first may be a minute old by now, and marked late.
        self.assertEqual([re.sub(r"^\[first tried [^]]+\]\n", "", text)
                          for text in self.delivered()],
                         [kept[i] for i in sorted(kept)])
        self.assertStates()

    def test_killed_at_random_points_lose_nothing_and_send_nothing_twice(self):
        """Rounds of sends killed at random points while the service turns
        every request away (503: not processed), then a flush killed at a
        random point while it takes them; a last flush runs to its end.
        Every message reported kept is delivered or held, none twice."""
        seed = os.environ.get("E2E_SEED") or str(random.randrange(10**6))
        rng = random.Random(seed)
        info = "E2E_SEED=" + seed
        # The sends that a killed flush started go on; they are waited for
        # before the service's log is read.
        become_subreaper()
        reported, attempted, delivered = set(), [], []
        for round_ in range(8):
            for path in (TOKEN_PATH, SEND_PATH):
                self.service.script(path, {"status": 503, "sticky": True})
            for i in range(5):
                text = "round %d message %d" % (round_, i)
                attempted.append(text)
                proc = self.start(*self.send_args(text))
                if i % 2:
                    time.sleep(rng.uniform(0, 0.3))
                    proc.send_signal(signal.SIGKILL)
                _, err = proc.communicate(timeout=60)
                if proc.returncode == 0 and any(
                        KEPT.match(line) for line in err.decode().splitlines()):
                    reported.add(text)
            reap_orphans()
            delivered += self.delivered()
            self.service.reset()
            proc = self.start("-flush")
            time.sleep(rng.uniform(0, 0.6))
            proc.send_signal(signal.SIGKILL)
            proc.communicate(timeout=60)
            reap_orphans()
        run = self.queue("-flush", timeout=300)
        self.assertEqual(run.status, 0, run.describe())
        delivered += self.delivered()

        info += "\n" + run.describe()
        self.assertEqual(len(delivered), len(set(delivered)), info)
        held = []
        for name in self.names("held"):
            with open(os.path.join(self.queue_dir, "held", name), "rb") as f:
                data = f.read()
            held += [t for t in attempted if t.encode() + b"\n" in data]
        self.assertFalse(reported - set(delivered) - set(held), info)
        self.assertFalse(set(delivered) - set(attempted), info)
        self.assertEqual(self.names("new"), [], info)
        self.assertEqual(self.names("sending"), [], info)
        self.assertEqual(self.names("failed"), [], info)
        self.assertTrue(reported, info)


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the parent of the orphans of its children."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_orphans():
    """Waits for every tavrin run that a killed tavrin-queue left."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == os.getpid() and comm.startswith("tavrin"):
            os.waitpid(int(pid), 0)
