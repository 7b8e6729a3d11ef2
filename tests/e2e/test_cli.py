"""Command line: errors, the usage listing, and where option parsing stops."""

import dataclasses
import json
import os
import re
import unittest

import harness
from harness import SEND_PATH, TAVRIN, TOKEN_FAILURE, TavrinTestCase


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


# (name, help text); None for the author's web address, whose text is ours
# to choose and is not pinned here.
OPTIONS = [
    ("agentid", "agentid"),
    ("author", None),
    ("corpid", "corpid"),
    ("corpsecret", "corpsecret"),
    ("msg", "Send Message"),
    ("toparty", "which toparty to send msg"),
    ("totag", "which totag to send msg"),
    ("user", "which user to send msg"),
]


def usage_pattern(argv0):
    parts = [re.escape("Usage of %s:\n" % argv0)]
    for name, help_text in OPTIONS:
        parts.append(re.escape("  -%s string\n    \t" % name))
        parts.append(r"[^\n]+" if help_text is None else re.escape(help_text))
        parts.append(r"\n")
    return "".join(parts)


class CommandLineErrors(TavrinTestCase):
    CASES = [
        (["-x"], "flag provided but not defined: -x"),
        (["--x=1"], "flag provided but not defined: -x"),
        (["-Msg", "hi"], "flag provided but not defined: -Msg"),
        (["-corpid", "c", "-corpsecret", "s", "-nope", "-msg", "m"],
         "flag provided but not defined: -nope"),
        (["-msg"], "flag needs an argument: -msg"),
        (["-corpid=c", "--user"], "flag needs an argument: -user"),
        (["---x"], "bad flag syntax: ---x"),
        (["-=x"], "bad flag syntax: -=x"),
        (["--=x"], "bad flag syntax: --=x"),
        # The secret's value, however wrongly its option is spelt.
        (["---corpsecret=TopSecret-123", "-agentid", "1"],
         "bad flag syntax: ---corpsecret=******"),
        (["-corpsecretTopSecret-123", "-agentid", "1"],
         "flag provided but not defined: -corpsecret******"),
        (["-=--CorpSecret=TopSecret-123"],
         "bad flag syntax: -=--CorpSecret=******"),
        (["-h"], None),
        (["-help"], None),
        (["--help"], None),
        (["-h=yes", "-msg", "m"], None),
    ]

    def test_error_line_then_usage_and_exit_2_before_any_request(self):
        for args, first_line in self.CASES:
            with self.subTest(args=args):
                self.service.reset()
                run = self.run_tavrin(args)
                expected = usage_pattern(TAVRIN)
                if first_line is not None:
                    expected = re.escape(first_line + "\n") + expected
                self.assertEqual(run.status, 2, run.describe())
                self.assertEqual(run.stdout, b"", run.describe())
                self.assertRegex(run.stderr, "^%s$" % expected)
                self.assertNothingReachedService(run.describe())

    def test_usage_names_argument_zero_unchanged(self):
        argv0 = "some dir//../tavrin-renamed"
        run = self.run_tavrin(["-h"], argv0=argv0)
        self.assertEqual(run.status, 2, run.describe())
        self.assertRegex(run.stderr, "^%s$" % usage_pattern(argv0))


def ignored_line(*quoted):
    """The line that names the arguments left after the options."""
    return "tavrin: ignored %d argument%s after the options: %s (quote a " \
        "value of several words)" % (len(quoted), "s"[len(quoted) == 1:],
                                    " ".join('"%s"' % q for q in quoted))


class ParsingStops(TavrinTestCase):
    def test_options_after_a_plain_argument_are_ignored(self):
        # The credentials after the stopping argument never take effect, so
        # the run fails for want of them and makes no request; the line
        # before its failure names them, the secret masked.
        for stopper in ["word", "-", "", "--"]:
            with self.subTest(stopper=stopper):
                self.service.reset()
                run = self.run_tavrin(["-agentid", self.new_agentid(),
                                       stopper, "-corpid", "c",
                                       "-corpsecret", "TopSecret-123",
                                       "-msg", "m"])
                left = [] if stopper == "--" else [stopper]
                self.assertEqual(run.lines[:1], [ignored_line(
                    *left, "-corpid", "c", "-corpsecret", "******", "-msg",
                    "m")], run.describe())
                rest = "".join(line + "\n" for line in run.lines[1:])
                self.assertReported(dataclasses.replace(run, stderr=rest),
                                    re.escape("请求参数错误,corpid:,corpsecret:"),
                                    True, "TopSecret")
                self.assertNothingReachedService(run.describe())

    def test_arguments_left_over_are_named_and_the_run_goes_on(self):
        # (Arguments after the usual ones, the text sent, the line.)
        cases = [
            (["full"], "disk", [ignored_line("full")]),
            (["is", "--", "full"], "disk",
             [ignored_line("is", "--", "full")]),
            ([], "disk", []),
            (["--"], "disk", []),
            (["--", "full"], "disk", [ignored_line("full")]),
        ]
        for args, sent, lines in cases:
            with self.subTest(args=args):
                self.service.reset()
                run = self.send(extra_args=args, user="alice", msg="disk")
                self.assertEqual(run.status, 0, run.describe())
                self.assertIn(b'"errcode":0', run.stdout, run.describe())
                self.assertEqual(run.lines, lines, run.describe())
                requests = self.service.requests(SEND_PATH)
                self.assertEqual(len(requests), 1, run.describe())
                body = json.loads(requests[0].body)
                self.assertEqual((body["touser"], body["text"]["content"]),
                                 ("alice", sent))

    def test_no_arguments_at_all(self):
        # Without -agentid the run uses the shared cache file token_.tmp, so
        # it runs with a /tmp of its own.
        self.require_private_tmp()
        run = self.run_tavrin([], wrap=harness.private_tmp)
        self.assertReported(run, re.escape("请求参数错误,corpid:,corpsecret:"),
                            True)
        self.assertEqual(run.lines, [
            "请求参数错误,corpid:,corpsecret:",
            "  cause: tavrin.ini was looked for in %s, the directory of the "
            "program's path as started, and is not there"
            % os.path.dirname(harness.TAVRIN), TOKEN_FAILURE])
        self.assertNothingReachedService()


if __name__ == "__main__":
    unittest.main()
