"""A whole run: the two requests as the service receives them, the message
body, the options that fill it, and the answer on standard output."""

import array
import base64
import fcntl
import os
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import harness
from harness import (CORPID, SECRET, SEND_PATH, SERVICE_HOST, TOKEN_PATH,
                     TavrinTestCase)


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


def message(user=b"", toparty=b"", totag=b"", agentid=b"", content=b""):
    """The expected request body; every argument is already JSON-escaped."""
    def s(value):
        return value if isinstance(value, bytes) else value.encode("utf-8")
    return (b'{"touser":"' + s(user) + b'","toparty":"' + s(toparty) +
            b'","totag":"' + s(totag) + b'","msgtype":"text","agentid":"' +
            s(agentid) + b'","text":{"content":"' + s(content) + b'"}}')


class MainPath(TavrinTestCase):
    def test_token_then_message_on_one_connection(self):
        run = self.send(user="u1", msg="hi")
        self.assertDelivered(run)

        token_request, send_request = self.service.requests()
        self.assertEqual(token_request.method, "GET")
        self.assertEqual(token_request.target, "%s?corpid=%s&corpsecret=%s"
                         % (TOKEN_PATH, CORPID, SECRET))
        self.assertEqual(token_request.body, b"")
        self.assertEqual(token_request.header_names(), ["host"])
        self.assertEqual(token_request.header("Host"), SERVICE_HOST)

        token = self.known_tokens().pop()
        self.assertEqual(send_request.method, "POST")
        self.assertEqual(send_request.target,
                         "%s?access_token=%s" % (SEND_PATH, token))
        body = message(user="u1", agentid=run.agentid, content="hi")
        self.assertEqual(send_request.body, body)
        self.assertEqual(send_request.header_names(),
                         ["content-length", "content-type", "host"])
        self.assertEqual(send_request.header("Content-Type"),
                         "application/json")
        self.assertEqual(send_request.header("Content-Length"), str(len(body)))

        self.assertEqual(run.stdout, send_request.response_body + b"\n")
        self.assertIn(b'"errcode":0', run.stdout)

        log = self.service.log()
        self.assertEqual(token_request.connection, send_request.connection)
        self.assertEqual((log["connections"], log["handshakes"]), (1, 1))


class MessageEncoding(TavrinTestCase):
    CASES = [
        ("quote and backslash", 'say "hi" \\ bye', rb'say \"hi\" \\ bye'),
        ("line breaks and tab", "a\nb\rc\td", rb"a\nb\rc\td"),
        ("other control bytes", "\x01\x08\x0b\x0c\x1f",
         rb"\u0001\u0008\u000b\u000c\u001f"),
        ("html characters", "<a href='x'>&</a>",
         rb"\u003ca href='x'\u003e\u0026\u003c/a\u003e"),
        ("line and paragraph separators", "x\u2028y\u2029z",
         rb"x\u2028y\u2029z"),
        ("solidus and delete stay", "/\x7f", b"/\x7f"),
        ("utf-8 text stays", "磁盘已满 é 😀", "磁盘已满 é 😀".encode()),
        ("empty", "", b""),
        ("invalid byte", b"a\xffb", rb"a\ufffdb"),
        ("cut off sequence", b"\xe4\xb8x\xc3", rb"\ufffd\ufffdx\ufffd"),
        ("overlong form", b"\xc0\xaf", rb"\ufffd\ufffd"),
        ("surrogate", b"\xed\xa0\x80", rb"\ufffd\ufffd\ufffd"),
        ("beyond U+10FFFF", b"\xf4\x90\x80\x80", rb"\ufffd" * 4),
    ]

    def test_msg_escapes(self):
        for label, msg, encoded in self.CASES:
            with self.subTest(label):
                self.service.reset()
                run = self.send(user="u", msg=msg)
                self.assertDelivered(run)
                self.assertEqual(
                    self.service.requests(SEND_PATH)[0].body,
                    message(user="u", agentid=run.agentid, content=encoded))

    def test_other_fields_escape_alike(self):
        run = self.send(user='<u>&"', toparty="a\tb", totag=b"\xff",
                        msg="m")
        self.assertDelivered(run)
        self.assertEqual(self.service.requests(SEND_PATH)[0].body,
                         message(user=rb'\u003cu\u003e\u0026\"',
                                 toparty=rb"a\tb", totag=rb"\ufffd",
                                 agentid=run.agentid, content="m"))


class MessageFile(TavrinTestCase):
    """-msgfile gives the message from a file, or standard input for "-":
    its bytes without the line feeds at their end (as -msg "$(cat FILE)"
    would give them), every other byte as it is, encoded as -msg's are."""

    # label, the file's bytes, the content sent, read from standard input
    CASES = [
        ("a file", b"disk full on db-1\n", b"disk full on db-1", False),
        ("standard input", b"disk full\non db-1\n", rb"disk full\non db-1",
         True),
        ("several line feeds at the end", b"a\n\nb\n\n\n", rb"a\n\nb",
         False),
        ("only the line feeds go, not a CR", b"a\r\n\r\n", rb"a\r\n\r",
         True),
        ("invalid UTF-8 and NUL bytes", b"a\x00b\xffc\xe4\xb8\n",
         rb"a\u0000b\ufffdc\ufffd\ufffd", False),
        ("nothing but line feeds", b"\n\n", b"", False),
    ]

    def test_the_file_s_bytes_are_the_message(self):
        for label, data, content, from_stdin in self.CASES:
            with self.subTest(label):
                self.service.reset()
                path = os.path.join(self.tmp, "message")
                with open(path, "wb") as f:
                    f.write(data)
                run = self.send(msg=None,
                                extra_args=["-msgfile",
                                            "-" if from_stdin else path],
                                run_options={"stdin": data if from_stdin
                                             else b"unread"})
                self.assertDelivered(run)
                self.assertEqual(
                    self.service.requests(SEND_PATH)[0].body,
                    message(user="zhangsan", agentid=run.agentid,
                            content=content))


class OptionSyntax(TavrinTestCase):
    # Arguments after the credentials and agent id -> (user, msg) sent.
    CASES = [
        (["-msg=a=b"], ("", "a=b")),
        (["-msg=", "-user", "u"], ("u", "")),
        (["--msg", "two dashes"], ("", "two dashes")),
        (["-user=u", "-msg", "-user"], ("u", "-user")),
        (["-msg", "one", "--msg=two"], ("", "two")),
        # (What is left over is named on standard error: test_cli.py.)
        (["-msg", "kept", "--", "-msg", "dropped"], ("", "kept"), 2),
        (["-msg", "kept", "word", "-msg", "dropped"], ("", "kept"), 3),
        (["-author", "https://example.org/", "-msg", "m"], ("", "m")),
        (["-author=", "-msg", "m"], ("", "m")),
    ]

    def test_values_reach_the_message(self):
        for args, (user, msg), *ignored in self.CASES:
            with self.subTest(args=args):
                self.service.reset()
                run = self.send(extra_args=args, user=None, msg=None)
                if ignored:
                    self.assertEqual(run.status, 0, run.describe())
                    self.assertRegex(run.stderr, r"\Atavrin: ignored %d "
                                     r"arguments after the options: [^\n]*\n\Z"
                                     % ignored[0])
                else:
                    self.assertDelivered(run)
                self.assertEqual(
                    self.service.requests(SEND_PATH)[0].body,
                    message(user=user, agentid=run.agentid, content=msg))


class AnswerWrittenOut(TavrinTestCase):
    def test_any_200_answer_is_written_unchanged(self):
        # An answer that states no refusal (see ServiceVerdict for those).
        cases = [
            ("bytes that are not text", b"\x00\xff\xfe{\n}\n"),
            ("empty", b""),
            ("large", b"x" * 300000),
        ]
        for label, body in cases:
            with self.subTest(label):
                self.service.reset()
                self.service.script(SEND_PATH, {
                    "body_b64": base64.b64encode(body).decode()})
                run = self.send()
                self.assertDelivered(run)
                self.assertEqual(run.stdout, body + b"\n")


class ServiceVerdict(TavrinTestCase):
    """A 200 answer in which the service refuses the message is written out
    as any answer, and then reported: one line, exit status 3."""

    REFUSED = "tavrin: message refused by the service: errcode "

    def answer(self, body, **scripted):
        self.service.reset()
        self.service.script(SEND_PATH, {"body": body, **scripted})
        return self.send()

    def test_refusals_exit_3_with_one_line(self):
        cases = [
            ('{"errcode":81013,"errmsg":"user & party & tag all invalid",'
             '"invaliduser":"zhangsan"}',
             "81013, user & party & tag all invalid"),
            ('{"errcode":60020,"errmsg":"not allow to access from your ip"}',
             "60020, not allow to access from your ip"),
            ('{"errcode":45009,"errmsg":"api freq out of limit"}',
             "45009, api freq out of limit"),
            ('{"errcode":-1,"errmsg":"system busy"}', "-1, system busy"),
            ('{"errcode":81013}', "81013"),
            # A code of any length, shown as written.
            ('{"errcode":18446744073709551616,"errmsg":"past 64 bits"}',
             "18446744073709551616, past 64 bits"),
            ('{"errcode":1234567890123456789012345678901234567890}',
             "1234567890123456789012345678901234567890"),
            ('{"errcode":-9223372036854775809}', "-9223372036854775809"),
            # A peer's control characters never reach the terminal, and the
            # line stays one line.
            ('{"errcode":81013,"errmsg":"bad\\u001b[2J\\nuser"}',
             "81013, bad\\x1b[2J\\x0auser"),
        ]
        for body, shown in cases:
            with self.subTest(body=body):
                run = self.answer(body)
                self.assertEqual(run.status, 3, run.describe())
                self.assertEqual(run.stdout, body.encode() + b"\n")
                self.assertEqual(run.lines, [self.REFUSED + shown])
                self.assertNoSecrets(run)

    def test_answers_without_a_refusal_exit_0(self):
        for body in ['{"errcode":0,"errmsg":"ok","invaliduser":"bob"}',
                     '{"msgid":"x"}', '{"errcode":"81013"}',
                     '[{"errcode":81013}]', '{"errcode":81013.5}']:
            with self.subTest(body=body):
                run = self.answer(body)
                self.assertDelivered(run)
                self.assertEqual(run.stdout, body.encode() + b"\n")

    def test_an_answer_cut_short_counts_its_whole_members(self):
        # The connection closes after what was sent: the rest never comes.
        # A code cut in its digits states no verdict: the run cannot tell
        # whether the message went.
        cut_short = ("tavrin: the service's answer was cut short, so the "
                     "message may have been delivered; it is not sent again")
        for body, status, first_line in [
                ('{"errcode":81013,"errmsg":"us', 3, self.REFUSED + "81013"),
                ('{"errcode":810', 4, cut_short)]:
            with self.subTest(body=body):
                run = self.answer(body, content_length=len(body) + 100)
                self.assertEqual(run.status, status, run.describe())
                self.assertEqual(run.stdout, body.encode() + b"\n")
                self.assertEqual(run.lines[0], first_line, run.describe())


F_GETPIPE_SZ = 1032  # fcntl.F_GETPIPE_SZ, which Python 3.9 lacks


class Outputs(TavrinTestCase):
    """Standard output and error as scripts hand them over: closed by the
    reader, or a non-blocking pipe that fills."""

    def start(self, args, stdout, stderr, env=None):
        return subprocess.Popen(harness.emulated([harness.TAVRIN, *args]),
                                stdout=stdout, stderr=stderr,
                                stdin=subprocess.DEVNULL,
                                cwd=self.tmp, env=self.environment(env))

    def test_closed_reader_is_a_failed_write_not_a_signal(self):
        options = ["-corpid", harness.CORPID, "-corpsecret", harness.SECRET,
                   "-agentid", self.new_agentid(), "-user", "u", "-msg", "m"]
        # Usage listing and command-line error to a closed standard error;
        # the answer to a closed standard output, reported on stderr.
        cases = [("usage", ["-h"], "stderr", 2),
                 ("command-line error", ["-x"], "stderr", 2),
                 ("answer", options, "stdout", 4)]
        for label, args, closed, status in cases:
            with self.subTest(label):
                read_end, write_end = os.pipe()
                os.close(read_end)
                with tempfile.TemporaryFile() as other:
                    streams = {"stdout": other, "stderr": other}
                    streams[closed] = write_end
                    proc = self.start(args, **streams)
                    os.close(write_end)
                    proc.wait(60)
                    other.seek(0)
                    text = other.read().decode("utf-8", "replace")
                self.assertEqual(proc.returncode, status, text)
                if closed == "stdout":
                    self.assertEqual(text.splitlines()[0], "cannot write the "
                                     "answer to standard output", text)
                    self.assertIn("cause: Broken pipe", text)

    def test_full_non_blocking_output_is_waited_for(self):
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        capacity = fcntl.fcntl(write_end, F_GETPIPE_SZ)
        size = 4 * capacity  # one write cannot take it all
        self.service.script(SEND_PATH, {"body_fill": {
            "head": "{", "unit": "x", "tail": "}", "size": size}})
        with tempfile.TemporaryFile() as errors:
            proc = self.start(["-corpid", harness.CORPID, "-corpsecret",
                               harness.SECRET, "-agentid", self.new_agentid(),
                               "-user", "u", "-msg", "m"], write_end, errors)
            os.close(write_end)
            try:
                # Nothing is read until the pipe is full: the run met a
                # full output (EAGAIN) and must wait, not give up.
                deadline = time.monotonic() + 60
                buffered = array.array("i", [0])
                while proc.poll() is None and time.monotonic() < deadline:
                    fcntl.ioctl(read_end, termios.FIONREAD, buffered)
                    if buffered[0] >= capacity:
                        break
                    time.sleep(0.01)
                with os.fdopen(read_end, "rb") as f:
                    out = f.read()
            finally:
                proc.wait(60)
            errors.seek(0)
            text = errors.read().decode("utf-8", "replace")
        self.assertEqual((proc.returncode, text), (0, ""))
        self.assertEqual(len(out), size + 1)
        self.assertEqual(out[:2] + out[-2:], b"{x}\n")


class ClosedStandardDescriptors(TavrinTestCase):
    """Started with standard descriptors closed (`<&- >&- 2>&-`, as some
    daemons start their children), the run holds them on /dev/null before
    it opens anything: no file or socket takes their numbers, so nothing
    meant for standard output or error goes anywhere else (plain text into
    the TLS connection, which the stand-in would see). The second run of
    each case sends with the cached token, whose connection opens after the
    cache's files are closed again."""

    REFUSAL = '{"errcode":81013,"errmsg":"user & party & tag all invalid"}'

    def run_closed(self, closed, agentid, refused=False):
        """Runs with the descriptors CLOSED closed; the others go to files.
        Returns (status, stdout, stderr) of the second of two runs."""
        self.assertDelivered(self.send(agentid=agentid, msg="first"))
        if refused:
            self.service.script(SEND_PATH, {"body": self.REFUSAL})
        argv = harness.emulated([harness.TAVRIN, "-corpid", CORPID,
                                 "-corpsecret", SECRET, "-agentid", agentid,
                                 "-user", "u", "-msg", "second"])
        with tempfile.TemporaryFile() as out, \
                tempfile.TemporaryFile() as err:
            proc = subprocess.run(
                argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                cwd=self.tmp, env=self.environment(), timeout=60,
                preexec_fn=lambda: [os.close(fd) for fd in closed])
            out.seek(0)
            err.seek(0)
            return proc.returncode, out.read(), err.read().decode(
                "utf-8", "replace")

    def assertOnlyTlsReachedTheService(self):
        deadline = time.monotonic() + 30
        log = self.service.log()
        while log["open_connections"] and time.monotonic() < deadline:
            time.sleep(0.05)
            log = self.service.log()
        self.assertEqual((log["open_connections"], log["tls_errors"],
                          log["failed_handshakes"]), (0, 0, 0))

    def sent(self):
        return [r.body for r in self.service.requests(SEND_PATH)]

    def test_closed_standard_output_is_a_failed_write(self):
        # Delivered, but the caller cannot see it: it may have been.
        status, out, err = self.run_closed([1], self.new_agentid())
        self.assertEqual((status, out), (4, b""), err)
        self.assertEqual(err, "cannot write the answer to standard output\n"
                         "  cause: Bad file descriptor\n")
        self.assertEqual(len(self.sent()), 2)
        self.assertOnlyTlsReachedTheService()

    def test_all_closed_with_a_refusal(self):
        status, out, err = self.run_closed([0, 1, 2], self.new_agentid(),
                                           refused=True)
        self.assertOnlyTlsReachedTheService()
        self.assertEqual(status, 3)
        self.assertEqual((out, err), (b"", ""))
        self.assertEqual(len(self.sent()), 2)

    def test_closed_standard_error_with_a_refusal(self):
        status, out, err = self.run_closed([2], self.new_agentid(),
                                           refused=True)
        self.assertEqual(status, 3)
        self.assertEqual(out, self.REFUSAL.encode() + b"\n")
        self.assertEqual(err, "")
        self.assertOnlyTlsReachedTheService()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                     "needs root and setpriv to run as another user")
class NoCoreDump(TavrinTestCase):
    def test_process_is_not_dumpable(self):
        # The kernel gives the files of a process that may not be dumped to
        # root in /proc (its environment, memory, descriptors), whoever
        # runs it: a crash writes no core file with the secret or a token,
        # and other users' tools cannot read its memory. The run is held at
        # a proxy that never opens its tunnel. The user it runs as gets a
        # copy of the program it can read (a checkout may lie in /root).
        proxy = harness.start_proxy(hold=True)
        self.addCleanup(proxy.stop)
        bin_dir = tempfile.mkdtemp(prefix="nobody-", dir="/tmp")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        os.chmod(bin_dir, 0o755)
        program = os.path.join(bin_dir, "tavrin")
        shutil.copy(harness.TAVRIN, program)
        os.chmod(program, 0o755)
        with tempfile.TemporaryFile() as out:
            proc = subprocess.Popen(
                ["setpriv", "--reuid", "65534", "--regid", "65534",
                 "--clear-groups", *harness.emulated([
                     program, "-corpid", harness.CORPID,
                     "-corpsecret", harness.SECRET, "-user", "u", "-msg",
                     "m"])],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                cwd="/", env=self.environment({"HTTPS_PROXY": proxy.url}))
            try:
                deadline = time.monotonic() + 60
                while not proxy.entries() and time.monotonic() < deadline:
                    if proc.poll() is not None:
                        out.seek(0)
                        self.fail("the run ended before it reached the "
                                  "proxy: %r" % out.read())
                    time.sleep(0.02)
                with open("/proc/%d/status" % proc.pid) as f:
                    uids = [line.split()[1:] for line in f
                            if line.startswith("Uid:")][0]
                owner = os.stat("/proc/%d/environ" % proc.pid).st_uid
            finally:
                proxy.stop()
                proc.wait(60)
        self.assertEqual(uids[0], "65534")
        self.assertEqual(owner, 0)


if __name__ == "__main__":
    unittest.main()
