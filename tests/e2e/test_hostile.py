"""Hostile command lines: the longest argument Linux passes, every byte and
any mix of valid and invalid UTF-8 in the message fields, odd option shapes,
peak memory, and the secret kept off the process list."""

import codecs
import os
import random
import re
import subprocess
import sys
import time
import unittest

import harness
from harness import (CORPID, SECRET, SEND_PATH, TAVRIN, TOKEN_PATH,
                     TavrinTestCase)
from test_cli import usage_pattern


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


# The longest single argument execve takes (MAX_ARG_STRLEN, 32 pages,
# counts the terminating NUL).
LONGEST = 32 * 4096 - 1

EVERY_BYTE = bytes(range(1, 256))


# ---------------------------------------------------------------------------
# The message body as the encoding rules give it, written independently of
# the program: compact JSON; \" \\ \n \r \t; other bytes below 0x20 and
# < > & as \u00XX in lower-case hex; U+2028 and U+2029 escaped; each byte
# that is not part of a valid UTF-8 sequence as \ufffd; "/" and DEL as they
# are.

_INVALID = "\ud800"  # stands for one invalid byte; never decoded from UTF-8


def _each_byte_invalid(error):
    # Resume right after the first offending byte, so that every byte of a
    # broken sequence gets a replacement of its own.
    return _INVALID, error.start + 1


codecs.register_error("e2e-each-byte", _each_byte_invalid)

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t",
            "\u2028": "\\u2028", "\u2029": "\\u2029", _INVALID: "\\ufffd"}


def json_text(raw):
    out = []
    for ch in raw.decode("utf-8", "e2e-each-byte"):
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ch < " " or ch in "<>&":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return ('"' + "".join(out) + '"').encode("utf-8")


def message_body(user=b"", toparty=b"", totag=b"", agentid=b"", msg=b""):
    return (b'{"touser":' + json_text(user) + b',"toparty":' +
            json_text(toparty) + b',"totag":' + json_text(totag) +
            b',"msgtype":"text","agentid":' + json_text(agentid) +
            b',"text":{"content":' + json_text(msg) + b"}}")


class EncoderSelfCheck(unittest.TestCase):
    """The expected bodies are only as good as this encoder."""

    def test_known_encodings(self):
        cases = [
            (b'"\\\n\r\t', rb'"\"\\\n\r\t"'),
            (b"\x01\x1f<>&", rb'"\u0001\u001f\u003c\u003e\u0026"'),
            (b"/\x7f", b'"/\x7f"'),
            ("\u2028\u2029\ufffd".encode(), b'"\\u2028\\u2029\xef\xbf\xbd"'),
            (b"\xe4\xb8x\xc3", rb'"\ufffd\ufffdx\ufffd"'),
            (b"\xed\xa0\x80\xf4\x90\x80\x80", b'"' + rb"\ufffd" * 7 + b'"'),
            (b"\xc0\xaf\xe0\x80\xaf", b'"' + rb"\ufffd" * 5 + b'"'),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(json_text(raw), expected)


def mixed_utf8(seed, count):
    """Valid and broken UTF-8 fragments in a seeded random order."""
    fragments = [
        b"a", b" ", "é".encode(), "中".encode(), "😀".encode(),
        "\u2028".encode(), "\u2029".encode(), "\ufffd".encode(), b"\x7f",
        b"/", b'"', b"\\", b"<", b">", b"&",
        *(bytes([c]) for c in range(1, 0x20)),
        # lone continuation bytes, overlong forms, surrogates, beyond
        # U+10FFFF, bytes that never occur, and cut-off sequences
        b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\xaf",
        b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf0\x8f\xbf\xbf",
        b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8", b"\xfe", b"\xff",
        b"\xc3", b"\xe4\xb8", b"\xe2\x80", b"\xf0\x9f\x98",
    ]
    rng = random.Random(seed)
    return b"".join(rng.choice(fragments) for _ in range(count))


class MessageBytes(TavrinTestCase):
    def check_body(self, run, **fields):
        self.assertEqual(run.status, 0, run.describe())
        (sent,) = self.service.requests(SEND_PATH)
        fields.setdefault("agentid", os.fsencode(run.agentid))
        self.assertEqual(sent.body, message_body(**fields))
        self.assertEqual(run.stdout, sent.response_body + b"\n")

    def test_message_content(self):
        cases = [
            ("longest argument, plain", b"x" * LONGEST),
            ("longest argument, each byte escaped", b"<" * LONGEST),
            ("longest argument, no byte valid", b"\xff" * LONGEST),
            ("longest argument, four-byte characters",
             "😀".encode() * (LONGEST // 4) + b"\xf0\x9f\x98"),
            ("every byte from 0x01", EVERY_BYTE),
            ("valid and invalid UTF-8 mixed", mixed_utf8(5, 20000)),
        ]
        for label, msg in cases:
            with self.subTest(label):
                self.service.reset()
                run = self.send(msg=msg, user="u")
                self.assertEqual(run.stderr, "", run.describe())
                self.check_body(run, user=b"u", msg=msg)

    def test_every_byte_in_the_other_fields(self):
        for field in ("user", "toparty", "totag"):
            with self.subTest(field):
                self.service.reset()
                settings = {"user": None, field: EVERY_BYTE}
                run = self.send(msg="m", **settings)
                self.assertEqual(run.stderr, "", run.describe())
                self.check_body(run, msg=b"m", **{field: EVERY_BYTE})

    def test_every_byte_in_the_agent_id(self):
        # Its "/" would take the cache file out of its directory: the run
        # says so and goes on without the cache.
        run = self.send(agentid=EVERY_BYTE, msg="m", user="u")
        self.check_body(run, user=b"u", msg=b"m", agentid=EVERY_BYTE)
        # Its bytes 0x80 to 0x9F stand outside valid UTF-8: C1 controls to
        # a terminal, shown as the other controls are.
        visible = re.sub(rb"[\x00-\x1f\x7f-\x9f]",
                         lambda m: b"\\x%02x" % m.group()[0], EVERY_BYTE)
        self.assertEqual(
            os.fsencode(run.stderr),
            b"tavrin: token cache not used: /tmp/.tavrin/token_" + visible +
            b'.tmp lies outside the cache directory (the agent id holds "/")'
            b"\n")

        # Without the "/", the file name is too long to exist: no cache,
        # and nothing to report.
        self.service.reset()
        agentid = EVERY_BYTE.replace(b"/", b"")
        run = self.send(agentid=agentid, msg="m", user="u")
        self.assertEqual(run.stderr, "", run.describe())
        self.check_body(run, user=b"u", msg=b"m", agentid=agentid)


class PeerControls(TavrinTestCase):
    """A peer's text shows its control characters in letters: the C1
    controls too (U+009B opens an escape sequence as ESC [ does), as UTF-8
    (\\u009b) and as a byte outside valid UTF-8 (\\x9b)."""

    def test_c1_controls_shown_in_letters(self):
        cases = [
            # The reason phrase goes out as bytes: 0x9B alone, then C2 9B.
            ("reason phrase",
             {"status": 500, "reason": "Bad\x9b2J \u00c2\u009b1m"}, 4,
             "returned HTTP status 500 Bad\\x9b2J \\u009b1m"),
            # JSON holds text: U+009B escaped, and as it is.
            ("errmsg",
             {"body": '{"errcode":81013,"errmsg":"bad\\u009b2J \u009b1m"}'},
             3, "tavrin: message refused by the service: errcode 81013, "
             "bad\\u009b2J \\u009b1m"),
        ]
        for label, response, status, line in cases:
            with self.subTest(label):
                self.service.reset()
                self.service.script(SEND_PATH, response)
                run = self.send()
                self.assertEqual(run.status, status, run.describe())
                self.assertEqual(run.lines, [line], run.describe())
                self.assertNotIn(b"\x9b", os.fsencode(run.stderr))


@unittest.skipIf(os.environ.get("E2E_SANITIZED") == "1",
                 "a sanitizer's own memory use swamps the figures")
@harness.skip_if_emulated("the peak memory measured is the emulator's")
class PeakMemory(TavrinTestCase):
    # Runs the program as a child of a small Python process that reports
    # the child's peak resident set size (kilobytes) into a file.
    MEASURE = (
        "import os, sys\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.execv(sys.argv[2], [os.fsencode(a) for a in sys.argv[2:]])\n"
        "_, status, usage = os.wait4(pid, 0)\n"
        "with open(sys.argv[1], 'w') as f:\n"
        "    f.write(str(usage.ru_maxrss))\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n")

    def peak_kib(self, msg):
        report = os.path.join(self.tmp, "peak")
        run = self.send(msg=msg, run_options={"wrap": lambda argv, _: [
            sys.executable, "-c", self.MEASURE, report, *argv]})
        self.assertDelivered(run)
        with open(report) as f:
            return int(f.read())

    def test_longest_message_stays_small(self):
        # Loose sanity bounds, not a measurement: the body of the longest
        # message is six times its size here, about 768 KiB.
        small = self.peak_kib("m")
        large = self.peak_kib(b"<" * LONGEST)
        self.assertLess(large, 64 * 1024, (small, large))
        self.assertLess(large - small, 16 * 1024, (small, large))


class OptionShapes(TavrinTestCase):
    # Arguments after the credentials and agent id -> (user, msg) sent.
    DELIVERED = [
        (["--msg==x"], ("", "=x")),
        (["-msg", "-"], ("", "-")),
        (["-msg", ""], ("", "")),
        (["-msg", "--"], ("", "--")),
        (["-msg", "-h"], ("", "-h")),
        (["-msg", "--msg=x", "-user", "-="], ("-=", "--msg=x")),
        (["--user=a=b=c", "-msg=-"], ("a=b=c", "-")),
    ]

    def test_odd_values_reach_the_message(self):
        for args, (user, msg) in self.DELIVERED:
            with self.subTest(args=args):
                self.service.reset()
                run = self.send(extra_args=args, user=None, msg=None)
                self.assertDelivered(run)
                self.assertEqual(self.service.requests(SEND_PATH)[0].body,
                                 message_body(user=user.encode(),
                                              msg=msg.encode(),
                                              agentid=run.agentid.encode()))

    LONG_NAME = "n" * (LONGEST - 1)

    REJECTED = [
        (["-" + LONG_NAME], "flag provided but not defined: -" + LONG_NAME),
        (["--" + LONG_NAME[:-4] + "=v"],
         "flag provided but not defined: -" + LONG_NAME[:-4]),
        (["-nope=" + "v" * (LONGEST - 6)],
         "flag provided but not defined: -nope"),
        (["-msg", "m", "-été"], "flag provided but not defined: -été"),
        ([b"-msg\xff", b"m"], "flag provided but not defined: -msg\udcff"),
        (["-msg", "m", "-corpsecret"], "flag needs an argument: -corpsecret"),
        (["---msg=m"], "bad flag syntax: ---msg=m"),
        (["-msg", "m", "--=", "-user", "u"], "bad flag syntax: --="),
    ]

    def test_rejected_before_any_request(self):
        for args, first_line in self.REJECTED:
            with self.subTest(first_line=first_line[:60]):
                self.service.reset()
                run = self.run_tavrin(args)
                self.assertEqual(run.status, 2, run.describe()[:2000])
                self.assertEqual(run.stdout, b"")
                self.assertRegex(run.stderr, "^%s$" % (
                    re.escape(first_line + "\n") + usage_pattern(TAVRIN)))
                self.assertNothingReachedService()


@harness.skip_if_emulated(
    "the process list shows the emulator's own arguments, which the "
    "program cannot reach")
class SecretOffTheProcessList(TavrinTestCase):
    """Once the options are parsed, the process list shows the secret's
    bytes overwritten; nothing else on the command line changes."""

    def cmdline_while_waiting(self, argv):
        # The token answer is held back until the process list has been
        # read, so the run is caught waiting for it, after parsing; the
        # request in the log shows it got that far.
        self.service.script(TOKEN_PATH, {
            "body": '{"access_token":"TOKEN-late"}', "hold": True})
        proc = subprocess.Popen(argv, env=self.environment(), cwd=self.tmp,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not self.service.requests(TOKEN_PATH):
                self.assertLess(time.monotonic(), deadline, "no token request")
                self.assertIsNone(proc.poll(), "the run ended early")
                time.sleep(0.05)
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                shown = f.read()
        finally:
            self.service.release()
            out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (0, b""), out)
        return shown

    def test_secret_is_overwritten(self):
        first = "FiRsT-" + SECRET
        cases = [
            (["-corpsecret", SECRET], [SECRET]),
            (["--corpsecret=" + SECRET], [SECRET]),
            (["-corpsecret=" + first, "-corpsecret", SECRET], [first, SECRET]),
        ]
        for secret_args, secrets_ in cases:
            with self.subTest(secret_args):
                self.service.reset()
                args = (["-corpid", CORPID] + secret_args +
                        ["-agentid", self.new_agentid(), "-msg", "m"])
                shown = self.cmdline_while_waiting([TAVRIN] + args)
                expected = "\0".join([TAVRIN] + args) + "\0"
                for secret in secrets_:
                    expected = expected.replace(secret, "*" * len(secret))
                self.assertEqual(shown, expected.encode())
                self.assertNotIn(SECRET.encode(), shown)
                self.assertIn(CORPID.encode(), shown)
                # The secret the request carried is the real one.
                self.assertTrue(self.service.requests(TOKEN_PATH)[0].query
                                .endswith("corpsecret=" + SECRET))


if __name__ == "__main__":
    unittest.main()
