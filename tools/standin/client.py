"""The client of a running stand-in's control API."""

import http.client
import json
import ssl
import warnings

from control import CONTROL_PREFIX
from http11 import json_bytes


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
            body = None if payload is None else json_bytes(payload)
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
