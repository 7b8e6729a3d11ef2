#!/usr/bin/env python3
"""A small HTTP CONNECT proxy for tests.

Tunnels bytes both ways for every CONNECT it accepts. It can demand Basic
proxy credentials (--auth user:pass, 407 otherwise) or refuse every CONNECT
(--refuse, 403). It can be reached over TLS (--tls CERT KEY), as a
company's proxy often is, and be slow to open a tunnel: the answer to a
CONNECT waits --connect-delay seconds, or, with hold (as a module), until
release() or HOLD_LIMIT. Each request it receives is logged: the request line, the
target, whether credentials were presented and whether they matched, and
what the proxy did. The log is kept in memory (ProxyServer.log) and written
one JSON line per request to stdout or to --log FILE.

Standard library only; usable as a module (ProxyServer) or as a program.
"""

import argparse
import base64
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time

import standin  # the accept loop; lies beside this file

MAX_HEAD = 64 * 1024
HOLD_LIMIT = 60.0


def _read_head(sock):
    """Reads up to the blank line ending a request head.

    Returns (head, rest) where rest holds bytes read past the head, or
    (None, b"") when the peer went away first.
    """
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > MAX_HEAD:
            return None, b""
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def _pump_tls(client, upstream):
    """Tunnels between a TLS CLIENT and a plain UPSTREAM socket in one
    thread (a TLS connection may not be read and written from two)."""
    sockets = [client, upstream]
    try:
        while True:
            ready = [client] if client.pending() else \
                select.select(sockets, [], [], 30)[0]
            if not ready:
                return
            for src in ready:
                dst = upstream if src is client else client
                data = src.recv(65536)
                if not data:
                    return
                dst.sendall(data)
    except (OSError, ssl.SSLError):
        pass


class ProxyServer:
    """The proxy; start() it, then stop() it."""

    def __init__(self, host="127.0.0.1", port=0, auth=None, refuse=False,
                 log_file=None, tls=None, connect_delay=0.0, hold=False):
        """TLS, a (cert_pem, key_pem) pair, makes clients speak TLS to the
        proxy. CONNECT_DELAY seconds pass before a tunnel is answered; with
        HOLD, a tunnel waits for release() (or HOLD_LIMIT) first."""
        self.host = host
        self.port = port
        self.auth = auth            # "user:pass" or None
        self.refuse = refuse
        self.connect_delay = connect_delay
        self.hold = hold
        self._release = threading.Event()
        self._context = None
        if tls:
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(*tls)
        self.log = []
        self._log_file = log_file   # an open text file, or None
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener = None
        self._thread = None

    def start(self):
        listener = standin.listen(self.host, self.port, backlog=32)
        self.port = listener.getsockname()[1]
        self._listener = listener
        self._thread = threading.Thread(target=self._accept_loop,
                                        name="proxy-accept", daemon=True)
        self._thread.start()
        return self

    def release(self):
        """Lets every held tunnel (and every later one) be answered."""
        self._release.set()

    def stop(self):
        self._stopping.set()
        self._release.set()
        if self._thread:
            self._thread.join(2)
        if self._listener:
            self._listener.close()

    @property
    def url(self):
        scheme = "https" if self._context else "http"
        return "%s://%s:%d" % (scheme, self.host, self.port)

    def entries(self):
        with self._lock:
            return [dict(e) for e in self.log]

    def clear(self):
        with self._lock:
            self.log.clear()

    def _accept_loop(self):
        standin.accept_loop(
            self._listener, self._stopping,
            lambda sock: threading.Thread(target=self._serve, args=(sock,),
                                          daemon=True).start())

    def _record(self, entry):
        with self._lock:
            self.log.append(entry)
        if self._log_file:
            with self._lock:
                self._log_file.write(json.dumps(entry) + "\n")
                self._log_file.flush()

    def _check_auth(self, headers):
        """Returns (presented, matched) for the Proxy-Authorization header."""
        value = None
        for name, v in headers:
            if name.lower() == "proxy-authorization":
                value = v
        if value is None:
            return False, False
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "basic" or self.auth is None:
            return True, False
        try:
            given = base64.b64decode(token.strip(), validate=True).decode(
                "utf-8")
        except (ValueError, UnicodeDecodeError):
            return True, False
        return True, given == self.auth

    def _serve(self, client):
        client.settimeout(30)
        upstream = None
        try:
            if self._context:
                try:
                    client = self._context.wrap_socket(client,
                                                       server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self._record({"line": "", "method": "", "target": "",
                                  "auth": False, "auth_ok": False,
                                  "result": "tls: %s" % e})
                    return
            head, rest = _read_head(client)
            if head is None:
                return
            lines = head.split("\r\n")
            line = lines[0]
            headers = []
            for text in lines[1:]:
                name, _, value = text.partition(":")
                headers.append((name, value.strip()))
            parts = line.split(" ")
            method = parts[0] if parts else ""
            target = parts[1] if len(parts) > 1 else ""
            presented, matched = self._check_auth(headers)
            entry = {"line": line, "method": method, "target": target,
                     "auth": presented, "auth_ok": matched}

            if method != "CONNECT":
                entry["result"] = "501"
                self._record(entry)
                client.sendall(b"HTTP/1.1 501 Not Implemented\r\n"
                               b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if self.auth is not None and not matched:
                entry["result"] = "407"
                self._record(entry)
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"test proxy\"\r\n"
                               b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if self.refuse:
                entry["result"] = "403"
                self._record(entry)
                client.sendall(b"HTTP/1.1 403 Forbidden\r\n"
                               b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if self.hold:
                self._record(dict(entry, result="held"))
                self._release.wait(HOLD_LIMIT)
                if self._stopping.is_set():
                    return  # stopped while held: no tunnel after all
            if self.connect_delay:
                time.sleep(self.connect_delay)
            host, _, port = target.rpartition(":")
            host = host.strip("[]")
            try:
                upstream = socket.create_connection((host, int(port)),
                                                    timeout=10)
            except (OSError, ValueError):
                entry["result"] = "502"
                self._record(entry)
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\n"
                               b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return
            entry["result"] = "tunnel"
            self._record(entry)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            client.settimeout(None)
            upstream.settimeout(None)
            if self._context:
                _pump_tls(client, upstream)
                return
            back = threading.Thread(target=_pump, args=(upstream, client),
                                    daemon=True)
            back.start()
            _pump(client, upstream)
            back.join(30)
        except OSError:
            pass
        finally:
            client.close()
            if upstream is not None:
                upstream.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="HTTP CONNECT proxy for tests.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3128,
                        help="port to listen on, 0 for any (default 3128)")
    parser.add_argument("--auth", metavar="USER:PASS",
                        help="demand these Basic proxy credentials")
    parser.add_argument("--refuse", action="store_true",
                        help="answer every CONNECT with 403")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="speak TLS to clients with this certificate")
    parser.add_argument("--connect-delay", type=float, default=0.0,
                        metavar="SECONDS",
                        help="wait this long before answering a CONNECT")
    parser.add_argument("--log", metavar="FILE",
                        help="append the JSON log lines here, not to stdout")
    parser.add_argument("--ready-file",
                        help="written with {port, pid} once listening")
    args = parser.parse_args(argv)

    log_file = open(args.log, "a") if args.log else sys.stdout
    server = ProxyServer(args.host, args.port, args.auth, args.refuse,
                         log_file, args.tls, args.connect_delay)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        server.start()
    except OSError as e:
        print("proxy: %s" % e, file=sys.stderr)
        return 1
    print("proxy listening on %s" % server.url, file=sys.stderr, flush=True)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"port": server.port, "pid": os.getpid()}, f)
            f.write("\n")
        os.replace(tmp, args.ready_file)
    while not stop.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
