"""Command line: errors, the usage listing, and where option parsing stops."""

import dataclasses
import json
import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import (CORPID, REPO, SECRET, SEND_PATH, SERVICE_HOST, TAVRIN,
                     TOKEN_FAILURE, TavrinTestCase)

PORTABLE = os.environ.get("E2E_PORTABLE") == "1"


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
        # -version as -h: an error before it wins.
        (["-nope", "-version"], "flag provided but not defined: -nope"),
        (["-msg"], "flag needs an argument: -msg"),
        (["---version"], "bad flag syntax: ---version"),
        (["-h", "-version"], None),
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


class MessageFileErrors(TavrinTestCase):
    """A message file that cannot be read, or is longer than 1 MiB, or
    -msg given beside it, is a command-line error: its line names the path
    and the reason, the usage listing follows, and no token is fetched."""

    MIB = 1024 * 1024
    TOO_LONG = "longer than 1 MiB (1048576 bytes), the most that is read"

    def test_error_line_then_usage_and_exit_2_before_any_request(self):
        over = os.path.join(self.tmp, "over")
        with open(over, "wb") as f:
            f.write(b"x" * self.MIB + b"\n")
        missing = os.path.join(self.tmp, "missing")
        cases = [
            # label, arguments, standard input, the path shown, the reason
            ("1 MiB and a line feed", ["-msgfile", over], None, over,
             self.TOO_LONG),
            ("standard input past 1 MiB", ["-msgfile", "-"],
             b"y" * (2 * self.MIB), "-", self.TOO_LONG),
            ("no such file", ["-msgfile", missing], None, missing,
             "No such file or directory"),
            ("a directory", ["-msgfile=" + self.tmp], None, self.tmp,
             "Is a directory"),
            ("-msg too", ["-msg", "m", "-msgfile", over], None, over,
             "-msg gives the message too; give one"),
        ]
        for label, args, stdin, shown, reason in cases:
            with self.subTest(label):
                self.service.reset()
                run = self.run_tavrin(["-corpid", CORPID, "-corpsecret",
                                       SECRET, "-agentid", "1", *args],
                                      stdin=stdin)
                line = 'invalid value "%s" for flag -msgfile: %s\n' % (
                    shown, reason)
                self.assertEqual(run.status, 2, run.describe())
                self.assertEqual(run.stdout, b"", run.describe())
                self.assertRegex(run.stderr, "^%s%s$" % (
                    re.escape(line), usage_pattern(TAVRIN)))
                self.assertNothingReachedService(run.describe())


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


def build_tool(*argv):
    """What a tool of the build machine prints, or None without it."""
    if not shutil.which(argv[0]):
        return None
    done = subprocess.run(argv, capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


class Version(TavrinTestCase):
    # Each ends the options; what follows is not looked at.
    ARGS = [
        ["-version"],
        ["--version"],
        ["-version=x"],
        ["-agentid", "1", "-version", "-nope", "---corpsecret=x", "word"],
    ]

    def test_prints_what_the_file_is_and_nothing_else(self):
        self.require_private_tmp()
        # A tavrin.ini that a run would refuse, with a line, beside the path
        # the program is started by.
        conf_dir = os.path.join(self.tmp, "conf")
        os.mkdir(conf_dir)
        conf = os.path.join(conf_dir, "tavrin.ini")
        with open(conf, "w") as f:
            f.write("[tavrin]\ncorpid = c\ncorpsecret = s\n")
        os.chmod(conf, 0o666)
        for args in self.ARGS:
            with self.subTest(args=args):
                harness.clear_private_tmp()
                run = self.run_tavrin(args,
                                      argv0=os.path.join(conf_dir, "tavrin"))
                self.assertEqual((run.status, run.stderr), (0, ""),
                                 run.describe())
                self.check_version(run.stdout.decode())
                self.assertNothingReachedService(run.describe())
                self.assertEqual([n for n in os.listdir("/tmp")
                                  if n.startswith(".tavrin")], [])

    def check_version(self, text):
        lines = text.split("\n")
        self.assertEqual(lines.pop(), "", text)  # ends with a line feed
        self.assertRegex(lines[0], r"^tavrin \d+\.\d+\.\d+$")
        self.assertEqual(lines[1], "service host: " + SERVICE_HOST)
        commit = lines[2]
        if re.fullmatch(r"[0-9a-f]{40}.*", build_tool(
                "sh", os.path.join(REPO, "packaging", "revision.sh"),
                REPO) or ""):
            # (Which commit is not compared: the tree may have moved on
            # since the build.)
            self.assertRegex(commit, r"^commit: [0-9a-f]{40}"
                                     r"(, with uncommitted changes)?$")
        else:
            self.assertEqual(commit, "commit: unknown")
        libraries = dict(line.split(" ", 1) for line in lines[3:])
        self.assertEqual(len(libraries), len(lines) - 3, text)
        for name in ["libcurl", "OpenSSL", "nlohmann-json"]:
            self.assertIn(name, libraries, text)
        self.assertRegex(libraries["libcurl"],
                         r"^\d+\.\d+\.\d+ with OpenSSL/\d+\.\d+\.\d+")
        self.assertRegex(libraries["OpenSSL"], r"^\d+\.\d+\.\d+")
        if PORTABLE:
            return  # its libraries are its own, not this machine's
        # The libraries as they run are the ones the build found.
        expected = {
            "libcurl": build_tool("curl-config", "--version"),
            "OpenSSL": build_tool("pkg-config", "--modversion", "openssl"),
            "nlohmann-json": build_tool("pkg-config", "--modversion",
                                        "nlohmann_json"),
        }
        if expected["libcurl"] and expected["OpenSSL"]:
            self.assertEqual(
                libraries["libcurl"], "%s with OpenSSL/%s" % (
                    expected["libcurl"].split()[-1], expected["OpenSSL"]))
        if expected["OpenSSL"]:
            self.assertTrue(libraries["OpenSSL"].startswith(
                expected["OpenSSL"] + " "), text)
        if expected["nlohmann-json"]:
            self.assertEqual(libraries["nlohmann-json"],
                             expected["nlohmann-json"])


if __name__ == "__main__":
    unittest.main()
