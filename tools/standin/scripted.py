"""The scripted answers a test queues for a path: the keys an answer may
carry, their checks, and sending one as it says."""

import base64
import os
import socket
import struct
import time

from http11 import head as answer_head, standard_reason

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


def send_scripted(sock, scripted):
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
    head = answer_head(status, reason, headers)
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


def close_with_the_answer(sock):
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


def reset_after_the_answer(sock, conn):
    """Adds one stray byte past TLS to SOCK's answer, corked since
    before it, and has the close of CONN that follows send both and
    reset the connection (no lingering): on loopback the reset arrives
    right behind them. Returns False: the connection is done."""
    os.write(sock.fileno(), b"\0")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                    struct.pack("ii", 1, 0))
    conn.reset = True
    return False
