"""The monitoring systems' examples in examples/, run the way each system
runs them: Nagios 4 and Monit as real daemons with a check that fails, the
Zabbix alert script with its three arguments and no shell, the cron line
through sh -c, the systemd unit checked by systemd-analyze and its command
run as systemd would, with a journald of the test's own holding the failed
unit's lines.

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
import socket
import stat
import subprocess
import sys
import time
import unittest

import harness
from harness import CORPID, SEND_PATH, TOKEN_PATH, TavrinTestCase

EXAMPLES = os.path.join(harness.REPO, "examples")
# Where each example calls the program: a link beside the tavrin.ini of the
# user it runs as, as examples/README.md sets it up.
INSTALLED_TAVRIN = re.compile(r"/etc/tavrin/[a-z]+/tavrin")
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


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


_PR_SET_PDEATHSIG = 1


def _end_with_the_test():
    """preexec_fn: the daemon gets SIGTERM when the test's process ends,
    even by a signal (a ctest time-out), and does not linger."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def find_program(name):
    return shutil.which(name, path=SANE_PATH)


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
        self.tavrin = os.path.join(self.bin, "tavrin")
        if harness.EMULATOR:
            # A program of another processor runs through the emulator: a
            # script in its place hands it the path it was called by as
            # argument zero, so tavrin.ini beside it is found as usual.
            with open(self.tavrin, "w") as f:
                f.write('#!/bin/sh\nexec %s -0 "$0" %s "$@"\n' % (
                    shlex.quote(harness.EMULATOR),
                    shlex.quote(harness.TAVRIN)))
            os.chmod(self.tavrin, 0o755)
        else:
            os.symlink(harness.TAVRIN, self.tavrin)
        ini = os.path.join(self.bin, "tavrin.ini")
        fd = os.open(ini, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("[tavrin]\ncorpid = %s\ncorpsecret = %s\n"
                    % (CORPID, INI_SECRET))
        self.scripts = os.path.join(self.tmp, "scripts")
        os.mkdir(self.scripts)
        self.agentid = self.new_agentid()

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
        changed; returns the copy's path."""
        source = os.path.join(EXAMPLES, relative)
        self.assertTrue(os.stat(source).st_mode & stat.S_IXUSR,
                        "%s is not executable" % relative)
        with open(source) as f:
            text = f.read()
        text = replace_pattern_once(text, "\nTAVRIN=(%s)\n"
                                    % INSTALLED_TAVRIN.pattern,
                                    self.tavrin, relative)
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

    def daemon_environment(self):
        """What a daemon would have, plus the stand-in's CA."""
        return self.environment({"PATH": SANE_PATH})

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
                                      preexec_fn=_end_with_the_test)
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


# ---------------------------------------------------------------------------
# Nagios 4

NAGIOS_CFG = """\
log_file={d}/nagios.log
cfg_file={d}/objects.cfg
cfg_file={d}/tavrin.cfg
object_cache_file={d}/objects.cache
precached_object_file={d}/objects.precache
status_file={d}/status.dat
temp_file={d}/nagios.tmp
temp_path={d}
lock_file={d}/nagios.lock
check_result_path={d}/checkresults
query_socket={d}/query.sock
command_file={d}/nagios.cmd
check_external_commands=0
retain_state_information=0
state_retention_file={d}/retention.dat
nagios_user=root
nagios_group=root
use_syslog=0
interval_length=1
enable_environment_macros=1
illegal_macro_output_chars=`~$&|'"<>
enable_notifications=1
"""

# Stand-ins for what Debian's templates.cfg and timeperiods.cfg define, a
# host whose check fails, one that is up with a service that fails, and a
# second contact, whose recipient is its pager.
NAGIOS_OBJECTS = """\
define timeperiod {{
  timeperiod_name 24x7
  alias always
  sunday 00:00-24:00
  monday 00:00-24:00
  tuesday 00:00-24:00
  wednesday 00:00-24:00
  thursday 00:00-24:00
  friday 00:00-24:00
  saturday 00:00-24:00
}}
define contact {{
  name generic-contact
  service_notification_period 24x7
  host_notification_period 24x7
  service_notification_options w,u,c,r,f,s
  host_notification_options d,u,r,f,s
  register 0
}}
define contact {{
  contact_name pager-only
  use generic-contact
  pager dave
  host_notification_commands notify-host-by-tavrin
  service_notification_commands notify-service-by-tavrin
}}
define command {{
  command_name check-hostile
  command_line {check}
}}
define command {{
  command_name check-ok
  command_line /bin/echo OK
}}
define host {{
  name fast
  max_check_attempts 1
  check_interval 2
  retry_interval 1
  check_period 24x7
  notification_interval 0
  notification_period 24x7
  contacts ops-tavrin,pager-only
  register 0
}}
define host {{
  use fast
  host_name db-1
  address 127.0.0.1
  check_command check-hostile
}}
define host {{
  use fast
  host_name web-1
  address 127.0.0.1
  check_command check-ok
}}
define service {{
  host_name web-1
  service_description disk
  check_command check-hostile
  max_check_attempts 1
  check_interval 2
  retry_interval 1
  check_period 24x7
  notification_interval 0
  notification_period 24x7
  contacts ops-tavrin,pager-only
}}
"""


class Nagios(ExampleTestCase):
    def setUp(self):
        super().setUp()
        self.nagios = self.require_program("nagios4", "nagios4-core")

    def start_nagios(self):
        """Nagios with the example's commands and contact, and objects that
        fail; returns (daemon, its output's file, its log file)."""
        d = os.path.join(self.tmp, "nagios")
        os.makedirs(os.path.join(d, "checkresults"))
        script = self.install_script("nagios/tavrin-nagios")
        with open(os.path.join(EXAMPLES, "nagios", "tavrin.cfg")) as f:
            commands = self.installed(f.read(), "nagios/tavrin.cfg", script)
        with open(os.path.join(d, "tavrin.cfg"), "w") as f:
            f.write(commands)
        with open(os.path.join(d, "objects.cfg"), "w") as f:
            f.write(NAGIOS_OBJECTS.format(check=self.write_check(2)))
        main = os.path.join(d, "nagios.cfg")
        with open(main, "w") as f:
            f.write(NAGIOS_CFG.format(d=d))

        verify = subprocess.run([self.nagios, "-v", main], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(verify.returncode, 0,
                         verify.stdout.decode(errors="replace"))

        daemon, log = self.start_daemon([self.nagios, main], "nagios.out")
        return daemon, log, os.path.join(d, "nagios.log")

    def test_host_and_service_alerts_arrive_exactly(self):
        daemon, log, _ = self.start_nagios()
        found = self.wait_for_messages(4, daemon, log)
        self.stop_daemon(daemon)

        # Nagios itself writes a semicolon in a check's output as a colon
        # (its status files are separated by semicolons), and the line feed
        # that ends the output goes; the rest is the output as printed.
        output = HOSTILE.replace(";", ":")
        host = "PROBLEM: host db-1 is DOWN\n" + output
        service = "PROBLEM: disk on web-1 is CRITICAL\n" + output
        # _tavrin_user of the example's contact; the other one's pager.
        self.assertEqual(sorted(found), sorted([
            ("alice|bob", host), ("dave", host),
            ("alice|bob", service), ("dave", service)]))
        self.assertCredentialsFromIni()
        self.assertNothingRan()

    def test_a_refusal_is_logged_as_a_failed_notification(self):
        self.refuse_messages()
        daemon, log, nagios_log = self.start_nagios()
        self.wait_for_messages(4, daemon, log)
        # Nagios logs a notification command's status other than 0, with
        # what it wrote on standard error, once the command has ended.
        failed = "is a non-check helper but exited with return code 3"
        said = "stderr line 01: " + REFUSAL_LINE.decode().rstrip("\n")
        deadline = time.monotonic() + DELIVERY_BOUND
        while True:
            with open(nagios_log, errors="replace") as f:
                text = f.read()
            if text.count(failed) == 4 and text.count(said) == 4:
                break
            if time.monotonic() > deadline:
                self.fail("Nagios logged no 4 failed notifications:\n"
                          + text[-4000:])
            time.sleep(0.2)
        self.stop_daemon(daemon)


# ---------------------------------------------------------------------------
# Monit

MONIT_SETTINGS = """\
set daemon 1
set logfile {d}/monit.log
set idfile {d}/monit.id
set statefile {d}/monit.state
set pidfile {d}/monit.pid
"""


class Monit(ExampleTestCase):
    def setUp(self):
        super().setUp()
        self.monit = self.require_program("monit", "monit")

    def test_failed_check_program_arrives_exactly(self):
        d = os.path.join(self.tmp, "monit")
        os.mkdir(d)
        script = self.install_script("monit/tavrin-monit")
        relative = "monit/tavrin.monitrc"
        with open(os.path.join(EXAMPLES, relative)) as f:
            checks = self.installed(f.read(), relative, script)
        # The example's check, but for its program: one whose output is
        # hostile.
        checks, count = re.subn(r'(check program \S+ with path )"[^"]*"',
                                r'\1"%s"' % self.write_check(2), checks)
        self.assertEqual(count, 1, "%s holds one check program" % relative)
        control = os.path.join(d, "monitrc")
        fd = os.open(control, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(MONIT_SETTINGS.format(d=d) + checks)

        syntax = subprocess.run([self.monit, "-t", "-c", control],
                                capture_output=True, timeout=60,
                                stdin=subprocess.DEVNULL,
                                env=self.daemon_environment())
        self.assertEqual(syntax.returncode, 0,
                         syntax.stdout.decode(errors="replace") +
                         syntax.stderr.decode(errors="replace"))

        daemon, log = self.start_daemon([self.monit, "-I", "-c", control],
                                        "monit.out")
        found = self.wait_for_messages(1, daemon, log)
        self.stop_daemon(daemon)

        ((user, content),) = self.messages()
        self.assertEqual(user, "alice|bob")
        # MONIT_EVENT: MONIT_SERVICE on MONIT_HOST, then MONIT_DESCRIPTION,
        # which for a check program ends in the program's output.
        self.assertRegex(content, r"\AStatus failed: backup-age on [^\n]+\n"
                         r"status failed \(2\) -- ")
        self.assertEqual(content.split(" -- ", 1)[1], HOSTILE)
        self.assertCredentialsFromIni()
        self.assertNothingRan()


# ---------------------------------------------------------------------------
# systemd

class Systemd(ExampleTestCase):
    UNIT = "tavrin-notify@.service"

    def setUp(self):
        super().setUp()
        self.analyze = self.require_program("systemd-analyze", "systemd")

    def unit_text(self, script):
        relative = "systemd/" + self.UNIT
        with open(os.path.join(EXAMPLES, relative)) as f:
            return self.installed(f.read(), relative, script)

    def test_units_verify_cleanly(self):
        d = os.path.join(self.tmp, "units")
        os.mkdir(d)
        script = self.install_script("systemd/tavrin-systemd")
        # The template as an instance for a unit that names it in
        # OnFailure=, as the README shows.
        with open(os.path.join(d, "tavrin-notify@backup-db.service"),
                  "w") as f:
            f.write(self.unit_text(script))
        with open(os.path.join(d, "backup-db.service"), "w") as f:
            f.write("[Unit]\nDescription=backup\n"
                    "OnFailure=tavrin-notify@%n.service\n\n"
                    "[Service]\nType=oneshot\nExecStart=/bin/false\n")
        run = subprocess.run(
            [self.analyze, "verify", "--man=no",
             os.path.join(d, "backup-db.service"),
             os.path.join(d, "tavrin-notify@backup-db.service")],
            capture_output=True, stdin=subprocess.DEVNULL, timeout=120,
            env=self.daemon_environment())
        # Unknown keys and bad values are only warnings to systemd-analyze:
        # any word from it is a fault.
        info = (run.stdout + run.stderr).decode(errors="replace")
        self.assertEqual(run.returncode, 0, info)
        self.assertEqual(info, "")

    def exec_start(self, unit, host):
        """The unit's ExecStart= as the argument vector systemd runs for
        the instance UNIT on HOST: specifiers filled in, no shell."""
        script = self.install_script("systemd/tavrin-systemd")
        (line,) = [l for l in self.unit_text(script).splitlines()
                   if l.startswith("ExecStart=")]
        command = line[len("ExecStart="):]
        self.assertNotRegex(command, "[\"'\\\\;]",
                            "split here as systemd would, without quoting")
        return [word.replace("%i", unit).replace("%H", host)
                for word in command.split()]

    def test_exec_start_sends_unit_host_and_last_journal_lines(self):
        journald = next((path for path in (
            "/lib/systemd/systemd-journald",
            "/usr/lib/systemd/systemd-journald") if os.access(path, os.X_OK)),
            None)
        if not journald:
            self.skipTest("systemd-journald is not installed here (Debian "
                          "package systemd)")
        host = socket.gethostname()
        argv = self.exec_start("backup-db.service", host)
        # What the unit wrote, one journal entry a line: more than the
        # script's 15, the hostile text last.
        lines = ["line %d" % n for n in range(1, 18)] + HOSTILE.split("\n")
        log = os.path.join(self.tmp, "journald.log")
        # A journald of its own, in a mount namespace of its own whose /run
        # and /var/log/journal are empty, so that the journal it keeps and
        # its sockets are this test's alone, and gone afterwards.
        run = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             JOURNAL_RUN, "sh", journald, log, sys.executable,
             JOURNAL_WRITER, *lines, "--", *argv],
            capture_output=True, timeout=300, stdin=subprocess.DEVNULL,
            env=self.daemon_environment(), preexec_fn=_end_with_the_test)
        with open(log, errors="replace") as f:
            said = f.read().strip()
        if run.returncode == 77:
            self.skipTest("systemd-journald cannot run here: "
                          + said.replace("\n", "; "))
        info = "%r\njournald: %s" % (run, said)
        self.assertEqual(run.returncode, 0, info)

        (user, content), = self.messages()
        self.assertEqual(user, "alice|bob")
        first, *journal = content.split("\n")
        self.assertEqual(first, "backup-db.service failed on %s" % host)
        # journalctl's short-iso lines: time, host, identifier[pid]: text.
        texts = [re.fullmatch(r"\S+ \S+ backup-db\[\d+\]: (.*)", line)
                 for line in journal]
        self.assertTrue(all(texts), content)
        self.assertEqual([m.group(1) for m in texts], lines[-15:])
        self.assertCredentialsFromIni()
        self.assertNothingRan()

    def test_exec_start_without_a_journal_sends_unit_and_host(self):
        host = socket.gethostname()
        run = subprocess.run(self.exec_start("backup-db.service", host),
                             capture_output=True, timeout=60,
                             stdin=subprocess.DEVNULL,
                             env=self.daemon_environment())
        self.assertEqual(run.returncode, 0, run)
        # No journald runs here, so there is no journal to read.
        self.assertEqual(self.messages(),
                         [("alice|bob", "backup-db.service failed on %s"
                           % host)])
        self.assertCredentialsFromIni()

    def test_a_refused_message_fails_the_unit(self):
        # A oneshot service whose command exits with a status other than 0
        # fails, unless the unit says that status means success.
        with open(os.path.join(EXAMPLES, "systemd", self.UNIT)) as f:
            self.assertNotIn("SuccessExitStatus", f.read())
        self.refuse_messages()
        run = subprocess.run(self.exec_start("backup-db.service", "db-1"),
                             capture_output=True, timeout=60,
                             stdin=subprocess.DEVNULL,
                             env=self.daemon_environment())
        self.assertEqual((run.returncode, run.stderr), (3, REFUSAL_LINE), run)
        self.assertEqual(len(self.messages()), 1)


# sh -c JOURNAL_RUN sh JOURNALD LOG PYTHON WRITER LINE... -- COMMAND...:
# starts JOURNALD (its own messages to LOG, not the kernel's log), has
# PYTHON -c WRITER write each LINE as a journal entry of backup-db.service,
# runs COMMAND and stops journald.
JOURNAL_RUN = """\
set -eu
journald=$1 log=$2 python=$3 writer=$4
shift 4
mount -t tmpfs tavrin-journal-run /run
if [ -d /var/log/journal ]; then
  mount -t tmpfs tavrin-journal /var/log/journal
fi
mkdir -p /run/systemd/journal /run/log/journal
SYSTEMD_LOG_TARGET=console "$journald" >"$log" 2>&1 &
pid=$!
trap 'status=$?; kill "$pid" 2>/dev/null || :; wait "$pid" || :; exit "$status"' EXIT
trap 'exit 143' INT TERM
"$python" -c "$writer" "$@"
while [ "$1" != -- ]; do shift; done
shift
"$@"
"""

# PYTHON -c JOURNAL_WRITER LINE... -- ...: sends each LINE to journald as
# root would about backup-db.service (journalctl -u matches entries that
# root sends with OBJECT_SYSTEMD_UNIT), and waits until journalctl shows
# the last one. Exits with status 77 when journald is not there to take
# them.
JOURNAL_WRITER = """\
import os, socket, struct, subprocess, sys, time
lines = sys.argv[1:sys.argv.index("--")]
def field(name, value):
    value = value.encode()
    return name + b"\\n" + struct.pack("<Q", len(value)) + value + b"\\n"
path = "/run/systemd/journal/socket"
deadline = time.monotonic() + 120
while not os.path.exists(path):
    if time.monotonic() > deadline:
        sys.exit("journald made no socket")
    time.sleep(0.1)
with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
    for line in lines:
        try:
            s.sendto(field(b"MESSAGE", line) +
                     field(b"OBJECT_SYSTEMD_UNIT", "backup-db.service") +
                     field(b"SYSLOG_IDENTIFIER", "backup-db"), path)
        except ConnectionRefusedError:
            # journald made its socket and ended: it cannot run here
            # (systemd 257's wants a cgroup file system, which a bare
            # chroot lacks).
            sys.exit(77)
while True:
    shown = subprocess.run(
        ["journalctl", "--unit=backup-db.service", "--lines=1",
         "--output=cat", "--no-pager", "--quiet"],
        capture_output=True, text=True).stdout
    if shown == lines[-1] + "\\n":
        break
    if time.monotonic() > deadline:
        sys.exit("journalctl never showed the last line: %r" % shown)
    time.sleep(0.2)
"""


# ---------------------------------------------------------------------------
# Zabbix, cron and the Nagios script's environment


class Scripts(ExampleTestCase):
    def test_no_example_passes_the_secret(self):
        # The secret stays in tavrin.ini: no example gives it as an option
        # (the playbook names the key only to write the file).
        for directory, _, files in os.walk(EXAMPLES):
            for name in files:
                if name.endswith(".md"):
                    continue
                path = os.path.join(directory, name)
                with open(path) as f:
                    self.assertNotRegex(f.read().lower(), r"-+corpsecret",
                                        path)

    def test_a_script_s_own_error_is_not_a_refusal(self):
        # Exit status 3 means the service refused the message; a script
        # that cannot even call tavrin must not say that.
        cases = [("nagios/tavrin-nagios", [], {}),
                 ("nagios/tavrin-nagios", ["service"], {}),
                 ("zabbix/tavrin-zabbix", ["alice"], {}),
                 ("monit/tavrin-monit", [], {}),
                 ("systemd/tavrin-systemd", ["alice"], {}),
                 ("cron/tavrin-cron", ["alice"], {})]
        for relative, arguments, env in cases:
            with self.subTest(relative, arguments=arguments):
                script = self.install_script(relative)
                run = subprocess.run([script] + arguments,
                                     capture_output=True, timeout=60,
                                     stdin=subprocess.DEVNULL,
                                     env=self.environment(env))
                self.assertEqual(run.returncode, 2, run)
                self.assertNotEqual(run.stderr, b"", run)
        self.assertEqual(self.messages(), [])

    def test_zabbix_three_arguments_no_shell(self):
        script = self.install_script("zabbix/tavrin-zabbix")
        subject = "PROBLEM: $(touch /tmp/pwned-dollar) on 'db-1'; `x`"
        run = subprocess.run([script, "alice|bob", subject, HOSTILE],
                             capture_output=True, timeout=60,
                             stdin=subprocess.DEVNULL,
                             env=self.daemon_environment())
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(self.messages(),
                         [("alice|bob", subject + "\n" + HOSTILE)])
        self.assertCredentialsFromIni()
        self.assertNothingRan()

    def test_zabbix_sees_a_refusal_as_a_failed_alert(self):
        # Zabbix takes an exit status other than 0 for a failed alert, and
        # shows what the script wrote.
        script = self.install_script("zabbix/tavrin-zabbix")
        self.refuse_messages()
        run = subprocess.run([script, "alice|bob", "PROBLEM", "disk full"],
                             capture_output=True, timeout=60,
                             stdin=subprocess.DEVNULL,
                             env=self.daemon_environment())
        self.assertEqual((run.returncode, run.stderr), (3, REFUSAL_LINE), run)
        self.assertEqual(run.stdout, REFUSAL.encode() + b"\n")

    def cron_command(self, job):
        """The example's line as cron hands it to sh -c: without the time
        and user fields, for JOB, with tavrin-cron installed."""
        relative = "cron/tavrin.cron"
        with open(os.path.join(EXAMPLES, relative)) as f:
            (line,) = [l for l in f.read().splitlines()
                       if l.strip() and not l.startswith("#")]
        self.assertNotIn("%", line, "cron would turn % into a line feed")
        command = line.split(None, 6)[6]
        command = self.installed(command, relative,
                                 self.install_script("cron/tavrin-cron"))
        return replace_once(command, "/usr/local/sbin/backup-db", job,
                            relative)

    def run_cron_line(self, job):
        env = self.environment({"PATH": "/usr/bin:/bin", "SHELL": "/bin/sh",
                                "LOGNAME": "root"})
        return subprocess.run(["/bin/sh", "-c", self.cron_command(job)],
                              capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=env)

    def test_cron_line_sends_only_a_failure(self):
        host = os.uname().nodename
        for status, expected in [
                (0, []),
                (1, [("alice|bob", "check-1 failed on %s (exit status 1):\n%s"
                      % (host, HOSTILE))])]:
            with self.subTest(job_exit_status=status):
                self.service.reset()
                run = self.run_cron_line(self.write_check(status))
                # Cron mails whatever the line prints: nothing, either way.
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, b"", b""))
                self.assertEqual(self.messages(), expected)
                self.assertNothingRan()

    def test_cron_line_sends_the_end_of_a_long_output(self):
        # 1 MiB of output is far more than one argument may hold (128 KiB):
        # the message keeps its end, from the start of a whole character,
        # and says how many bytes it left out. The 4-byte characters, begun
        # 1 or 2 bytes in, put a cut that counts bytes alone inside one in
        # at least one of the cases, whatever the script keeps.
        host = os.uname().nodename
        end = "\n" + HOSTILE + "\n"
        for offset in (1, 2):
            with self.subTest(offset=offset):
                self.service.reset()
                output = "a" * offset + "\U0001d11e" * (
                    (1024 * 1024 - offset - len(end.encode())) // 4) + end
                run = self.run_cron_line(self.write_check(1, output))
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, b"", b""))
                ((user, content),) = self.messages()
                self.assertEqual(user, "alice|bob")
                found = re.fullmatch(
                    r"check-1 failed on %s \(exit status 1\); the first "
                    r"(\d+) of its (\d+) bytes of output are left out:\n"
                    r"(.*)" % re.escape(host), content, re.DOTALL)
                self.assertTrue(found, content[:300])
                left_out, size, kept = found.groups()
                self.assertEqual(int(size), len(output.encode()))
                self.assertTrue(kept.endswith(HOSTILE), kept[-300:])
                self.assertTrue(kept.startswith("\U0001d11e"), kept[:20])
                # Every byte is either left out or kept (less the line
                # feeds at the end), none turned into U+FFFD.
                self.assertEqual(int(left_out) + len(kept.encode()),
                                 len(output.rstrip("\n").encode()))
                # A wide margin below what one argument may hold.
                self.assertLess(len(content.encode()), 96 * 1024)
                self.assertNothingRan()

    def test_cron_mails_a_refusal(self):
        self.refuse_messages()
        run = self.run_cron_line(self.write_check(1))
        # The refusal's line is what the line prints, so cron mails it.
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (3, b"", REFUSAL_LINE), run)
        self.assertEqual(len(self.messages()), 1)

    def test_nagios_script_reads_icinga_names_and_picks_the_recipient(self):
        script = self.install_script("nagios/tavrin-nagios")
        service = {"NOTIFICATIONTYPE": "PROBLEM", "HOSTNAME": "web-1",
                   "SERVICEDESC": "disk", "SERVICESTATE": "WARNING",
                   "SERVICEOUTPUT": "first", "LONGSERVICEOUTPUT":
                   "second \\\\n \\\\\\n$(touch /tmp/pwned-dollar)\\n"}
        first_lines = "PROBLEM: disk on web-1 is WARNING\nfirst\n"
        cases = [
            ("custom variable over pager", "NAGIOS_",
             {"CONTACTPAGER": "pager", "_CONTACTTAVRIN_USER": "custom"},
             "custom"),
            ("pager", "NAGIOS_", {"CONTACTPAGER": "pager"}, "pager"),
            ("Icinga 1", "ICINGA_",
             {"CONTACTPAGER": "pager", "_CONTACTTAVRIN_USER": "custom"},
             "custom"),
        ]
        for label, prefix, contact, user in cases:
            with self.subTest(label):
                self.service.reset()
                env = {prefix + name: value
                       for name, value in {**service, **contact}.items()}
                run = subprocess.run([script, "service"], capture_output=True,
                                     timeout=60, stdin=subprocess.DEVNULL,
                                     env=self.environment(env))
                self.assertEqual(run.returncode, 0, run)
                # The long output unescaped: \\ is a backslash, \n a line
                # feed, and the last one stays.
                self.assertEqual(self.messages(), [
                    (user, first_lines +
                     "second \\n \\\n$(touch /tmp/pwned-dollar)\n")])
        self.assertNothingRan()


if __name__ == "__main__":
    unittest.main()
