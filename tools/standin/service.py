"""The service as the stand-in plays it where no answer is scripted: the
tokens it issued or was told to take, the ones it turns away, and its
answers to a token request and to a message."""

import json
import secrets
import threading
import urllib.parse

from http11 import json_bytes

# What the service says with the codes of a token it no longer takes.
TURNED_AWAY = {
    40001: "invalid credential, access_token is invalid or not latest",
    40014: "invalid access_token",
    42001: "access_token expired",
}


class Service:
    def __init__(self):
        self._lock = threading.Lock()
        self._tokens = set()
        self._turned_away = {}

    def tokens(self, accept=(), turn_away=None):
        """Takes ACCEPT as issued tokens; answers a send with a token of
        TURN_AWAY ({token: code}) with that code."""
        turn_away = {str(t): int(c) for t, c in (turn_away or {}).items()}
        with self._lock:
            self._tokens.update(str(t) for t in accept)
            self._turned_away.update(turn_away)

    def learn_tokens(self, body):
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

    def end_turning_away(self):
        with self._lock:
            self._turned_away.clear()

    def answer(self, request):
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
            return 200, json_bytes(answer)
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
            return 200, json_bytes(answer)
        return 404, json_bytes({"errcode": 404, "errmsg": "no such endpoint"})
