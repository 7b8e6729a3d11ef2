"""HTTP/1.1 as the stand-in speaks it: reading a request's head and body,
writing an answer's head."""

import base64
import http
import json

MAX_HEAD_LINE = 64 * 1024
MAX_HEAD_LINES = 200


class BadRequest(Exception):
    pass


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


def standard_reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


def head(status, reason, headers):
    """The status line and header lines of an answer, and the blank line
    that ends them."""
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % (k, v) for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def json_bytes(obj):
    return json.dumps(obj, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")
