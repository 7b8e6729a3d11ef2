"""What the tests of the monitoring systems' examples in examples/ share
(test_examples_*.py): a test case that installs an example as a user would
and sees what the service received, and a check whose output is hostile.

The failing check's output is hostile (quotes, $(...), backticks, a
semicolon, line feeds, a backslash sequence, non-ASCII text): it has to
arrive in the message exactly, and nothing of it may run. Each example is
installed as a user would: copied, with the lines its README says to
change pointing at a symbolic link to the built program, with tavrin.ini
(mode 0600, root's) beside the link and no secret on any command line.
"""

import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import time

import harness
from harness import CORPID, SEND_PATH, TOKEN_PATH, TavrinTestCase

EXAMPLES = os.path.join(harness.REPO, "examples")
# tavrin-queue as built: beside tavrin, unless TAVRIN_QUEUE names it.
TAVRIN_QUEUE = os.path.abspath(
    os.environ.get("TAVRIN_QUEUE")
    or os.path.join(os.path.dirname(harness.TAVRIN), "tavrin-queue"))
# Where each example calls the program: a link to tavrin-queue (or tavrin)
# beside the link to tavrin and the tavrin.ini of the user it runs as, as
# examples/README.md sets it up.
INSTALLED_TAVRIN = re.compile(r"/etc/tavrin/[a-z]+/tavrin(?:-queue)?")
INSTALLED_SCRIPTS = "/usr/local/lib/tavrin"
INI_SECRET = "IniSeCrEt-3b8a"

# Files a piece of the text would create if any of it ran as a command.
MARKERS = ("/tmp/pwned-dollar", "/tmp/pwned-tick", "/tmp/pwned-semi",
           "/tmp/pwned-amp")
# No "|": Nagios cuts the output at it (what follows is performance data).
HOSTILE = ("disk \"/var\" 'full' $(touch /tmp/pwned-dollar) "
           "`touch /tmp/pwned-tick`; touch /tmp/pwned-semi\n"
           "ünïcødé 日本語 & touch /tmp/pwned-amp $HOME C:\\new \\ %s\n"
           "last line")

# How long a daemon may take to deliver: far more than it needs (seconds)
# even on a loaded machine; the wait ends as soon as the messages are there.
DELIVERY_BOUND = 120

SANE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The service's answer when it refuses a message, and the line tavrin then
# writes on standard error (its exit status is 3).
REFUSAL = '{"errcode":60020,"errmsg":"not allow to access from your ip"}'
REFUSAL_LINE = (b"tavrin: message refused by the service: errcode 60020, "
                b"not allow to access from your ip\n")

# The service away for a while: it answers every message with 503, which
# tells that the message was not taken.
UNAVAILABLE = {"status": 503, "body": "Service Unavailable\n",
               "sticky": True}
# Where the packages keep every user's queue; the tests mount a file
# system of their own over its parent.
SPOOL_PARENT = "/var/spool"
SPOOL = os.path.join(SPOOL_PARENT, "tavrin")
# tavrin-queue's line when it kept a message it could not deliver, in the
# user's queue there.
KEPT_LINE = re.compile(rb"tavrin-queue: not delivered now \(.+\): kept as "
                       rb"\S+ in " + re.escape(SPOOL.encode()) +
                       rb"/[^/\s]+, sent again when the service answers\n")
# The line a flush puts first in a message sent over a minute after it was
# first tried.
LATENESS_LINE = re.compile(r"\[first tried \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
                           r"UTC, [^\]\n]+ ago\]\n")


_spool_mounted = False


def start_module():
    """setUpModule of a module whose examples send through tavrin-queue:
    the stand-in, and an empty /var/spool of the module's own (run.sh runs
    each module in a private mount namespace) that holds /var/spool/tavrin
    as the packages make it, so that each user's queue is in it."""
    global _spool_mounted
    harness.start_service()
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=64m",
                        "tavrin-e2e-spool", SPOOL_PARENT], check=True)
        _spool_mounted = True
        os.mkdir(SPOOL)
        os.chmod(SPOOL, 0o1733)
    except BaseException:
        # tearDownModule does not run after a failed setUpModule.
        stop_module()
        raise


def stop_module():
    global _spool_mounted
    if _spool_mounted:
        subprocess.run(["umount", SPOOL_PARENT], check=False)
        _spool_mounted = False
    harness.stop_service()


_PR_SET_PDEATHSIG = 1


def end_with_the_test():
    """preexec_fn: the daemon gets SIGTERM when the test's process ends,
    even by a signal (a ctest time-out), and does not linger."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def find_program(name):
    return shutil.which(name, path=SANE_PATH)


def without_lateness(content):
    """CONTENT without the lateness line a flush may put first: a loaded
    machine may take a minute between keeping a message and its flush."""
    late = LATENESS_LINE.match(content)
    return content[late.end():] if late else content


def replace_once(text, old, new, where):
    """TEXT with OLD replaced by NEW; OLD must be there exactly once, as the
    README tells a user to change it."""
    count = text.count(old)
    if count != 1:
        raise AssertionError("%s holds %r %d times, not once"
                             % (where, old, count))
    return text.replace(old, new)


def replace_pattern_once(text, pattern, new, where):
    """TEXT with the first group of PATTERN replaced by NEW; PATTERN must
    match exactly once."""
    found = list(re.finditer(pattern, text))
    if len(found) != 1:
        raise AssertionError("%s matches %r %d times, not once"
                             % (where, pattern, len(found)))
    start, end = found[0].span(1)
    return text[:start] + new + text[end:]


class ExampleTestCase(TavrinTestCase):
    """Installs examples the way examples/README.md says."""

    def setUp(self):
        super().setUp()
        for marker in MARKERS:
            if os.path.lexists(marker):
                os.unlink(marker)
        # The program as a symbolic link in a directory of its own, which
        # group and others cannot write, with the credentials beside it.
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin, 0o755)
        self.tavrin = self.link_program("tavrin", harness.TAVRIN)
        # tavrin-queue beside it, which runs the tavrin of its own directory.
        self.tavrin_queue = self.link_program("tavrin-queue", TAVRIN_QUEUE)
        ini = os.path.join(self.bin, "tavrin.ini")
        fd = os.open(ini, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("[tavrin]\ncorpid = %s\ncorpsecret = %s\n"
                    % (CORPID, INI_SECRET))
        self.scripts = os.path.join(self.tmp, "scripts")
        os.mkdir(self.scripts)
        self.agentid = self.new_agentid()
        if _spool_mounted:
            # No queue left over from an earlier test.
            for name in os.listdir(SPOOL):
                shutil.rmtree(os.path.join(SPOOL, name))

    def link_program(self, name, target):
        """NAME in self.bin: a symbolic link to the built program TARGET, or
        a script that runs it through the emulator; returns its path."""
        path = os.path.join(self.bin, name)
        harness.install_program(path, target)
        return path

    def require_program(self, name, package):
        """The path of the program NAME, or the test skipped with why."""
        path = find_program(name)
        if not path:
            self.skipTest("%s is not installed here (Debian package %s; "
                          "tools/install-deps.sh says whether this release "
                          "has it)" % (name, package))
        return path

    def install_script(self, relative):
        """Copies examples/RELATIVE with its TAVRIN and AGENTID settings
        changed (TAVRIN to the test's link of the same name); returns the
        copy's path."""
        source = os.path.join(EXAMPLES, relative)
        self.assertTrue(os.stat(source).st_mode & stat.S_IXUSR,
                        "%s is not executable" % relative)
        with open(source) as f:
            text = f.read()
        found = re.search("\nTAVRIN=(%s)\n" % INSTALLED_TAVRIN.pattern, text)
        self.assertTrue(found, "%s sets no TAVRIN" % relative)
        link = os.path.join(self.bin, os.path.basename(found.group(1)))
        text = replace_pattern_once(text, "\nTAVRIN=(%s)\n"
                                    % INSTALLED_TAVRIN.pattern, link, relative)
        text = replace_once(text, "\nAGENTID=1000002\n",
                            "\nAGENTID=%s\n" % self.agentid, relative)
        path = os.path.join(self.scripts, os.path.basename(relative))
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def installed(self, text, relative, *scripts):
        """TEXT of an example configuration with each script's installed
        path (one in INSTALLED_SCRIPTS) replaced by the copy's."""
        for script in scripts:
            installed = os.path.join(INSTALLED_SCRIPTS,
                                     os.path.basename(script))
            if installed not in text:
                raise AssertionError("%s does not name %s"
                                     % (relative, installed))
            text = text.replace(installed, script)
        return text

    def refuse_messages(self):
        """Has the service refuse every message from now on."""
        self.service.script(SEND_PATH, {"body": REFUSAL, "sticky": True})

    def make_service_unavailable(self):
        """Has the service answer every message with 503 from now on."""
        self.service.script(SEND_PATH, UNAVAILABLE)

    def daemon_environment(self):
        """What a daemon would have, plus the stand-in's CA."""
        return self.environment({"PATH": SANE_PATH})

    # -- the queue ----------------------------------------------------------

    def run_queue(self, *args):
        """tavrin-queue ARGS, by the link's path, as the daemons' user (the
        same user and HOME, so the same queue)."""
        return subprocess.run([self.tavrin_queue, *args], capture_output=True,
                              timeout=DELIVERY_BOUND, stdin=subprocess.DEVNULL,
                              env=self.daemon_environment())

    def waiting(self):
        """The lines of tavrin-queue -list for the messages that wait."""
        run = self.run_queue("-list")
        self.assertEqual((run.returncode, run.stderr), (0, b""), run)
        return [line for line in run.stdout.decode().splitlines()
                if re.match(r"\S+ waiting ", line)]

    def wait_until_kept(self, count):
        """Polls the queue until COUNT messages wait in it; fails if
        DELIVERY_BOUND passes first."""
        deadline = time.monotonic() + DELIVERY_BOUND
        while len(self.waiting()) < count:
            if time.monotonic() > deadline:
                self.fail("%d of %d messages kept:\n%s" % (
                    len(self.waiting()), count,
                    self.run_queue("-list").stdout.decode(errors="replace")))
            time.sleep(0.2)

    def flush_once(self, count, flush=None):
        """With the service answering again, runs FLUSH (by default
        tavrin-queue -flush, checked to exit with status 0) twice: returns
        the (touser, content) of each message sent, in order, the lateness
        line removed, having checked that the first flush sent COUNT and
        the second none, and that nothing is left in the queue."""
        flush = flush or self.flush
        self.service.reset()
        flush()
        sent = [(user, without_lateness(content))
                for user, content in self.messages()]
        self.assertEqual(len(sent), count, sent)
        flush()
        self.assertEqual(len(self.messages()), count)
        self.assertEqual(self.run_queue("-list").stdout, b"")
        return sent

    def flush(self):
        run = self.run_queue("-flush")
        self.assertEqual(run.returncode, 0, run)

    # -- what the service received -----------------------------------------

    def messages(self):
        """(touser, content) of each message, in order."""
        found = []
        for request in self.service.requests(SEND_PATH):
            body = json.loads(request.body)
            self.assertEqual(body["agentid"], self.agentid)
            found.append((body["touser"], body["text"]["content"]))
        return found

    def wait_for_messages(self, count, daemon, log_file):
        """Polls the stand-in until COUNT messages are there; fails if the
        daemon ends or DELIVERY_BOUND passes first."""
        deadline = time.monotonic() + DELIVERY_BOUND
        while True:
            found = self.messages()
            if len(found) >= count:
                return found
            if daemon.poll() is not None or time.monotonic() > deadline:
                with open(log_file, errors="replace") as f:
                    log = f.read()
                self.fail("%d of %d messages arrived (daemon %s); log:\n%s"
                          % (len(found), count,
                             "ended" if daemon.poll() is not None
                             else "still running", log[-4000:]))
            time.sleep(0.2)

    def assertCredentialsFromIni(self):
        """Every token request used tavrin.ini beside the link."""
        requests = self.service.requests(TOKEN_PATH)
        self.assertTrue(requests)
        for request in requests:
            self.assertEqual(request.query, "corpid=%s&corpsecret=%s"
                             % (CORPID, INI_SECRET))

    def assertNothingRan(self):
        for marker in MARKERS:
            self.assertFalse(os.path.lexists(marker),
                             "a piece of the check's output ran: %s exists"
                             % marker)

    def start_daemon(self, argv, log_name):
        log_file = os.path.join(self.tmp, log_name)
        with open(log_file, "wb") as log:
            daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=subprocess.STDOUT,
                                      env=self.daemon_environment(),
                                      cwd=self.tmp,
                                      preexec_fn=end_with_the_test)
        self.addCleanup(self.stop_daemon, daemon)
        return daemon, log_file

    @staticmethod
    def stop_daemon(daemon):
        if daemon.poll() is None:
            daemon.terminate()
            try:
                daemon.wait(60)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()

    def write_check(self, exit_status, output=HOSTILE + "\n"):
        """A check (or job) that prints OUTPUT (HOSTILE and a line feed, as
        plugins do) and exits with EXIT_STATUS."""
        text = os.path.join(self.tmp, "output.txt")
        with open(text, "wb") as f:
            f.write(output.encode())
        path = os.path.join(self.tmp, "check-%d" % exit_status)
        with open(path, "w") as f:
            f.write("#!/bin/sh\ncat %s\nexit %d\n"
                    % (shlex.quote(text), exit_status))
        os.chmod(path, 0o755)
        return path
