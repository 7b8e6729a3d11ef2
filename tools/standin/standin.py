#!/usr/bin/env python3
"""Local HTTPS stand-in of the corporate messaging service.

Serves the two endpoints tavrin talks to over real TLS on loopback:

  GET  /cgi-bin/gettoken?corpid=..&corpsecret=..   -> a fresh access token
  POST /cgi-bin/message/send?access_token=..       -> a success answer for a
                                                      token it issued (also
                                                      one in a scripted
                                                      answer of any path)

At start it makes a throwaway CA and a server certificate with the openssl
command-line tool in its state directory and writes the CA certificate to
<state>/ca.pem; point SSL_CERT_FILE at that file to trust the server.

Tests drive it through a small control API on the same server (JSON in and
out, never logged or counted):

  POST /_standin/reset   forget scripts, the request log and the counters
  POST /_standin/script  {"path": "/cgi-bin/gettoken", "responses": [...]}
                         queue one-shot answers for a path (see RESPONSE_KEYS)
  POST /_standin/release let every answer held so far go (see "hold")
  POST /_standin/tokens  {"accept": [token, ...], "turn_away": {token: code}}
                         take tokens as issued (as if planted in a cache
                         file by an earlier run), or turn tokens away with
                         an error code, as the service does with a token it
                         retired early (40001, 40014, 42001); a reset ends
                         the turning away
  GET  /_standin/log     {"requests": [...], "connections": n,
                          "handshakes": n, "failed_handshakes": n,
                          "tls_errors": n, "open_connections": n,
                          "tls": [[version, cipher suite], ...],
                          "alpn": [protocol or null, ...]}
                         (control connections not counted)
                         tls_errors counts connections that broke the TLS
                         protocol after their handshake (bytes that are not
                         TLS records, such as plain text written into the
                         connection); open_connections, those not yet ended;
                         alpn, the protocol each handshake chose by ALPN
                         (null: the client offered none), of those the
                         stand-in offers (--alpn)

Standard library only, so it runs anywhere python3 and openssl are.
"""

import argparse
import base64
import http
import http.client
import ipaddress
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import warnings

CONTROL_PREFIX = "/_standin/"

# Keys a scripted response may carry.
RESPONSE_KEYS = {
    "status",        # int, default 200
    "reason",        # status line reason phrase, sent verbatim (may be "")
    "body",          # text, sent as UTF-8
    "body_b64",      # raw body bytes, base64
    "body_fill",     # {"head": s, "unit": s, "tail": s, "size": n}: a body of
                     # exactly n bytes, made as it is sent (for huge ones)
    "headers",       # [[name, value], ...] sent in this order
    "hold",          # bool: wait for a release (or a reset) before
                     # anything else, at most HOLD_LIMIT seconds
    "delay",         # seconds to wait before sending anything
    "drip",          # {"chunk": n, "interval": s}: send the body slowly
    "content_length",  # declared length overriding the real one; closes after
    "close",         # "before_status" | "mid_headers" | "mid_body"
    "raw_b64",       # send these bytes instead of an HTTP answer, then close
    "sticky",        # bool: repeat this answer instead of consuming it
    "then_close",    # bool: close the connection right after the whole
                     # answer, unannounced (no "Connection: close"): its
                     # last bytes and the close arrive together, so the
                     # client finds it closed before it could use it again
    "then_reset",    # bool: right after the whole answer, one stray byte
                     # outside TLS, then a reset: a client that peeks at
                     # the idle connection before reusing it sees a byte
                     # and takes it for alive, and its next write fails
                     # (the reset came first) before any of it goes out
    "delay_next_handshake",  # seconds the TLS handshake of the next
                     # connection accepted after this answer waits
    "default",       # bool: give the unscripted answer (a fresh token, a
                     # success), only held or delayed as the keys above say,
                     # with the "headers" given added
}
# The keys that go with "default".
DEFAULT_KEYS = {"default", "hold", "delay", "sticky", "headers",
                "then_close", "then_reset", "delay_next_handshake"}
CLOSE_POINTS = {"before_status", "mid_headers", "mid_body"}

# What the service says with the codes of a token it no longer takes.
TURNED_AWAY = {
    40001: "invalid credential, access_token is invalid or not latest",
    40014: "invalid access_token",
    42001: "access_token expired",
}

MAX_HEAD_LINE = 64 * 1024
MAX_HEAD_LINES = 200
IDLE_TIMEOUT = 30.0
HOLD_LIMIT = 60.0
HANDSHAKE_TIMEOUT = 10.0


class BadRequest(Exception):
    pass


# ---------------------------------------------------------------------------
# Certificates


def _openssl(*args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True,
                          text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0],
                                                      proc.stderr.strip()))


def _san_entry(name):
    try:
        ipaddress.ip_address(name)
        return "IP:" + name
    except ValueError:
        return "DNS:" + name


# The kinds of certificate chain the stand-in can present: the openssl req
# options that make the CA's key and the server's.
KEY_TYPES = {
    "ec": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
           ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]),
    # A P-384 CA over a P-256 server key, as public CAs issue them.
    "ecdsa-p384": (["-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:secp384r1"],
                   ["-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1"]),
    "rsa": (["-newkey", "rsa:2048"], ["-newkey", "rsa:2048"]),
    # RSA keys restricted to RSA-PSS signatures, the certificates signed so.
    "rsa-pss": (["-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048"],
                ["-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048"]),
}

# TLS versions by the names --tls-min and --tls-max take.
TLS_VERSIONS = {
    "1.0": ssl.TLSVersion.TLSv1,
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}


def make_ca(directory, common_name="tavrin stand-in CA", key_type="ec"):
    """Makes a self-signed CA in DIRECTORY; returns (cert_path, key_path)."""
    directory = os.path.abspath(directory)
    cert = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "ca.key")
    _openssl("req", "-x509", *KEY_TYPES[key_type][0], "-nodes", "-keyout", key,
             "-out", cert, "-days", "3", "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=directory)
    return cert, key


def make_certificates(directory, names=(), key_type="ec"):
    """Makes a throwaway CA and a server certificate signed by it.

    The server certificate names localhost, 127.0.0.1 and every extra NAME;
    KEY_TYPE (see KEY_TYPES) says what keys both have. Returns (ca_pem,
    server_pem, server_key). The CA's key is deleted once it has signed, so
    nothing else can be issued under this CA.
    """
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    ca_pem, ca_key = make_ca(directory, key_type=key_type)
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    sans = []
    for name in ["localhost", "127.0.0.1", *names]:
        entry = _san_entry(name)
        if entry not in sans:
            sans.append(entry)
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\n" % ",".join(sans))
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
    _openssl("req", *KEY_TYPES[key_type][1], "-nodes", "-keyout", key,
             "-out", csr, "-subj", "/CN=localhost", cwd=directory)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
             "-set_serial", str(secrets.randbits(63)), "-days", "3",
             "-extfile", ext, "-out", pem, cwd=directory)
    for path in (ca_key, csr, ext):
        os.unlink(path)
    return ca_pem, pem, key


# ---------------------------------------------------------------------------
# Requests and answers


class Request:
    def __init__(self, method, target, version, headers, body, connection):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body
        self.connection = connection
        path, _, query = target.partition("?")
        self.path = path
        self.query = query

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def to_json(self):
        return {
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "version": self.version,
            "headers": [[k, v] for k, v in self.headers],
            "body_b64": base64.b64encode(self.body).decode("ascii"),
            "connection": self.connection,
        }


def _latin1(raw):
    return raw.decode("latin-1")


def read_request(reader, connection_id):
    """Reads one request from READER; None on a clean end of the stream."""
    line = reader.readline(MAX_HEAD_LINE + 1)
    while line in (b"\r\n", b"\n"):  # tolerate stray empty lines
        line = reader.readline(MAX_HEAD_LINE + 1)
    if not line:
        return None
    if len(line) > MAX_HEAD_LINE or not line.endswith(b"\n"):
        raise BadRequest("request line too long or cut off")
    parts = _latin1(line.rstrip(b"\r\n")).split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise BadRequest("malformed request line")
    method, target, version = parts
    headers = []
    while True:
        line = reader.readline(MAX_HEAD_LINE + 1)
        if not line or not line.endswith(b"\n"):
            raise BadRequest("header section cut off")
        text = _latin1(line.rstrip(b"\r\n"))
        if not text:
            break
        if text[0] in " \t" and headers:  # obsolete line folding
            name, value = headers[-1]
            headers[-1] = (name, value + " " + text.strip())
            continue
        name, sep, value = text.partition(":")
        if not sep:
            raise BadRequest("malformed header line")
        headers.append((name, value.strip(" \t")))
        if len(headers) > MAX_HEAD_LINES:
            raise BadRequest("too many headers")
    request = Request(method, target, version, headers, b"", connection_id)
    return request


def read_body(reader, request):
    encoding = (request.header("Transfer-Encoding") or "").lower()
    if "chunked" in encoding:
        chunks = []
        while True:
            size_line = reader.readline(MAX_HEAD_LINE)
            if not size_line:
                raise BadRequest("chunked body cut off")
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while reader.readline(MAX_HEAD_LINE) not in (b"\r\n", b"\n",
                                                             b""):
                    pass
                break
            chunks.append(reader.read(size))
            reader.readline(MAX_HEAD_LINE)
        return b"".join(chunks)
    length = request.header("Content-Length")
    if length is None:
        return b""
    try:
        n = int(length)
    except ValueError:
        raise BadRequest("bad Content-Length")
    body = reader.read(n)
    if len(body) != n:
        raise BadRequest("body cut off")
    return body


def validate_response(scripted):
    if not isinstance(scripted, dict):
        raise ValueError("a response must be an object")
    unknown = set(scripted) - RESPONSE_KEYS
    if unknown:
        raise ValueError("unknown response keys: %s" % ", ".join(sorted(unknown)))
    if "close" in scripted and scripted["close"] not in CLOSE_POINTS:
        raise ValueError("close must be one of %s" % ", ".join(sorted(CLOSE_POINTS)))
    if scripted.get("default") and set(scripted) - DEFAULT_KEYS:
        raise ValueError("default goes only with %s" % ", ".join(
            sorted(DEFAULT_KEYS - {"default"})))
    if sum(k in scripted for k in ("body", "body_b64", "body_fill")) > 1:
        raise ValueError("give one of body, body_b64 and body_fill")
    if "body_fill" in scripted:
        fill = scripted["body_fill"]
        if (not isinstance(fill, dict) or not fill.get("unit")
                or int(fill.get("size", -1)) < len(fill.get("head", ""))
                + len(fill.get("tail", ""))):
            raise ValueError("body_fill needs a unit and a size that holds "
                             "its head and tail")
        if "drip" in scripted or "close" in scripted:
            raise ValueError("body_fill goes with neither drip nor close")
    if "drip" in scripted:
        drip = scripted["drip"]
        if not isinstance(drip, dict) or int(drip.get("chunk", 0)) < 1:
            raise ValueError("drip needs a positive chunk size")
    for header in scripted.get("headers", []):
        if not (isinstance(header, list) and len(header) == 2):
            raise ValueError("headers must be [name, value] pairs")


def response_body(scripted):
    if "body_b64" in scripted:
        return base64.b64decode(scripted["body_b64"])
    return scripted.get("body", "").encode("utf-8")


FILL_CHUNK = 256 * 1024


def fill_chunks(fill):
    """Yields the body that body_fill describes, a chunk at a time."""
    head = fill.get("head", "").encode("utf-8")
    tail = fill.get("tail", "").encode("utf-8")
    unit = fill["unit"].encode("utf-8")
    middle = int(fill["size"]) - len(head) - len(tail)
    block = (unit * (FILL_CHUNK // len(unit) + 1))[:FILL_CHUNK]
    yield head
    while middle > 0:
        piece = block[:middle]
        middle -= len(piece)
        yield piece
    yield tail


def standard_reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


# ---------------------------------------------------------------------------
# The server


class _Connection:
    def __init__(self, cid, epoch):
        self.id = cid
        self.epoch = epoch
        self.kind = None          # None until the first request: "control"/"service"
        self.handshake = None     # None while pending, then True or False
        self.tls_error = False    # bytes after the handshake were not TLS
        self.ended = False
        self.tls = None           # [version, cipher] once the handshake is done
        self.alpn = None          # the protocol the handshake chose by ALPN
        self.reset = False        # the close is to reset the connection


def listen(host, port, backlog=64):
    """A listening TCP socket on HOST:PORT (0: any free port), with the short
    timeout that lets accept_loop notice a stop."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(backlog)
    listener.settimeout(0.2)
    return listener


def accept_loop(listener, stopping, handle):
    """Accepts connections on LISTENER (which has a timeout) and hands each
    socket to HANDLE, until the event STOPPING is set."""
    while not stopping.is_set():
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            if stopping.is_set():
                return
            continue
        handle(sock)


class StandIn:
    """The stand-in service; start() it, then stop() it."""

    def __init__(self, host="127.0.0.1", port=8443, state_dir=None, names=(),
                 quiet=False, out=None, certificate=None, key_type="ec",
                 tls_min=None, tls_max=None, ciphers=None, dhe=False,
                 alpn=("http/1.1",)):
        """CERTIFICATE, a (cert_pem, key_pem) pair of paths, is served
        instead of a fresh one under a CA of the stand-in's own; NAMES,
        KEY_TYPE (see KEY_TYPES) and ca_file then do not apply.

        What TLS it speaks, by default what Python's ssl module offers:
        TLS_MIN and TLS_MAX name the versions ("1.0" to "1.3", see
        TLS_VERSIONS); CIPHERS is an OpenSSL cipher list for TLS 1.2 and
        older ("@SECLEVEL=0" in it allows TLS 1.0 and 1.1); DHE gives it
        Diffie-Hellman parameters (ffdhe2048) for the DHE cipher suites.
        ALPN lists the protocols it offers by ALPN, in its order of
        preference; whatever is chosen, it speaks HTTP/1.1."""
        self.host = host
        self.port = port
        self.names = list(names)
        self.certificate = certificate
        self.key_type = key_type
        self.tls_min = tls_min
        self.tls_max = tls_max
        self.ciphers = ciphers
        self.dhe = dhe
        self.alpn = list(alpn)
        self.quiet = quiet
        self.out = out or sys.stdout
        self._own_state_dir = state_dir is None
        self.state_dir = os.path.abspath(
            state_dir or tempfile.mkdtemp(prefix="standin-"))
        self.ca_file = os.path.join(self.state_dir, "ca.pem")
        self._lock = threading.Lock()
        self._out_lock = threading.Lock()
        self._scripts = {}
        self._log = []
        self._connections = []
        self._next_connection = 1
        self._epoch = 0
        self._tokens = set()
        self._turned_away = {}
        self._release = threading.Event()
        self._handshake_delay = 0.0
        self._listener = None
        self._stopping = threading.Event()
        self._accept_thread = None

    # -- life cycle --------------------------------------------------------

    def start(self):
        if self.certificate:
            cert, key = self.certificate
        else:
            ca, cert, key = make_certificates(self.state_dir, self.names,
                                              self.key_type)
            self.ca_file = ca
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(cert, key)
        self._context.set_alpn_protocols(self.alpn)
        if self.ciphers:
            self._context.set_ciphers(self.ciphers)
        with warnings.catch_warnings():  # TLS 1.0 and 1.1 are deprecated
            warnings.simplefilter("ignore", DeprecationWarning)
            if self.tls_min:
                self._context.minimum_version = TLS_VERSIONS[self.tls_min]
            if self.tls_max:
                self._context.maximum_version = TLS_VERSIONS[self.tls_max]
        if self.dhe:
            params = os.path.join(self.state_dir, "dh.pem")
            _openssl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                     "group:ffdhe2048", "-out", params, cwd=self.state_dir)
            self._context.load_dh_params(params)
        listener = listen(self.host, self.port)
        self.port = listener.getsockname()[1]
        self._listener = listener
        self._accept_thread = threading.Thread(target=self._accept_loop,
                                               name="standin-accept",
                                               daemon=True)
        self._accept_thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._accept_thread:
            self._accept_thread.join(2)
        if self._listener:
            self._listener.close()
        if self._own_state_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def _accept_loop(self):
        accept_loop(self._listener, self._stopping, self._start_connection)

    def _start_connection(self, sock):
        with self._lock:
            conn = _Connection(self._next_connection, self._epoch)
            self._next_connection += 1
            self._connections.append(conn)
        threading.Thread(target=self._serve, args=(sock, conn),
                         name="standin-conn-%d" % conn.id,
                         daemon=True).start()

    # -- control state -----------------------------------------------------

    def reset(self):
        self.release()
        with self._lock:
            self._scripts.clear()
            self._log.clear()
            self._turned_away.clear()
            self._handshake_delay = 0.0
            self._epoch += 1
            self._connections = [c for c in self._connections
                                 if c.epoch == self._epoch]

    def release(self):
        """Lets every answer held so far go; later ones wait for the next."""
        with self._lock:
            released, self._release = self._release, threading.Event()
        released.set()

    def script(self, path, responses):
        for scripted in responses:
            validate_response(scripted)
        with self._lock:
            self._scripts.setdefault(path, []).extend(responses)

    def tokens(self, accept=(), turn_away=None):
        """Takes ACCEPT as issued tokens; answers a send with a token of
        TURN_AWAY ({token: code}) with that code."""
        turn_away = {str(t): int(c) for t, c in (turn_away or {}).items()}
        with self._lock:
            self._tokens.update(str(t) for t in accept)
            self._turned_away.update(turn_away)

    def _learn_tokens(self, body):
        """Takes the token of a scripted token answer as issued: the
        top-level members whose key is access_token in any letter case."""
        try:
            answer = json.loads(body)
        except ValueError:
            return
        if isinstance(answer, dict):
            found = [v for k, v in answer.items()
                     if k.casefold() == "access_token" and isinstance(v, str)]
            with self._lock:
                self._tokens.update(found)

    def log(self):
        with self._lock:
            current = [c for c in self._connections
                       if c.epoch == self._epoch and c.kind != "control"]
            return {
                "requests": [dict(entry) for entry in self._log],
                "connections": len(current),
                "handshakes": sum(1 for c in current if c.handshake),
                "failed_handshakes": sum(1 for c in current
                                         if c.handshake is False),
                "tls_errors": sum(1 for c in current if c.tls_error),
                "open_connections": sum(1 for c in current if not c.ended),
                "tls": [c.tls for c in current if c.tls],
                "alpn": [c.alpn for c in current if c.tls],
            }

    def _next_scripted(self, path):
        with self._lock:
            queue = self._scripts.get(path)
            if not queue:
                return None
            scripted = queue[0]
            if not scripted.get("sticky"):
                queue.pop(0)
            return scripted

    # -- one connection ----------------------------------------------------

    def _serve(self, raw_sock, conn):
        with self._lock:
            delay, self._handshake_delay = self._handshake_delay, 0.0
        if delay:
            time.sleep(delay)
        raw_sock.settimeout(HANDSHAKE_TIMEOUT)
        try:
            sock = self._context.wrap_socket(raw_sock, server_side=True)
        except (ssl.SSLError, OSError):
            conn.handshake = False
            conn.ended = True
            raw_sock.close()
            return
        conn.handshake = True
        conn.tls = [sock.version(), sock.cipher()[0]]
        conn.alpn = sock.selected_alpn_protocol()
        sock.settimeout(IDLE_TIMEOUT)
        reader = sock.makefile("rb")
        try:
            while not self._stopping.is_set():
                request = read_request(reader, conn.id)
                if request is None:
                    break
                if conn.kind is None:
                    conn.kind = ("control"
                                 if request.path.startswith(CONTROL_PREFIX)
                                 else "service")
                if (request.header("Expect") or "").lower() == "100-continue":
                    sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                request.body = read_body(reader, request)
                if not self._answer(sock, request, conn):
                    break
        except (BadRequest, ValueError):
            try:
                self._send_simple(sock, 400, {"errcode": -1,
                                              "errmsg": "bad request"},
                                  close=True)
            except OSError:
                pass
        except (ssl.SSLEOFError, ssl.SSLZeroReturnError):
            pass
        except ssl.SSLError:
            conn.tls_error = True
        except OSError:
            pass
        finally:
            try:
                reader.close()
                if conn.reset:
                    # The answer and its stray byte go out only now, right
                    # before the reset, so that the client can do nothing
                    # with them before the reset arrives too.
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
                sock.close()
            except OSError:
                pass
            conn.ended = True

    def _answer(self, sock, request, conn):
        """Answers REQUEST, which came on CONN; returns whether the
        connection stays open."""
        wants_close = ((request.header("Connection") or "").lower() == "close"
                       or request.version == "HTTP/1.0")
        if request.path.startswith(CONTROL_PREFIX):
            self._control(sock, request)
            return not wants_close

        entry = request.to_json()
        scripted = self._next_scripted(request.path)
        # A token in a scripted answer was issued: whether the token
        # request got it directly or by a redirect.
        if (scripted is not None and request.path != "/cgi-bin/message/send"
                and ("body" in scripted or "body_b64" in scripted)):
            self._learn_tokens(response_body(scripted))
        if scripted is None or scripted.get("default"):
            status, payload = self._default(request)
            entry["response"] = {
                "scripted": False, "status": status,
                "body_b64": base64.b64encode(payload).decode("ascii")}
        else:
            entry["response"] = {"scripted": True,
                                 "status": int(scripted.get("status", 200))}
        with self._lock:
            self._log.append(entry)
            # Taken with the log entry: a release that follows the request's
            # appearance in the log lets this answer go.
            release = self._release
        self._print(request)

        then_close = bool((scripted or {}).get("then_close"))
        then_reset = bool((scripted or {}).get("then_reset"))
        if (scripted or {}).get("delay_next_handshake"):
            with self._lock:
                self._handshake_delay = float(
                    scripted["delay_next_handshake"])
        if then_close or then_reset:
            # Held back until the close, to go out with it.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        if then_reset:
            # And sent when uncorked, not held for an acknowledgement
            # (Nagle), which the reset would throw away.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if scripted is not None:
            if scripted.get("hold"):
                release.wait(HOLD_LIMIT)
            if scripted.get("delay"):
                time.sleep(float(scripted["delay"]))
            if not scripted.get("default"):
                keep = self._send_scripted(sock, scripted)
                if then_close:
                    return self._close_with_the_answer(sock)
                if then_reset:
                    return self._reset_after_the_answer(sock, conn)
                return keep and not wants_close
        extra = [tuple(h) for h in (scripted or {}).get("headers", [])]
        self._send(sock, status, standard_reason(status),
                   [("Content-Type", "application/json; charset=utf-8")]
                   + extra, payload)
        if then_close:
            return self._close_with_the_answer(sock)
        if then_reset:
            return self._reset_after_the_answer(sock, conn)
        asks_close = any(k.lower() == "connection" and v.lower() == "close"
                         for k, v in extra)
        return not wants_close and not asks_close

    @staticmethod
    def _close_with_the_answer(sock):
        """Ends the sending side of SOCK, corked since before its answer:
        the kernel puts the FIN on the answer's last segment, not yet sent,
        so the client receives both at once. No TLS close_notify comes
        first: a client that sees pending input on an idle connection may
        take it for alive. Returns False: the connection is done."""
        try:
            sock.shutdown(socket.SHUT_WR)
        finally:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        return False

    @staticmethod
    def _reset_after_the_answer(sock, conn):
        """Adds one stray byte past TLS to SOCK's answer, corked since
        before it, and has the close of CONN that follows send both and
        reset the connection (no lingering): on loopback the reset arrives
        right behind them. Returns False: the connection is done."""
        os.write(sock.fileno(), b"\0")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
        conn.reset = True
        return False

    # -- default behaviour -------------------------------------------------

    def _default(self, request):
        params = urllib.parse.parse_qs(request.query, keep_blank_values=True)
        if request.path == "/cgi-bin/gettoken":
            if not params.get("corpid", [""])[0] or \
                    not params.get("corpsecret", [""])[0]:
                answer = {"errcode": 40013, "errmsg": "invalid corpid"}
            else:
                token = secrets.token_urlsafe(48)
                with self._lock:
                    self._tokens.add(token)
                answer = {"errcode": 0, "errmsg": "ok", "access_token": token,
                          "expires_in": 7200}
            return 200, _json_bytes(answer)
        if request.path == "/cgi-bin/message/send":
            token = params.get("access_token", [""])[0]
            with self._lock:
                known = token in self._tokens
                turned_away = self._turned_away.get(token)
            if not token:
                answer = {"errcode": 41001, "errmsg": "access_token missing"}
            elif turned_away is not None:
                answer = {"errcode": turned_away,
                          "errmsg": TURNED_AWAY.get(turned_away, "refused")}
            elif not known:
                answer = {"errcode": 40014, "errmsg": "invalid access_token"}
            else:
                try:
                    message = json.loads(request.body)
                    ok = isinstance(message, dict)
                except ValueError:
                    ok = False
                if not ok:
                    answer = {"errcode": 47001, "errmsg": "data format error"}
                else:
                    answer = {"errcode": 0, "errmsg": "ok",
                              "msgid": secrets.token_urlsafe(24)}
            return 200, _json_bytes(answer)
        return 404, _json_bytes({"errcode": 404, "errmsg": "no such endpoint"})

    # -- control API -------------------------------------------------------

    def _control(self, sock, request):
        name = request.path[len(CONTROL_PREFIX):]
        try:
            if name == "reset" and request.method == "POST":
                self.reset()
                answer = {"ok": True}
            elif name == "script" and request.method == "POST":
                order = json.loads(request.body or b"{}")
                path = order.get("path")
                responses = order.get("responses", [])
                if not isinstance(path, str) or not path.startswith("/"):
                    raise ValueError("path must be an absolute path")
                if not isinstance(responses, list):
                    raise ValueError("responses must be a list")
                self.script(path, responses)
                answer = {"ok": True}
            elif name == "tokens" and request.method == "POST":
                order = json.loads(request.body or b"{}")
                accept = order.get("accept", [])
                turn_away = order.get("turn_away", {})
                if not isinstance(accept, list) or \
                        not isinstance(turn_away, dict):
                    raise ValueError("accept is a list, turn_away an object")
                self.tokens(accept, turn_away)
                answer = {"ok": True}
            elif name == "release" and request.method == "POST":
                self.release()
                answer = {"ok": True}
            elif name == "log" and request.method == "GET":
                answer = self.log()
            else:
                self._send_simple(sock, 404, {"error": "no such control"})
                return
        except (ValueError, TypeError) as e:
            self._send_simple(sock, 400, {"error": str(e)})
            return
        self._send_simple(sock, 200, answer)

    # -- writing answers ---------------------------------------------------

    def _send_simple(self, sock, status, obj, close=False):
        headers = [("Content-Type", "application/json")]
        if close:
            headers.append(("Connection", "close"))
        self._send(sock, status, standard_reason(status), headers,
                   _json_bytes(obj))

    @staticmethod
    def _head(status, reason, headers):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _send(self, sock, status, reason, headers, body):
        headers = list(headers) + [("Content-Length", str(len(body)))]
        sock.sendall(self._head(status, reason, headers) + body)

    def _send_scripted(self, sock, scripted):
        """Sends one scripted answer; returns whether the connection stays."""
        if "raw_b64" in scripted:
            sock.sendall(base64.b64decode(scripted["raw_b64"]))
            return False
        close = scripted.get("close")
        if close == "before_status":
            return False
        status = int(scripted.get("status", 200))
        reason = scripted.get("reason", standard_reason(status))
        body = response_body(scripted)
        headers = [tuple(h) for h in scripted.get("headers", [])]
        names = {k.lower() for k, _ in headers}
        length = len(body)
        if "body_fill" in scripted:
            length = int(scripted["body_fill"]["size"])
        if length and "content-type" not in names:
            headers.append(("Content-Type", "application/json; charset=utf-8"))
        declared = length
        if "content_length" in scripted:
            declared = int(scripted["content_length"])
        if "content-length" not in names and "transfer-encoding" not in names:
            headers.append(("Content-Length", str(declared)))
        head = self._head(status, reason, headers)
        if close == "mid_headers":
            # The status line and half of the header lines, never the blank
            # line that would end them.
            cut = head.index(b"\r\n") + 2
            sock.sendall(head[:cut + max(1, (len(head) - cut - 4) // 2)])
            return False
        if close == "mid_body":
            sock.sendall(head + body[:len(body) // 2])
            return False
        drip = scripted.get("drip")
        if "body_fill" in scripted:
            sock.sendall(head)
            for piece in fill_chunks(scripted["body_fill"]):
                sock.sendall(piece)
        elif drip:
            sock.sendall(head)
            chunk = int(drip["chunk"])
            interval = float(drip.get("interval", 0.1))
            for start in range(0, len(body), chunk):
                if start:
                    time.sleep(interval)
                sock.sendall(body[start:start + chunk])
        else:
            sock.sendall(head + body)
        if declared != length:
            return False
        asks_close = any(k.lower() == "connection" and v.lower() == "close"
                         for k, v in headers)
        return not asks_close

    def _print(self, request):
        if self.quiet:
            return
        try:
            body = request.body.decode("utf-8")
        except UnicodeDecodeError:
            body = "base64:" + base64.b64encode(request.body).decode("ascii")
        headers = "; ".join("%s: %s" % (k, v) for k, v in request.headers)
        line = "[conn %d] %s %s | %s | body %s" % (
            request.connection, request.method, request.target, headers,
            json.dumps(body, ensure_ascii=False))
        with self._out_lock:
            print(line, file=self.out, flush=True)


class Client:
    """Talks to a running stand-in's control API over verified TLS.

    Each call uses a connection of its own that ends with the call, so the
    stand-in can tell control connections apart from the ones it counts.
    """

    def __init__(self, host, port, ca_file, timeout=10.0):
        self.host = host
        self.port = port
        self.timeout = timeout
        self._context = ssl.create_default_context(cafile=ca_file)
        # Whatever TLS the stand-in was told to speak, down to TLS 1.0 and
        # DHE only (see StandIn).
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            self._context.minimum_version = ssl.TLSVersion.TLSv1
        self._context.set_ciphers("ALL:@SECLEVEL=0")

    def _call(self, method, name, payload=None):
        conn = http.client.HTTPSConnection(self.host, self.port,
                                           timeout=self.timeout,
                                           context=self._context)
        try:
            body = None if payload is None else _json_bytes(payload)
            headers = {"Connection": "close"}
            if body is not None:
                headers["Content-Type"] = "application/json"
            conn.request(method, CONTROL_PREFIX + name, body=body,
                         headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            if answer.status != 200:
                raise RuntimeError("stand-in %s: %d %s" % (
                    name, answer.status, data.decode("utf-8", "replace")))
            return json.loads(data)
        finally:
            conn.close()

    def reset(self):
        self._call("POST", "reset", {})

    def script(self, path, *responses):
        self._call("POST", "script", {"path": path,
                                      "responses": list(responses)})

    def release(self):
        self._call("POST", "release", {})

    def tokens(self, accept=(), turn_away=None):
        self._call("POST", "tokens", {"accept": list(accept),
                                      "turn_away": turn_away or {}})

    def log(self):
        return self._call("GET", "log")


def _json_bytes(obj):
    return json.dumps(obj, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def write_ready_file(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
        f.write("\n")
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Local HTTPS stand-in of the corporate messaging service.")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8443,
                        help="port to listen on, 0 for any (default 8443)")
    parser.add_argument("--state-dir",
                        help="where the certificates go (default: a fresh "
                             "temporary directory, removed at exit)")
    parser.add_argument("--name", action="append", default=[],
                        help="extra host name or address for the server "
                             "certificate (repeatable)")
    parser.add_argument("--ready-file",
                        help="written with {port, ca, pid} once listening")
    parser.add_argument("--quiet", action="store_true",
                        help="do not print the requests received")
    parser.add_argument("--key", choices=sorted(KEY_TYPES), default="ec",
                        help="the keys of the CA and the server certificate "
                             "(default ec: ECDSA P-256)")
    parser.add_argument("--tls-min", choices=sorted(TLS_VERSIONS),
                        help="the oldest TLS version spoken")
    parser.add_argument("--tls-max", choices=sorted(TLS_VERSIONS),
                        help="the newest TLS version spoken")
    parser.add_argument("--ciphers",
                        help="OpenSSL cipher list for TLS 1.2 and older "
                             "(add @SECLEVEL=0 for TLS 1.0 and 1.1)")
    parser.add_argument("--dhe", action="store_true",
                        help="Diffie-Hellman parameters for DHE cipher suites")
    parser.add_argument("--alpn", default="http/1.1",
                        help="the protocols offered by ALPN, comma-separated, "
                             "preferred first (default http/1.1; whatever "
                             "is chosen, the stand-in speaks HTTP/1.1)")
    args = parser.parse_args(argv)

    state_dir = args.state_dir
    if state_dir:
        os.makedirs(state_dir, exist_ok=True)
    server = StandIn(args.host, args.port, state_dir, args.name, args.quiet,
                     key_type=args.key, tls_min=args.tls_min,
                     tls_max=args.tls_max, ciphers=args.ciphers,
                     dhe=args.dhe, alpn=args.alpn.split(","))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        server.start()
    except (OSError, RuntimeError) as e:
        print("standin: %s" % e, file=sys.stderr)
        server.stop()
        return 1
    print("stand-in listening on https://%s:%d (CA certificate: %s)"
          % (args.host if ":" not in args.host else "[%s]" % args.host,
             server.port, server.ca_file), flush=True)
    if args.ready_file:
        write_ready_file(args.ready_file, {"port": server.port,
                                           "ca": server.ca_file,
                                           "pid": os.getpid()})
    while not stop.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
