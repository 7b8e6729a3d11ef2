"""The Monit example in examples/monit/: Monit as a real daemon with the
example's check, its program one whose output is hostile (see
example_case.py)."""

import os
import re
import subprocess
import unittest

from example_case import (EXAMPLES, HOSTILE, ExampleTestCase, start_module,
                          stop_module)


def setUpModule():
    start_module()


def tearDownModule():
    stop_module()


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

    def start_monit(self):
        """Monit with the example's check, whose program's output is
        hostile; returns (daemon, its output's file)."""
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
        return self.start_daemon([self.monit, "-I", "-c", control],
                                 "monit.out")

    def assertIsTheAlert(self, message):
        user, content = message
        self.assertEqual(user, "alice|bob")
        # MONIT_EVENT: MONIT_SERVICE on MONIT_HOST, then MONIT_DESCRIPTION,
        # which for a check program ends in the program's output.
        self.assertRegex(content, r"\AStatus failed: backup-age on [^\n]+\n"
                         r"status failed \(2\) -- ")
        self.assertEqual(content.split(" -- ", 1)[1], HOSTILE)

    def test_failed_check_program_arrives_exactly(self):
        daemon, log = self.start_monit()
        self.wait_for_messages(1, daemon, log)
        self.stop_daemon(daemon)

        (message,) = self.messages()
        self.assertIsTheAlert(message)
        self.assertCredentialsFromIni()
        self.assertNothingRan()

    def test_an_alert_is_kept_while_the_service_is_away_and_sent_once(self):
        self.make_service_unavailable()
        daemon, log = self.start_monit()
        self.wait_for_messages(1, daemon, log)
        self.wait_until_kept(1)
        self.stop_daemon(daemon)

        # -list names its recipients and the first line of its text.
        (kept,) = self.waiting()
        self.assertRegex(kept, r"alice\|bob.*: Status failed: backup-age on ")
        (message,) = self.flush_once(1)
        self.assertIsTheAlert(message)


if __name__ == "__main__":
    unittest.main()
