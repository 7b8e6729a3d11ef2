"""tavrin-queue -flush, -list, -check and -forget: what was kept is sent
once, in order, marked late; what may have been delivered is held, never
sent again; what cannot be sent is failed with its reason."""

import fcntl
import os
import re
import shutil
import subprocess
import time

import harness
import queue_case
from harness import SEND_PATH, TOKEN_PATH
from queue_case import QueueTestCase, set_first_tried

LATE_VERDICT = '{"msgid":"0123456789abcdef0123456789abcdef","errcode":0}'


def setUpModule():
    queue_case.start()


def tearDownModule():
    queue_case.stop()


def lateness(when, minutes):
    return "[first tried %s, %d min ago]" % (
        time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(when)), minutes)


class Flush(QueueTestCase):
    def message_path(self, id_, state="new"):
        return os.path.join(self.queue_dir, state, id_)

    def test_kept_messages_are_delivered_once_in_order(self):
        self.service_stopped()
        first = self.keep("first")
        run = self.queue(*self.send_args(None, msgfile="-"),
                         stdin=b"second\0part\n\n")
        second = queue_case.KEPT.match(run.lines[-1])["id"]
        path = os.path.join(self.tmp, "third.txt")
        with open(path, "wb") as f:
            f.write(b"third\nline\n")
        third = self.keep(None, msgfile=path)
        self.assertLess(int(first), int(second))
        self.assertLess(int(second), int(third))
        # Sent more than a minute after it was first tried: marked late.
        # The clock in the file stands 14 minutes and a few seconds back;
        # the flush below starts long before a 15th minute could pass.
        old = int(time.time()) - 14 * 60 - 5
        set_first_tried(self.message_path(first), old)
        listed = self.queue("-list")
        self.assertEqual(listed.status, 0, listed.describe())
        self.assertRegex(listed.stdout.decode(), (
            r"^%s waiting 14 min ago, to user zhangsan \(agent 1000002\): first\n"
            r"%s waiting \d+ s ago, to user zhangsan \(agent 1000002\): "
            r"second\\x00part\n"
            r"%s waiting \d+ s ago, to user zhangsan \(agent 1000002\): third\n$"
        ) % (first, second, third))

        self.service_up()
        run = self.queue("-flush")
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stderr, "", run.describe())
        self.assertEqual(len(run.stdout.splitlines()), 3, run.describe())
        self.assertEqual(self.delivered(), [
            lateness(old, 14) + "\nfirst", "second\0part", "third\nline"])
        self.assertStates()
        # Nothing is left to send again.
        self.assertEqual(self.queue("-flush").status, 0)
        self.assertEqual(len(self.service.requests(SEND_PATH)), 3)

    def test_service_still_away_stops_the_flush(self):
        self.service_down()
        ids = [self.keep("one"), self.keep("two")]
        run = self.queue("-flush")
        self.assertEqual(run.status, 0, run.describe())
        self.assertRegex(run.lines[-1], (
            r"^tavrin-queue: not delivered now \(.+\): 2 messages wait in %s, "
            r"sent again at the next flush$") % re.escape(self.queue_dir))
        self.assertStates(new=ids)

    def test_refused_fails_and_cut_holds_and_the_rest_go_on(self):
        self.service_down()
        refused, cut, fine = (self.keep("refused"), self.keep("cut"),
                              self.keep("fine"))
        self.service_up()
        self.service.script(
            SEND_PATH,
            {"body": '{"errcode":81013,"errmsg":"user & party & tag all '
                     'invalid"}'},
            {"body": LATE_VERDICT, "close": "mid_body"})
        run = self.queue("-flush")
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.lines, [
            "tavrin-queue: %s failed: refused by the service (message refused "
            "by the service: errcode 81013, user & party & tag all invalid) "
            "(failed/%s in %s)" % (refused, refused, self.queue_dir),
            "tavrin-queue: %s held: it may have been delivered (the answer "
            "was cut short: %s); not sent again (held/%s in %s)" % (
                cut, re.search(r"cut short: ([^)]+)\)", run.lines[1])[1], cut,
                self.queue_dir)], run.describe())
        self.assertStates(failed=[refused], held=[cut])
        self.assertIn('"errcode":81013', self.reason("failed", refused))
        self.assertEqual(self.delivered(), ["fine"])

        # Held and failed messages are never sent again; -list says why.
        self.queue("-flush")
        self.assertEqual(len(self.service.requests(SEND_PATH)), 3)
        listed = self.queue("-list").stdout.decode().splitlines()
        self.assertEqual([line.split(" ")[:2] for line in listed[::2]],
                         [[cut, "held"], [refused, "failed"]])
        self.assertTrue(listed[1].startswith("  held: it may have been"))
        self.assertTrue(listed[3].startswith("  failed: refused"))

        # Once a person has looked.
        run = self.queue("-forget", cut)
        self.assertEqual((run.status, run.stdout.decode()),
                         (0, "tavrin-queue: forgot %s, which was held\n" % cut))
        self.assertStates(failed=[refused])
        self.assertEqual(self.queue("-forget", cut).status, 1)

    def test_waiting_message_is_not_forgotten(self):
        self.service_down()
        waiting = self.keep()
        run = self.queue("-forget", waiting)
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(run.lines, [
            "tavrin-queue: %s waits to be sent: only a held or failed message "
            "is forgotten" % waiting])
        self.assertStates(new=[waiting])

    def test_message_left_sending_is_held_not_sent(self):
        """A flush that stopped while sending leaves the message in
        sending/: it may have been delivered."""
        self.service_down()
        left = self.keep("left")
        os.rename(self.message_path(left), self.message_path(left, "sending"))
        self.service_up()
        run = self.queue("-flush")
        self.assertEqual(run.status, 0, run.describe())
        self.assertRegex(run.stderr, "%s held: it was being sent when a flush "
                         "stopped" % left)
        self.assertStates(held=[left])
        self.assertEqual(self.service.requests(SEND_PATH), [])

    def test_damaged_or_foreign_files_are_set_aside(self):
        self.service_down()
        good = self.keep("good")
        new = os.path.join(self.queue_dir, "new")
        with open(self.message_path(good), "rb") as f:
            data = f.read()
        planted = {
            "0000000100": data[:-3],                 # cut short
            "0000000101": b"#!/bin/sh\ntouch /tmp/ran\n",
            "notes.txt": data,                       # no ID for a name
        }
        for name, content in planted.items():
            with open(os.path.join(new, name), "wb") as f:
                f.write(content)
        os.symlink(self.message_path(good), os.path.join(new, "0000000102"))
        os.mkdir(os.path.join(new, "0000000103"))
        self.service_up()
        run = self.queue("-flush")
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(self.delivered(), ["good"])
        self.assertEqual(len(self.service.requests(SEND_PATH)), 1)
        self.assertFalse(os.path.exists("/tmp/ran"))
        failed = self.names("failed")
        self.assertEqual(len(failed), 5, run.describe())
        reasons = " | ".join(self.reason("failed", n) for n in failed)
        for why in ("field text is cut short", "not a message file",
                    "its name is no message ID", "is a symbolic link",
                    "is not a regular file"):
            self.assertIn(why, reasons)
        self.assertStates(failed=failed)

    def test_age_limit_and_a_clock_stepped_back(self):
        now = int(time.time())
        cases = [
            # (age in seconds, -maxage, sent as)
            (25 * 3600, None, None),
            (2 * 3600 + 30, "3h", lateness(now - 2 * 3600 - 30, 120)[:-12]),
            (2 * 3600 + 30, "2h", None),
            (-3600, None, ""),  # first tried "in the future": sent as is
        ]
        for age, maxage, sent_as in cases:
            with self.subTest(age=age, maxage=maxage):
                self.service_down()
                id_ = self.keep("aged")
                set_first_tried(self.message_path(id_), now - age)
                self.service_up()
                self.service.reset()
                run = self.queue("-flush", *(["-maxage", maxage] if maxage
                                             else []))
                self.assertEqual(run.status, 0, run.describe())
                if sent_as is None:
                    self.assertIn("failed: expired", self.reason("failed", id_))
                    self.assertEqual(self.service.requests(SEND_PATH), [])
                    self.queue("-forget", id_)
                else:
                    (text,) = self.delivered()
                    self.assertTrue(text.startswith(sent_as), text)
                    self.assertTrue(text.endswith("aged"), text)
                self.assertStates()

    def test_one_flush_at_a_time(self):
        self.service_down()
        waiting = self.keep()
        self.service_up()
        with open(os.path.join(self.queue_dir, "flush.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            run = self.queue("-flush")
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", ""))
        self.assertStates(new=[waiting])

    def test_each_message_goes_through_its_own_installation(self):
        """Two links of one user for two corporations share the queue; each
        message is sent with the tavrin.ini beside the link it came
        through."""
        other = os.path.join(self.tmp, "other")
        shutil.copytree(self.conf, other, symlinks=True)
        with open(os.path.join(other, "tavrin.ini"), "w") as f:
            f.write("[tavrin]\ncorpid=othercorp\ncorpsecret=other-secret\n")
        # No token cached from an earlier test: each asks for its own.
        harness.clear_private_tmp()
        self.service_down()
        self.keep("from the first")
        # Another agent: the token cache is one per agent id.
        run = self.queue("-agentid", "1000003", "-user", "lisi", "-msg",
                         "from the other",
                         program=os.path.join(other, "tavrin-queue"))
        self.assertEqual(run.status, 0, run.describe())
        self.service_up()
        self.assertEqual(self.queue("-flush").status, 0)
        self.assertEqual(self.delivered(), ["from the first", "from the other"])
        corpids = [re.search(r"corpid=([^&]*)", r.query)[1]
                   for r in self.service.requests(TOKEN_PATH)]
        self.assertEqual(corpids, ["wwcorp0a1b2c", "othercorp"])

    def test_a_send_that_gets_through_starts_a_flush(self):
        self.service_down()
        self.keep("kept while away")
        self.service_up()
        run = self.queue(*self.send_args("back again"))
        self.assertEqual(run.status, 0, run.describe())
        # The flush runs on its own after the caller's run ended; it is
        # given all the time it could need.
        deadline = time.monotonic() + 60
        while len(self.delivered()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.delivered(), ["back again", "kept while away"])
        while ((self.names("new") or self.names("sending"))
               and time.monotonic() < deadline):
            time.sleep(0.1)
        self.assertStates()


class TwoQueues(QueueTestCase):
    """Messages kept under the home directory before the spool directory
    was made: every flush, list and check takes both queues."""

    def test_queue_kept_before_the_spool_is_flushed_with_it(self):
        self.service_down()
        now = int(time.time())
        home_first, home_last = self.keep("home first"), self.keep("home last")
        spool_queue = self.make_spool()
        in_spool = self.keep("spool", queue_dir=spool_queue)
        # Oldest first across the queues, by when each was first tried.
        for queue_dir, id_, age in ((self.queue_dir, home_first, 3000),
                                    (spool_queue, in_spool, 2000),
                                    (self.queue_dir, home_last, 1000)):
            set_first_tried(os.path.join(queue_dir, "new", id_), now - age)
        listed = self.queue("-list")
        self.assertEqual(listed.status, 0, listed.describe())
        self.assertEqual(
            [line.split(" ")[:2] for line in listed.stdout.decode().splitlines()],
            [[spool_queue + ":"], [in_spool, "waiting"], [self.queue_dir + ":"],
             [home_first, "waiting"], [home_last, "waiting"]])
        check = self.queue("-check")
        self.assertEqual(check.status, 1, check.describe())
        self.assertRegex(check.stdout.decode(),
                         r"^TAVRIN-QUEUE WARNING: 3 waiting \(oldest 50 min\)")

        self.service_up()
        run = self.queue("-flush")
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual([text.split("\n")[-1] for text in self.delivered()],
                         ["home first", "spool", "home last"])
        self.assertStates()
        self.assertEqual(self.names("new", spool_queue), [])
        self.queue("-flush")
        self.assertEqual(len(self.service.requests(SEND_PATH)), 3)

    def test_refused_spool_leaves_the_other_queue_flushed(self):
        self.service_down()
        self.keep("kept at home")
        self.make_spool(0o777)
        self.service_up()
        run = self.queue("-flush")
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(run.lines, [
            "tavrin-queue: cannot flush: %s is writable by group or others "
            "and not sticky" % queue_case.SPOOL])
        self.assertEqual(self.delivered(), ["kept at home"])

    def test_an_id_in_both_queues_is_forgotten_by_its_directory(self):
        self.service_down()
        at_home = self.keep()
        spool_queue = self.make_spool()
        in_spool = self.keep(queue_dir=spool_queue)
        self.assertEqual(at_home, in_spool)
        for queue_dir in (self.queue_dir, spool_queue):
            os.rename(os.path.join(queue_dir, "new", at_home),
                      os.path.join(queue_dir, "held", at_home))
        run = self.queue("-forget", at_home)
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(run.lines, [
            "tavrin-queue: %s is in more than one queue: name the one to "
            "forget, %s/%s or %s/%s" % (at_home, spool_queue, at_home,
                                        self.queue_dir, at_home)])
        run = self.queue("-forget", os.path.join(spool_queue, at_home))
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(self.names("held", spool_queue), [])
        self.assertStates(held=[at_home])
        self.assertEqual(self.queue("-forget", at_home).status, 0)
        self.assertStates()


class Check(QueueTestCase):
    def test_three_states_and_unknown(self):
        now = int(time.time())
        # Ages stay a minute or more away from each limit.
        cases = [
            ("empty", [], [], 0, r"TAVRIN-QUEUE OK: 0 waiting, 0 held, 0 failed"),
            ("young", [9 * 60], [], 0,
             r"TAVRIN-QUEUE OK: 1 waiting \(oldest 9 min\), 0 held, 0 failed"),
            ("held", [], ["held"], 1,
             r"TAVRIN-QUEUE WARNING: 0 waiting, 1 held, 0 failed"),
            ("old", [30, 11 * 60], [], 1,
             r"TAVRIN-QUEUE WARNING: 2 waiting \(oldest 11 min\)"),
            ("very old", [61 * 60], ["failed"], 2,
             r"TAVRIN-QUEUE CRITICAL: 1 waiting \(oldest 61 min\), 0 held, "
             r"1 failed"),
        ]
        self.service_down()
        for label, ages, aside, status, line in cases:
            with self.subTest(label):
                shutil.rmtree(self.state, ignore_errors=True)
                for age in ages:
                    id_ = self.keep()
                    set_first_tried(os.path.join(self.queue_dir, "new", id_),
                                    now - age)
                for state in aside:
                    id_ = self.keep()
                    os.rename(os.path.join(self.queue_dir, "new", id_),
                              os.path.join(self.queue_dir, state, id_))
                run = self.queue("-check", "-warn", "10", "-crit", "60")
                self.assertEqual(run.status, status, run.describe())
                self.assertRegex(run.stdout.decode(), r"^%s.* \| waiting=\d+;;;0 "
                                 r"held=\d;;;0 failed=\d;;;0 "
                                 r"oldest=\d+s;600;3600;0\n$" % line)
        os.chmod(self.queue_dir, 0o777)
        run = self.queue("-check")
        self.assertEqual(run.status, 3, run.describe())
        self.assertEqual(run.stdout.decode(), "TAVRIN-QUEUE UNKNOWN: %s is "
                         "writable by group or others\n" % self.queue_dir)
