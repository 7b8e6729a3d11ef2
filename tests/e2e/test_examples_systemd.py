"""The systemd example in examples/systemd/: the units checked by
systemd-analyze, and the unit's command run as systemd would, with a
journald of the test's own holding the failed unit's lines."""

import os
import re
import socket
import subprocess
import sys
import unittest

from example_case import (EXAMPLES, HOSTILE, KEPT_LINE, REFUSAL,
                          REFUSAL_LINE, ExampleTestCase, end_with_the_test,
                          start_module, stop_module)
from harness import SEND_PATH


def setUpModule():
    start_module()


def tearDownModule():
    stop_module()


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
            env=self.daemon_environment(), preexec_fn=end_with_the_test)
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

    def test_a_message_the_service_cannot_take_is_kept_and_sent_once(self):
        self.make_service_unavailable()
        run = subprocess.run(self.exec_start("backup-db.service", "db-1"),
                             capture_output=True, timeout=60,
                             stdin=subprocess.DEVNULL,
                             env=self.daemon_environment())
        # The unit succeeds, the queue's line in its journal: the queue
        # owns the message now.
        self.assertEqual(run.returncode, 0, run)
        self.assertRegex(run.stderr, KEPT_LINE.pattern + rb"\Z")
        self.assertEqual(self.flush_once(1),
                         [("alice|bob", "backup-db.service failed on db-1")])

    def test_a_refused_or_perhaps_delivered_message_fails_the_unit(self):
        # A oneshot service whose command exits with a status other than 0
        # fails, unless the unit says that status means success.
        with open(os.path.join(EXAMPLES, "systemd", self.UNIT)) as f:
            self.assertNotIn("SuccessExitStatus", f.read())
        # Neither is kept: a refusal would be refused again, and a message
        # that may have been delivered must not arrive twice.
        cases = [
            ("refused", {"body": REFUSAL, "sticky": True}, 3,
             re.escape(REFUSAL_LINE) + rb"\Z"),
            ("closed after the message", {"close": "before_status",
                                          "sticky": True}, 4,
             rb"may have been delivered"),
        ]
        for label, answer, status, said in cases:
            with self.subTest(label):
                self.service.reset()
                self.service.script(SEND_PATH, answer)
                run = subprocess.run(
                    self.exec_start("backup-db.service", "db-1"),
                    capture_output=True, timeout=60,
                    stdin=subprocess.DEVNULL, env=self.daemon_environment())
                self.assertEqual(run.returncode, status, run)
                self.assertRegex(run.stderr, said)
                self.assertEqual(len(self.messages()), 1)
                self.assertEqual(self.run_queue("-list").stdout, b"")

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


if __name__ == "__main__":
    unittest.main()
