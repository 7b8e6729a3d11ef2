"""The stand-in's HTTPS server: its connections over TLS, what it keeps
for the control API (scripts, the request log, counts of connections) and
the answers it gives, scripted or the service's own."""

import base64
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import warnings

from certificates import make_certificates, make_dh_params
from control import CONTROL_PREFIX, carry_out
from http11 import (BadRequest, head, json_bytes, read_body, read_request,
                    standard_reason)
from scripted import (close_with_the_answer, reset_after_the_answer,
                      response_body, send_scripted, validate_response)
from service import Service

IDLE_TIMEOUT = 30.0
HOLD_LIMIT = 60.0
HANDSHAKE_TIMEOUT = 10.0

# TLS versions by the names --tls-min and --tls-max take.
TLS_VERSIONS = {
    "1.0": ssl.TLSVersion.TLSv1,
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}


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
        KEY_TYPE (see KEY_TYPES in certificates.py) and ca_file then do
        not apply.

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
        self._service = Service()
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
            self._context.load_dh_params(make_dh_params(self.state_dir))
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
            self._service.end_turning_away()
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
        self._service.tokens(accept, turn_away)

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
            self._send_simple(sock, *carry_out(self, request))
            return not wants_close

        entry = request.to_json()
        scripted = self._next_scripted(request.path)
        # A token in a scripted answer was issued: whether the token
        # request got it directly or by a redirect.
        if (scripted is not None and request.path != "/cgi-bin/message/send"
                and ("body" in scripted or "body_b64" in scripted)):
            self._service.learn_tokens(response_body(scripted))
        if scripted is None or scripted.get("default"):
            status, payload = self._service.answer(request)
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
                keep = send_scripted(sock, scripted)
                if then_close:
                    return close_with_the_answer(sock)
                if then_reset:
                    return reset_after_the_answer(sock, conn)
                return keep and not wants_close
        extra = [tuple(h) for h in (scripted or {}).get("headers", [])]
        self._send(sock, status, standard_reason(status),
                   [("Content-Type", "application/json; charset=utf-8")]
                   + extra, payload)
        if then_close:
            return close_with_the_answer(sock)
        if then_reset:
            return reset_after_the_answer(sock, conn)
        asks_close = any(k.lower() == "connection" and v.lower() == "close"
                         for k, v in extra)
        return not wants_close and not asks_close

    # -- writing answers ---------------------------------------------------

    def _send_simple(self, sock, status, obj, close=False):
        headers = [("Content-Type", "application/json")]
        if close:
            headers.append(("Connection", "close"))
        self._send(sock, status, standard_reason(status), headers,
                   json_bytes(obj))

    def _send(self, sock, status, reason, headers, body):
        headers = list(headers) + [("Content-Length", str(len(body)))]
        sock.sendall(head(status, reason, headers) + body)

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

