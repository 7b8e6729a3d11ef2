"""The cron example in examples/cron/: the crontab line run as cron runs
it, through sh -c, with a job that succeeds or fails."""

import os
import re
import subprocess
import unittest

from example_case import (DELIVERY_BOUND, EXAMPLES, HOSTILE, KEPT_LINE,
                          REFUSAL_LINE, ExampleTestCase, replace_once,
                          start_module, stop_module)


def setUpModule():
    start_module()


def tearDownModule():
    stop_module()


class Cron(ExampleTestCase):
    @staticmethod
    def cron_line(relative):
        """The one line of examples/RELATIVE as cron hands it to sh -c:
        without the time and user fields."""
        with open(os.path.join(EXAMPLES, relative)) as f:
            (line,) = [l for l in f.read().splitlines()
                       if l.strip() and not l.startswith("#")]
        if "%" in line:
            raise AssertionError("%s: cron would turn %% into a line feed"
                                 % relative)
        return line.split(None, 6)[6]

    def cron_command(self, job):
        """The job's line for JOB, with tavrin-cron installed."""
        relative = "cron/tavrin.cron"
        command = self.installed(self.cron_line(relative), relative,
                                 self.install_script("cron/tavrin-cron"))
        return replace_once(command, "/usr/local/sbin/backup-db", job,
                            relative)

    def run_as_cron(self, command):
        env = self.environment({"PATH": "/usr/bin:/bin", "SHELL": "/bin/sh",
                                "LOGNAME": "root"})
        return subprocess.run(["/bin/sh", "-c", command],
                              capture_output=True, timeout=DELIVERY_BOUND,
                              stdin=subprocess.DEVNULL, env=env)

    def run_cron_line(self, job):
        return self.run_as_cron(self.cron_command(job))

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

    def test_a_failure_is_kept_while_the_service_is_away_and_sent_once(self):
        self.make_service_unavailable()
        run = self.run_cron_line(self.write_check(1))
        # Kept: the queue owns it now, and its line is what cron mails.
        self.assertEqual((run.returncode, run.stdout), (0, b""), run)
        self.assertRegex(run.stderr, KEPT_LINE.pattern + rb"\Z")

        relative = "cron/tavrin-queue.cron"
        flush_line = replace_once(self.cron_line(relative),
                                  "/etc/tavrin/root/tavrin-queue",
                                  self.tavrin_queue, relative)

        def flush():
            # Every minute, so it prints nothing, whatever it finds.
            run = self.run_as_cron(flush_line)
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (0, b"", b""), run)

        flush()  # the service still away: it waits
        self.assertEqual(len(self.waiting()), 1)
        self.assertEqual(
            self.flush_once(1, flush),
            [("alice|bob", "check-1 failed on %s (exit status 1):\n%s"
              % (os.uname().nodename, HOSTILE))])
        self.assertNothingRan()

    def test_cron_mails_a_refusal(self):
        self.refuse_messages()
        run = self.run_cron_line(self.write_check(1))
        # The refusal's line is what the line prints, so cron mails it.
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (3, b"", REFUSAL_LINE), run)
        self.assertEqual(len(self.messages()), 1)


if __name__ == "__main__":
    unittest.main()
