"""The Zabbix example in examples/zabbix/: the alert script run as Zabbix
runs it, with its three arguments and no shell."""

import subprocess
import unittest

import harness
from example_case import HOSTILE, REFUSAL, REFUSAL_LINE, ExampleTestCase


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


class Zabbix(ExampleTestCase):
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


if __name__ == "__main__":
    unittest.main()
