"""What holds for every example in examples/: none passes the secret, and
no script takes its own error for a refusal."""

import os
import subprocess
import unittest

import harness
from example_case import EXAMPLES, ExampleTestCase


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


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


if __name__ == "__main__":
    unittest.main()
