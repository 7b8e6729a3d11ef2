"""The Zabbix example in examples/zabbix/: the alert script run as Zabbix
runs it, with its three arguments and no shell."""

import os
import subprocess
import unittest

import harness
from example_case import HOSTILE, REFUSAL, REFUSAL_LINE, ExampleTestCase
from harness import SEND_PATH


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

    def test_an_alert_that_may_have_been_delivered_is_not_sent_again(self):
        # Zabbix runs the script again after any exit status but 0: fine
        # when the alert was not delivered (1), a second copy when it may
        # have been (4). That one ends with 0, and says so on standard
        # output and in the system log (here a stand-in for logger that
        # keeps what it is given).
        bin_dir = os.path.join(self.tmp, "logger-bin")
        os.mkdir(bin_dir)
        logged = os.path.join(self.tmp, "logged")
        with open(os.path.join(bin_dir, "logger"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >>%s\n' % logged)
        os.chmod(os.path.join(bin_dir, "logger"), 0o755)
        env = self.daemon_environment()
        env["PATH"] = bin_dir + ":" + env["PATH"]
        line = ('tavrin-zabbix: the alert "PROBLEM on db-1" to alice|bob may '
                "have been delivered (tavrin's exit status 4); it is not sent "
                "again: check that it arrived")
        cases = [
            # label, the service's answer, the script's exit status, its
            # last line on standard output
            ("not delivered: 503", {"status": 503}, 1, None),
            ("closed after the message",
             {"close": "before_status", "sticky": True}, 0, line),
        ]
        script = self.install_script("zabbix/tavrin-zabbix")
        for label, response, status, last_line in cases:
            with self.subTest(label):
                self.service.reset()
                if os.path.exists(logged):
                    os.unlink(logged)
                self.service.script(SEND_PATH, response)
                run = subprocess.run(
                    [script, "alice|bob", "PROBLEM on db-1\nsecond line",
                     "disk full"], capture_output=True, timeout=60,
                    stdin=subprocess.DEVNULL, env=env)
                self.assertEqual(run.returncode, status, run)
                self.assertNotEqual(run.stderr, b"", run)
                self.assertEqual(len(self.messages()), 1)
                if last_line is None:
                    self.assertEqual(run.stdout, b"", run)
                    self.assertFalse(os.path.exists(logged))
                    continue
                self.assertEqual(run.stdout.decode().splitlines()[-1],
                                 last_line, run)
                with open(logged) as f:
                    self.assertEqual(
                        f.read(),
                        "-t tavrin-zabbix -p user.warning -- %s\n" % line)


if __name__ == "__main__":
    unittest.main()
