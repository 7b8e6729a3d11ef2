"""The stand-in's control API: the calls a test makes over HTTPS under
CONTROL_PREFIX (listed in standin.py), carried out on the server."""

import json

CONTROL_PREFIX = "/_standin/"


def carry_out(server, request):
    """Carries out the control REQUEST on SERVER (a StandIn); returns the
    answer's status and its JSON object."""
    name = request.path[len(CONTROL_PREFIX):]
    try:
        if name == "reset" and request.method == "POST":
            server.reset()
            answer = {"ok": True}
        elif name == "script" and request.method == "POST":
            order = json.loads(request.body or b"{}")
            path = order.get("path")
            responses = order.get("responses", [])
            if not isinstance(path, str) or not path.startswith("/"):
                raise ValueError("path must be an absolute path")
            if not isinstance(responses, list):
                raise ValueError("responses must be a list")
            server.script(path, responses)
            answer = {"ok": True}
        elif name == "tokens" and request.method == "POST":
            order = json.loads(request.body or b"{}")
            accept = order.get("accept", [])
            turn_away = order.get("turn_away", {})
            if not isinstance(accept, list) or \
                    not isinstance(turn_away, dict):
                raise ValueError("accept is a list, turn_away an object")
            server.tokens(accept, turn_away)
            answer = {"ok": True}
        elif name == "release" and request.method == "POST":
            server.release()
            answer = {"ok": True}
        elif name == "log" and request.method == "GET":
            answer = server.log()
        else:
            return 404, {"error": "no such control"}
    except (ValueError, TypeError) as e:
        return 400, {"error": str(e)}
    return 200, answer

