"""The Nagios example in examples/nagios/: Nagios 4 as a real daemon with a
host and a service whose checks fail, the failing check's output hostile
(see example_case.py), and the notification script alone with the names
Nagios and Icinga give it."""

import os
import re
import subprocess
import time
import unittest

from example_case import (DELIVERY_BOUND, EXAMPLES, HOSTILE, REFUSAL_LINE,
                          ExampleTestCase, replace_once, start_module,
                          stop_module)


def setUpModule():
    start_module()


def tearDownModule():
    stop_module()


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

    @staticmethod
    def expected_alerts():
        """(touser, content) of the four notifications, sorted."""
        # Nagios itself writes a semicolon in a check's output as a colon
        # (its status files are separated by semicolons), and the line feed
        # that ends the output goes; the rest is the output as printed.
        output = HOSTILE.replace(";", ":")
        host = "PROBLEM: host db-1 is DOWN\n" + output
        service = "PROBLEM: disk on web-1 is CRITICAL\n" + output
        # _tavrin_user of the example's contact; the other one's pager.
        return sorted([("alice|bob", host), ("dave", host),
                       ("alice|bob", service), ("dave", service)])

    def test_host_and_service_alerts_arrive_exactly(self):
        daemon, log, _ = self.start_nagios()
        found = self.wait_for_messages(4, daemon, log)
        self.stop_daemon(daemon)

        self.assertEqual(sorted(found), self.expected_alerts())
        self.assertCredentialsFromIni()
        self.assertNothingRan()

    def test_alerts_are_kept_while_the_service_is_away_and_sent_once(self):
        self.make_service_unavailable()
        daemon, log, nagios_log = self.start_nagios()
        self.wait_for_messages(4, daemon, log)
        self.wait_until_kept(4)
        self.stop_daemon(daemon)
        # Each command succeeded: the queue owns its message now.
        with open(nagios_log, errors="replace") as f:
            self.assertNotIn("non-check helper but exited", f.read())
        # The example's check of the queue sees them wait.
        check = subprocess.run(self.queue_check_command(),
                               capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL,
                               env=self.daemon_environment())
        self.assertEqual(check.returncode, 0, check)
        self.assertRegex(check.stdout, rb"\ATAVRIN-QUEUE OK: 4 waiting")

        self.assertEqual(sorted(self.flush_once(4)), self.expected_alerts())
        self.assertNothingRan()

    def queue_check_command(self):
        """The argument vector of tavrin.cfg's check-tavrin-queue, with the
        test's link to tavrin-queue."""
        relative = "nagios/tavrin.cfg"
        with open(os.path.join(EXAMPLES, relative)) as f:
            found = re.search(r"command_name\s+check-tavrin-queue\n"
                              r"\s+command_line\s+(.+)\n", f.read())
        self.assertTrue(found, "%s defines no check-tavrin-queue" % relative)
        command = replace_once(found.group(1), "/etc/tavrin/nagios/tavrin-queue",
                               self.tavrin_queue, relative)
        # Nagios runs a command line without a shell metacharacter itself,
        # split at spaces.
        self.assertNotRegex(command, r"[\"'\\$;|&<>`]")
        return command.split()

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


class NagiosScript(ExampleTestCase):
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
