"""What the test modules of tavrin-queue share: a directory of links as an
installation makes them (tavrin, tavrin-queue and tavrin.ini side by side),
the queue's places, the service going away and coming back, and reading
what the service received.

Under a user-mode emulator the links are scripts that run the programs
through it (harness.install_program): tavrin-queue starts the tavrin
beside it, which the emulator would not follow into another processor's
program, and so starts it emulated."""

import json
import os
import re
import subprocess
import time

import harness
from harness import CORPID, SECRET, SEND_PATH, TOKEN_PATH, TavrinTestCase

TAVRIN_QUEUE = os.path.abspath(
    os.environ.get("TAVRIN_QUEUE")
    or os.path.join(os.path.dirname(harness.TAVRIN), "tavrin-queue"))
SPOOL = "/var/spool/tavrin"
AGENT = "1000002"
STATES = ("tmp", "new", "sending", "held", "failed")
KEPT = re.compile(
    r"^tavrin-queue: not delivered now \((?P<cause>.+)\): kept as "
    r"(?P<id>\d+) in (?P<dir>/.+), sent again when the service answers$")

# The machine's own spool is hidden by a file system of the module's own,
# mounted over /var/spool in the tests' private mount namespace.
_spool_mounted = False


def start():
    """setUpModule: the stand-in, and an empty /var/spool of the module's
    own (tests/e2e/run.sh runs each module in a private mount namespace)."""
    global _spool_mounted
    harness.start_service()
    if not os.access(TAVRIN_QUEUE, os.X_OK):
        raise RuntimeError("no tavrin-queue at %s (set TAVRIN_QUEUE)"
                           % TAVRIN_QUEUE)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=64m",
                    "tavrin-e2e-spool", "/var/spool"], check=True)
    _spool_mounted = True


def stop():
    global _spool_mounted
    if _spool_mounted:
        subprocess.run(["umount", "/var/spool"], check=False)
        _spool_mounted = False
    harness.stop_service()


def message_file_time(path):
    with open(path, "rb") as f:
        m = re.search(rb"\nfirst-tried \d+\n(\d+)\n", f.read())
    return int(m.group(1))


def set_first_tried(path, when):
    """Makes the message file at PATH say it was first tried at WHEN."""
    with open(path, "rb") as f:
        data = f.read()
    digits = str(int(when)).encode()
    data = re.sub(rb"\nfirst-tried \d+\n\d+\n",
                  b"\nfirst-tried %d\n%s\n" % (len(digits), digits), data,
                  count=1)
    with open(path, "wb") as f:
        f.write(data)


class QueueTestCase(TavrinTestCase):
    """A fresh installation directory and queue for every test, the
    service up at the start and the end."""

    def setUp(self):
        super().setUp()
        self.conf = os.path.join(self.tmp, "etc")
        os.mkdir(self.conf)
        os.chmod(self.conf, 0o755)
        harness.install_program(os.path.join(self.conf, "tavrin"),
                                harness.TAVRIN)
        self.program = os.path.join(self.conf, "tavrin-queue")
        harness.install_program(self.program, TAVRIN_QUEUE)
        ini = os.path.join(self.conf, "tavrin.ini")
        with open(ini, "w") as f:
            f.write("[tavrin]\ncorpid=%s\ncorpsecret=%s\n" % (CORPID, SECRET))
        os.chmod(ini, 0o600)
        self.state = os.path.join(self.tmp, "state")
        self.queue_dir = os.path.join(self.state, "tavrin", "queue")
        self.addCleanup(self.service_up)

    # -- the service -------------------------------------------------------

    def service_down(self):
        """Has the service turn every request away with 503 (not
        processed): tavrin exits 1, as when it cannot be reached."""
        for path in (TOKEN_PATH, SEND_PATH):
            self.service.script(path, {"status": 503, "sticky": True})

    def service_stopped(self):
        """Stops the stand-in: every connection is refused."""
        harness.service().stop()

    def service_up(self):
        """The service answers again: the stand-in started anew where it
        was stopped, else its scripts (and its log) reset."""
        current = harness.service()
        if current.process.poll() is None:
            current.reset()
            return
        self.service = harness.restart_service()
        # The tokens cached before were the old stand-in's.
        harness.clear_private_tmp()

    def delivered(self):
        """The texts of the messages the service took (answered with
        errcode 0), in the order received."""
        texts = []
        for r in self.service.requests(SEND_PATH):
            try:
                answer = json.loads(r.response_body or b"null")
            except ValueError:
                continue
            if isinstance(answer, dict) and answer.get("errcode") == 0:
                texts.append(json.loads(r.body)["text"]["content"])
        return texts

    # -- running -----------------------------------------------------------

    def environment(self, extra=None):
        env = {"XDG_STATE_HOME": self.state}
        env.update(extra or {})
        return super().environment(env)

    def queue(self, *args, stdin=None, env=None, program=None, timeout=120):
        """Runs tavrin-queue (through the link in the installation
        directory) with ARGS; STDIN, bytes, is its standard input."""
        program = program or self.program
        start = time.monotonic()
        proc = subprocess.run(
            [program, *args], cwd=self.tmp, env=self.environment(env),
            input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
            capture_output=True, timeout=timeout)
        return harness.Run(list(args), proc.stdout,
                           proc.stderr.decode("utf-8", "surrogateescape"),
                           proc.returncode, time.monotonic() - start)

    def send_args(self, msg="hello", **options):
        args = ["-agentid", AGENT, "-user", "zhangsan"]
        for name, value in options.items():
            args += ["-" + name, value]
        if msg is not None:
            args += ["-msg", msg]
        return args

    def keep(self, msg="hello", queue_dir=None, **options):
        """Sends while the service is down: the message is kept, in
        QUEUE_DIR (default: the one under the state home). Returns its
        ID."""
        run = self.queue(*self.send_args(msg, **options))
        self.assertEqual(run.status, 0, run.describe())
        m = KEPT.match(run.lines[-1])
        self.assertTrue(m, run.describe())
        self.assertEqual(m["dir"], queue_dir or self.queue_dir)
        return m["id"]

    def make_spool(self, mode=0o1733):
        """Makes the spool directory, as the packages do; returns the
        path of the user's queue in it (not made)."""
        os.mkdir(SPOOL)
        self.addCleanup(subprocess.run, ["rm", "-rf", SPOOL])
        os.chmod(SPOOL, mode)
        return os.path.join(SPOOL, "root")

    # -- the queue's files -------------------------------------------------

    def names(self, state, queue_dir=None):
        path = os.path.join(queue_dir or self.queue_dir, state)
        return sorted(n for n in os.listdir(path)
                      if not n.startswith(".") and not n.endswith(".why"))

    def reason(self, state, name):
        with open(os.path.join(self.queue_dir, state, name + ".why")) as f:
            return f.read()

    def assertStates(self, **expected):
        """Each state holds the names given (none where not given)."""
        for state in STATES:
            self.assertEqual(self.names(state), sorted(expected.get(state, [])),
                             state)
