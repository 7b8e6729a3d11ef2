"""End-to-end harness: runs the built tavrin against the local stand-in.

The tests run only through tests/e2e/run.sh, inside a mount namespace with
a private /tmp (and a network of nothing but loopback): start_service()
refuses to start anywhere else, so that no test touches the machine's own
token cache in /tmp/.tavrin.

Environment:
  TAVRIN        path of the built binary (default: <repo>/build/tavrin)
  SERVICE_HOST  the host[:port] compiled into that binary; the stand-in
                listens there, so it must be a loopback address, else every
                test module is skipped
  E2E_WORKDIR   where temporary files go (default /var/tmp, so that a run
                under a private /tmp still sees them)
  TAVRIN_EMULATOR
                a user-mode emulator (qemu-user, e.g. qemu-aarch64-static)
                that runs the binary when it is built for another processor;
                empty or unset: the binary runs itself

Each test module calls start_service() in setUpModule and stop_service() in
tearDownModule. TavrinTestCase resets the stand-in and makes a fresh HOME
before every test; each run gets a fresh working directory, and send() a
fresh agent id whose cache files are removed after the test.
"""

import base64
import dataclasses
import glob
import ipaddress
import itertools
import json
import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
STANDIN_DIR = os.path.join(REPO, "tools", "standin")
sys.path.insert(0, STANDIN_DIR)

import proxy  # noqa: E402  (tools/standin/proxy.py)
import standin  # noqa: E402  (tools/standin/standin.py)

TAVRIN = os.path.abspath(os.environ.get("TAVRIN")
                         or os.path.join(REPO, "build", "tavrin"))
SERVICE_HOST = os.environ.get("SERVICE_HOST", "")
EMULATOR = os.environ.get("TAVRIN_EMULATOR", "")

TOKEN_PATH = "/cgi-bin/gettoken"
SEND_PATH = "/cgi-bin/message/send"

# Values that must never show on standard error.
CORPID = "wwcorp0a1b2c"
SECRET = "SeCrEt-4f9e2d7c"

TOKEN_FAILURE = "token获取错误"

# Variables passed through to the program besides the ones a run sets, so
# that sanitizer builds keep their settings, and the emulator the processor
# it plays (QEMU_CPU).
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                  "MSAN_OPTIONS", "TSAN_OPTIONS", "LLVM_PROFILE_FILE",
                  "QEMU_CPU")


def _parse_service_host(text):
    """Splits SERVICE_HOST into (host, port); None unless it is loopback."""
    m = re.fullmatch(r"\[([0-9A-Fa-f:.]+)\](?::(\d+))?|([^:\[\]]+)(?::(\d+))?",
                     text)
    if not m:
        return None
    host = m.group(1) or m.group(3)
    port = int(m.group(2) or m.group(4) or 443)
    if host == "localhost":
        return host, port
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host, port
    except ValueError:
        pass
    return None


_parsed = _parse_service_host(SERVICE_HOST)
HOST, PORT = _parsed if _parsed else (None, None)
# What a proxy sees in the CONNECT line for the service.
CONNECT_TARGET = ("[%s]:%d" % (HOST, PORT) if HOST and ":" in HOST
                  else "%s:%s" % (HOST, PORT))
ORIGIN = "https://" + SERVICE_HOST


def token_address(corpid=CORPID):
    """The token address as far as the secret, for message patterns."""
    return "%s%s?corpid=%s&corpsecret=" % (ORIGIN, TOKEN_PATH, corpid)


SEND_ADDRESS = "%s%s?access_token=" % (ORIGIN, SEND_PATH)


# What run.sh mounts on /tmp in its namespace.
PRIVATE_TMP_SOURCE = "tavrin-e2e-tmp"


def _tmp_is_private():
    """Whether /tmp is the private file system run.sh mounted."""
    if os.environ.get("E2E_PRIVATE_TMP") != "1":
        return False
    top = None
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                if fields[4] == "/tmp" and "-" in fields:
                    after = fields[fields.index("-") + 1:]
                    top = tuple(after[:2])  # the last one is on top
    except (OSError, IndexError):
        return False
    return top == ("tmpfs", PRIVATE_TMP_SOURCE)


TMP_IS_PRIVATE = _tmp_is_private()


def _require_private_tmp():
    if not TMP_IS_PRIVATE:
        raise RuntimeError(
            "/tmp is not the private one that tests/e2e/run.sh makes: run "
            "the end-to-end tests through run.sh (or ctest), never against "
            "this machine's /tmp/.tavrin")


def _work_base():
    base = os.environ.get("E2E_WORKDIR")
    if not base:
        base = "/var/tmp" if os.access("/var/tmp", os.W_OK) else None
    return tempfile.mkdtemp(prefix="tavrin-e2e-", dir=base)


# ---------------------------------------------------------------------------
# The stand-in service


@dataclasses.dataclass
class Request:
    """One request as the stand-in received it."""
    method: str
    target: str
    path: str
    query: str
    headers: list
    body: bytes
    connection: int
    response_status: int
    response_body: bytes   # only for answers of the default behaviour

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[-1] if values else None

    def header_names(self):
        return sorted(k.lower() for k, _ in self.headers)

    @classmethod
    def from_log(cls, entry):
        response = entry.get("response", {})
        return cls(entry["method"], entry["target"], entry["path"],
                   entry["query"], [tuple(h) for h in entry["headers"]],
                   base64.b64decode(entry["body_b64"]), entry["connection"],
                   response.get("status"),
                   base64.b64decode(response.get("body_b64", "")))


class Service:
    """A stand-in process on SERVICE_HOST and its control client.

    OPTIONS are more of standin.py's command-line options (the TLS it
    speaks, its certificates' keys)."""

    def __init__(self, work, options=()):
        self.work = work
        self.options = list(options)
        self.state_dir = os.path.join(work, "standin")
        self.output = os.path.join(work, "standin.out")
        self.process = None
        self.client = None
        self.ca_file = None

    def start(self):
        ready = os.path.join(self.work, "standin.ready")
        if os.path.exists(ready):  # an earlier stand-in's
            os.unlink(ready)
        bind = "127.0.0.1" if HOST == "localhost" else HOST
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                [sys.executable, os.path.join(STANDIN_DIR, "standin.py"),
                 "--host", bind, "--port", str(PORT),
                 "--state-dir", self.state_dir, "--ready-file", ready,
                 *self.options],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(self.output, errors="replace") as f:
                    raise RuntimeError("the stand-in did not start:\n" +
                                       f.read())
            time.sleep(0.05)
        with open(ready) as f:
            self.ca_file = json.load(f)["ca"]
        self.client = standin.Client(bind, PORT, self.ca_file)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def reset(self):
        self.client.reset()

    def release(self):
        """Lets the answers held so far go (see "hold" in standin.py)."""
        self.client.release()

    def script(self, path, *responses):
        """Queues one-shot answers for PATH (see standin.RESPONSE_KEYS)."""
        self.client.script(path, *responses)

    def accept(self, *tokens):
        """Takes TOKENS as tokens the service issued (a test's planted
        cache file holds one)."""
        self.client.tokens(accept=[
            t.decode("utf-8", "replace") if isinstance(t, bytes) else t
            for t in tokens])

    def turn_away(self, token, errcode=42001):
        """Has the service turn TOKEN away with ERRCODE, until a reset."""
        self.client.tokens(turn_away={token: errcode})

    def log(self):
        return self.client.log()

    def requests(self, path=None):
        found = [Request.from_log(e) for e in self.log()["requests"]]
        return [r for r in found if path is None or r.path == path]


_service = None
_work = None
_other_ca = None
_proxies = []


def start_service():
    """setUpModule: skips unless SERVICE_HOST is loopback, starts the stand-in."""
    global _service, _work
    if not SERVICE_HOST:
        raise unittest.SkipTest("SERVICE_HOST is not set")
    if HOST is None:
        raise unittest.SkipTest("SERVICE_HOST %r is not a loopback host[:port]"
                                % SERVICE_HOST)
    _require_private_tmp()
    if not os.access(TAVRIN, os.X_OK):
        raise RuntimeError("no tavrin binary at %s (set TAVRIN)" % TAVRIN)
    _work = _work_base()
    try:
        _service = Service(_work).start()
    except BaseException:
        # tearDownModule does not run after a failed setUpModule.
        stop_service()
        raise


def restart_service(*options):
    """Starts the stand-in anew with more of standin.py's command-line
    OPTIONS (none: as start_service() does), with a CA of its own."""
    global _service
    _service.stop()
    _service = Service(_work, options).start()
    return _service


def stop_service():
    global _service, _work, _other_ca
    for server in _proxies:
        server.stop()
    _proxies.clear()
    if _service:
        _service.stop()
    if _work:
        shutil.rmtree(_work, ignore_errors=True)
    _service = _work = _other_ca = None


def service():
    return _service


def work_dir(name):
    """A new directory NAME in the module's work directory, which lies
    outside /tmp and goes when the stand-in is stopped."""
    path = os.path.join(_work, name)
    os.makedirs(path)
    return path


def other_ca():
    """A CA certificate that did not sign the stand-in's certificate."""
    global _other_ca
    if _other_ca is None:
        directory = os.path.join(_work, "other-ca")
        os.makedirs(directory)
        _other_ca, key = standin.make_ca(directory, "unrelated CA")
        os.unlink(key)
    return _other_ca


def start_proxy(**options):
    """Starts a CONNECT proxy in this process (see proxy.ProxyServer); it
    is stopped with the stand-in, if not before."""
    server = proxy.ProxyServer(**options).start()
    _proxies.append(server)
    return server


# ---------------------------------------------------------------------------
# Running the program


def emulated(argv, argv0=None, emulator=None):
    """ARGV (the program's path, then its arguments) as the command line
    that runs it under EMULATOR (default: TAVRIN_EMULATOR), whose -0 option
    hands the program ARGV0 (default: its path) as argument zero. Without
    an emulator, ARGV itself."""
    emulator = EMULATOR if emulator is None else emulator
    if not emulator:
        return list(argv)
    return [emulator, "-0", argv0 or argv[0], *argv]


def program_args(argv):
    """The program's own arguments in a command line made by emulated()."""
    return list(argv[len(emulated([TAVRIN])):])


def install_program(path, target):
    """Puts the built program TARGET at PATH as an installation does: a
    symbolic link, or, under the emulator, a script that runs TARGET
    through it and hands it PATH as argument zero, so that what lies
    beside PATH (tavrin.ini, the other program) is found as usual, and a
    program that starts the other one by its path starts it emulated."""
    if EMULATOR:
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec %s -0 "$0" %s "$@"\n' % (
                shlex.quote(EMULATOR), shlex.quote(target)))
        os.chmod(path, 0o755)
    else:
        os.symlink(target, path)


def emulation_skip_reason(reason):
    return "under the emulator %s: %s" % (os.path.basename(EMULATOR), reason)


def skip_if_emulated(reason):
    """Skips a test or class that the emulator would falsify, saying why."""
    return unittest.skipIf(bool(EMULATOR), emulation_skip_reason(reason))


def private_tmp(argv, argv0=None):
    """Wraps a command line for a run that needs /tmp to itself.

    The module's /tmp is private already (run.sh), and a checkout under /tmp
    is mounted into it, which a second private /tmp would hide: the wrap
    only removes the cache files that runs without -agentid share.
    """
    _remove_cache_files("")
    return ["bash", "-c", 'exec -a "$0" "$@"', argv0 or argv[0], *argv]


def private_tmp_available():
    return TMP_IS_PRIVATE


CACHE_DIR = "/tmp/.tavrin"


def clear_private_tmp():
    """Empties the private /tmp that run.sh made, but for mount points: a
    checkout or build under /tmp is mounted back into it and must stay."""
    if not TMP_IS_PRIVATE:
        raise RuntimeError("refusing to empty a /tmp that is not private")
    for name in os.listdir("/tmp"):
        path = os.path.join("/tmp", name)
        if os.path.ismount(path):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def _remove_cache_files(agentid):
    _require_private_tmp()
    for path in glob.glob(os.path.join(CACHE_DIR, "token_%s.*" % agentid)):
        try:
            os.unlink(path)
        except OSError:
            pass


@dataclasses.dataclass
class Run:
    args: list
    stdout: bytes
    stderr: str          # UTF-8, undecodable bytes kept as surrogates
    status: int
    elapsed: float
    agentid: str = ""

    @property
    def lines(self):
        """Standard error split at line feeds, without the last one's."""
        text = self.stderr[:-1] if self.stderr.endswith("\n") else self.stderr
        return text.split("\n") if text else []

    def describe(self):
        return ("args=%r\nstatus=%d elapsed=%.2fs\nstdout=%r\nstderr=%r"
                % (self.args, self.status, self.elapsed, self.stdout,
                   self.stderr))


def _arg(value):
    return value if isinstance(value, bytes) else os.fsencode(value)


class TavrinTestCase(unittest.TestCase):
    """Base class: a reset stand-in and fresh directories for every test."""

    _agent_ids = itertools.count(1)
    _agent_prefix = str(1000 + secrets.randbelow(9000))

    def setUp(self):
        self.service = service()
        self.service.reset()
        self.tmp = tempfile.mkdtemp(prefix="case-", dir=_work)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)

    def new_agentid(self):
        """A fresh agent id, so no two runs share a token cache file.

        The cache files the program leaves for it are removed after the test.
        """
        agentid = "%s%05d" % (self._agent_prefix, next(self._agent_ids))
        self.addCleanup(_remove_cache_files, agentid)
        return agentid

    def require_private_tmp(self):
        if not private_tmp_available():
            self.skipTest("mount namespaces are not available here")

    def environment(self, extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.home,
               "SSL_CERT_FILE": self.service.ca_file}
        for name in PASSED_THROUGH:
            if name in os.environ:
                env[name] = os.environ[name]
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def run_tavrin(self, args, env=None, argv0=None, wrap=None, timeout=30,
                   cwd=None, stdin=None):
        """Runs the binary with ARGS in CWD, else a fresh working directory.

        ENV adds to (or, with None values, removes from) the clean
        environment; ARGV0 replaces argument zero; WRAP, a function such as
        private_tmp, rewrites the command line. STDIN, bytes, is written to
        its standard input, else /dev/null.
        """
        cwd = cwd or tempfile.mkdtemp(prefix="cwd-", dir=self.tmp)
        argv = [_arg(argv0 or TAVRIN)] + [_arg(a) for a in args]
        executable = TAVRIN
        if EMULATOR:
            argv = [_arg(a) for a in emulated([TAVRIN], argv0) + argv[1:]]
            executable = None
        if wrap:
            argv = [_arg(a) for a in wrap(
                emulated([TAVRIN], argv0) + [_arg(a) for a in args],
                _arg(argv0 or TAVRIN))]
            executable = None
        start = time.monotonic()
        stdin_source = ({"stdin": subprocess.DEVNULL} if stdin is None
                        else {"input": stdin})
        proc = subprocess.run(argv, executable=executable, cwd=cwd,
                              env=self.environment(env), capture_output=True,
                              timeout=timeout, **stdin_source)
        elapsed = time.monotonic() - start
        return Run(list(args), proc.stdout,
                   proc.stderr.decode("utf-8", "surrogateescape"),
                   proc.returncode, elapsed)

    def send(self, extra_args=(), env=None, run_options=None, **settings):
        """Runs with the usual credentials and a fresh agent id.

        SETTINGS name options (corpid, corpsecret, agentid, user, toparty,
        totag, msg, author) and override the defaults; None leaves an option
        out. EXTRA_ARGS follow them; RUN_OPTIONS go to run_tavrin.
        """
        options = {"corpid": CORPID, "corpsecret": SECRET,
                   "agentid": self.new_agentid(), "user": "zhangsan",
                   "msg": "hello"}
        options.update(settings)
        args = []
        for name, value in options.items():
            if value is not None:
                args += ["-" + name, value]
        run = self.run_tavrin(args + list(extra_args), env=env,
                              **(run_options or {}))
        run.agentid = options.get("agentid") or ""
        return run

    # -- assertions --------------------------------------------------------

    def known_tokens(self):
        """Every token the stand-in handed out since the last reset."""
        tokens = set()
        for request in self.service.requests(TOKEN_PATH):
            try:
                answer = json.loads(request.response_body or b"null")
            except ValueError:
                continue
            if isinstance(answer, dict) and answer.get("access_token"):
                tokens.add(answer["access_token"])
        return tokens

    def assertNoSecrets(self, run, *extra):
        """No secret, token or EXTRA text appears on standard error."""
        for value in [SECRET, *self.known_tokens(), *extra]:
            text = value.decode("utf-8", "surrogateescape") \
                if isinstance(value, bytes) else value
            self.assertNotIn(text, run.stderr,
                             "a secret leaked to stderr\n" + run.describe())

    def assertDelivered(self, run):
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stderr, "", run.describe())

    def assertReported(self, run, first_line, token_failure, *secrets_,
                       status=1):
        """The run failed with a message whose first line matches FIRST_LINE.

        FIRST_LINE is a regular expression for the whole line. A failure of
        the token request is followed by the line "token获取错误"; one line
        with a cause may sit between the two (or follow a message-send
        failure). Nothing reaches standard output and the exit status is
        STATUS: 1, not delivered, or 4, the message may have been delivered.
        """
        info = run.describe()
        self.assertEqual(run.status, status, info)
        self.assertEqual(run.stdout, b"", info)
        self.assertTrue(run.stderr.endswith("\n"), info)
        lines = run.lines
        self.assertRegex(lines[0], "^(?:%s)$" % first_line, info)
        if token_failure:
            self.assertEqual(lines[-1], TOKEN_FAILURE, info)
            self.assertIn(len(lines), (2, 3), info)
        else:
            self.assertNotIn(TOKEN_FAILURE, lines, info)
            self.assertIn(len(lines), (1, 2), info)
        self.assertNoSecrets(run, *secrets_)

    def assertNothingReachedService(self, info=""):
        log = self.service.log()
        self.assertEqual(log["requests"], [], info)
        self.assertEqual(log["connections"], 0, info)


MASK = r"(?P<mask>.+)"

