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

Its parts lie beside this file: certificates.py (the CA and the server's
certificate), http11.py (requests and answers on the wire), scripted.py
(the scripted answers, RESPONSE_KEYS), service.py (the answers where none
is scripted), control.py (the control API), server.py (StandIn) and
client.py (Client, for the control API). Standard library only, so it runs
anywhere python3 and openssl are.
"""

import argparse
import json
import os
import signal
import sys
import threading

# What tests and tools use of the stand-in, as they import it from here.
from certificates import KEY_TYPES, _san_entry, make_ca, make_certificates
from client import Client
from scripted import RESPONSE_KEYS
from server import TLS_VERSIONS, StandIn, accept_loop, listen

__all__ = ["Client", "RESPONSE_KEYS", "StandIn", "_san_entry",
           "accept_loop", "listen", "main", "make_ca", "make_certificates"]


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
