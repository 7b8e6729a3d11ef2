"""The Monit example in examples/monit/: Monit as a real daemon with the
example's check, its program one whose output is hostile (see
example_case.py)."""

import os
import re
import subprocess
import unittest

import harness
from example_case import EXAMPLES, HOSTILE, ExampleTestCase


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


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


if __name__ == "__main__":
    unittest.main()
