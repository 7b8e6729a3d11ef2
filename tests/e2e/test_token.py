"""The token request: its address, failures, time limit, answer decoding and
redirects, as seen from outside the program."""

import base64
import os
import re
import unittest
import urllib.parse

import harness
from harness import (CORPID, MASK, SECRET, SEND_PATH, TOKEN_PATH,
                     TavrinTestCase, token_address)


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


def exchange_failure(corpid=CORPID):
    return re.escape("发送请求错误: " + token_address(corpid)) + MASK


def token_answer(token):
    return {"body": '{"errcode":0,"errmsg":"ok","access_token":"%s",'
                    '"expires_in":7200}' % token}


def redirect(status, location):
    return {"status": status, "headers": [["Location", location]]}


# The cause of the parameter failure, when the program's directory holds no
# tavrin.ini (test_config.py has the other cases).
NO_INI = ("  cause: tavrin.ini was looked for in %s, the directory of the "
          "program's path as started, and is not there"
          % os.path.dirname(harness.TAVRIN))


class TokenParameters(TavrinTestCase):
    def test_parameter_failure_without_request(self):
        cases = [
            ({"corpid": "", "corpsecret": SECRET},
             re.escape("请求参数错误,corpid:,corpsecret:") + MASK),
            ({"corpid": "ww1", "corpsecret": ""},
             re.escape("请求参数错误,corpid:ww1,corpsecret:")),
            ({"corpid": "ww1", "corpsecret": None},
             re.escape("请求参数错误,corpid:ww1,corpsecret:")),
            ({"corpid": None, "corpsecret": None},
             re.escape("请求参数错误,corpid:,corpsecret:")),
        ]
        for settings, first_line in cases:
            with self.subTest(settings=settings):
                self.service.reset()
                run = self.send(**settings)
                self.assertReported(run, first_line, True)
                self.assertEqual(run.lines[1:], [NO_INI, harness.TOKEN_FAILURE],
                                 run.describe())
                self.assertNothingReachedService(run.describe())


class TokenAddress(TavrinTestCase):
    def test_values_are_inserted_unchanged(self):
        cases = [
            # An ampersand in corpid adds a query member of its own.
            ("ww&x=1", SECRET),
            ("p%41+/:@!$'()*,;", "s%2F=?~"),
        ]
        for corpid, secret in cases:
            with self.subTest(corpid=corpid, secret=secret):
                self.service.reset()
                run = self.send(corpid=corpid, corpsecret=secret)
                self.assertDelivered(run)
                self.assertEqual(
                    self.service.requests(TOKEN_PATH)[0].target,
                    "%s?corpid=%s&corpsecret=%s" % (TOKEN_PATH, corpid,
                                                    secret))

    def test_space_and_non_ascii_are_percent_encoded(self):
        corpid, secret = "企业 one", "sé cret"
        run = self.send(corpid=corpid, corpsecret=secret)
        self.assertDelivered(run)
        target = self.service.requests(TOKEN_PATH)[0].target
        self.assertRegex(target, r"^[\x21-\x7e]+$")
        self.assertEqual(urllib.parse.unquote_to_bytes(target),
                         ("%s?corpid=%s&corpsecret=%s" % (
                             TOKEN_PATH, corpid, secret)).encode())

    def test_control_byte_makes_the_address_invalid(self):
        cases = [
            ("a\x01b", SECRET),
            ("a\x7fb", SECRET),
            ("a\x1bb", SECRET),
            (CORPID, "sec\tret"),
        ]
        for corpid, secret in cases:
            with self.subTest(corpid=corpid, secret=secret):
                self.service.reset()
                run = self.send(corpid=corpid, corpsecret=secret)
                # Control bytes are shown as \xNN, so that no text from the
                # command line or a peer can drive the terminal.
                shown = re.sub("[\x00-\x1f\x7f]",
                               lambda m: "\\x%02x" % ord(m.group()), corpid)
                self.assertReported(
                    run, re.escape("请求地址错误:" + token_address(shown))
                    + MASK + " ", True, secret)
                self.assertNothingReachedService(run.describe())


class TokenExchangeFailure(TavrinTestCase):
    def test_reported_with_masked_address(self):
        cases = [
            ("untrusted certificate", None),
            ("closed before the status line", {"close": "before_status"}),
            ("closed inside the headers", {"close": "mid_headers"}),
            ("answer is not HTTP",
             {"raw_b64": base64.b64encode(b"SSH-2.0-nope\r\n\r\n").decode()}),
        ]
        for label, response in cases:
            with self.subTest(label):
                self.service.reset()
                env = None
                if response is None:
                    env = {"SSL_CERT_FILE": harness.other_ca()}
                else:
                    self.service.script(TOKEN_PATH, dict(response, sticky=True))
                run = self.send(env=env)
                self.assertReported(run, exchange_failure(), True)
                self.assertEqual(self.service.requests(SEND_PATH), [])
                if response is None:
                    log = self.service.log()
                    self.assertEqual(log["requests"], [])
                    self.assertGreaterEqual(log["failed_handshakes"], 1)


class TokenTimeLimit(TavrinTestCase):
    """Five seconds for the whole exchange, redirects and body included.

    The stand-in's delays only ever add to a run's time: an answer meant to
    be late never comes within the limit, or comes after each step alone
    fits in it but all together do not; one meant to be in time leaves most
    of the limit to spare. A run cannot reach its limit early, and the upper
    bounds on its time leave ten seconds for a slow start."""

    def test_exceeded(self):
        cases = [
            ("answer held back", {TOKEN_PATH: [dict(token_answer("T"),
                                                    hold=True)]}),
            ("slow redirect chain", {
                TOKEN_PATH: [dict(redirect(302, "/r/1"), delay=2)],
                "/r/1": [dict(redirect(302, "/r/2"), delay=2)],
                "/r/2": [dict(token_answer("T"), delay=2)]}),
        ]
        for label, scripts in cases:
            with self.subTest(label):
                self.service.reset()
                for path, responses in scripts.items():
                    self.service.script(path, *responses)
                run = self.send()
                self.assertReported(run, exchange_failure(), True)
                self.assertGreater(run.elapsed, 4.0, run.describe())
                self.assertLess(run.elapsed, 15.0, run.describe())
                self.assertEqual(self.service.requests(SEND_PATH), [])

    def test_body_cut_by_the_limit_is_decoded_as_read(self):
        # The whole answer would take over 8 s; what arrived in 5 s is cut
        # off inside the token (earlier still on a slow machine).
        self.service.script(TOKEN_PATH, dict(
            token_answer("TOKEN-" + "x" * 60),
            drip={"chunk": 10, "interval": 0.7}))
        run = self.send()
        self.assertReported(
            run, re.escape("数据格式存在错误,原因可能是接口返回数据有变化: ")
            + ".+", True)
        # The cause says the answer was cut, not only that it is malformed.
        self.assertRegex(run.lines[1], "^  cause: the answer was cut short: "
                         "(?i:.*timed out)", run.describe())
        self.assertGreater(run.elapsed, 4.0, run.describe())
        self.assertLess(run.elapsed, 15.0, run.describe())

    def test_answer_within_limit_is_used(self):
        # Later than the message's one second, well inside the token's five.
        self.service.script(TOKEN_PATH, dict(token_answer("TOKEN-slow"),
                                             delay=2))
        run = self.send()
        self.assertDelivered(run)
        self.assertEqual(self.service.requests(SEND_PATH)[0].target,
                         SEND_PATH + "?access_token=TOKEN-slow")


class TokenStatus(TavrinTestCase):
    def test_status_other_than_200(self):
        cases = [
            ({"status": 500}, "500 Internal Server Error"),
            ({"status": 404, "reason": "Not Here Today"}, "404 Not Here Today"),
            (dict(token_answer("TOKEN-created"), status=201), "201 Created"),
            ({"status": 204}, "204 No Content"),
            (redirect(308, "/r/next"), "308 Permanent Redirect"),
            # A reason phrase that quotes the request shows no secret.
            ({"status": 400, "reason": "Bad Request (corpsecret=%s)" % SECRET},
             "400 Bad Request (corpsecret=******)"),
        ]
        for response, status_text in cases:
            with self.subTest(status_text):
                self.service.reset()
                self.service.script(TOKEN_PATH, response)
                run = self.send()
                self.assertReported(
                    run, re.escape("returned HTTP status " + status_text),
                    True, "TOKEN-created")
                self.assertEqual([r.path for r in self.service.requests()],
                                 [TOKEN_PATH])


class TokenDecoding(TavrinTestCase):
    # Answer body -> the token the message is then sent with.
    ACCEPTED = [
        ('{"errcode":0,"errmsg":"ok","access_token":"TOKEN-a",'
         '"expires_in":7200}', "TOKEN-a"),
        ('{"ACCESS_TOKEN":"TOKEN-caps"}', "TOKEN-caps"),
        ('{"acce\u017f\u017f_token":"TOKEN-long-s"}', "TOKEN-long-s"),
        ('{"access_to\u212aen":"TOKEN-kelvin"}', "TOKEN-kelvin"),
        ('{"Access_Token":"TOKEN-first","access_token":"TOKEN-second"}',
         "TOKEN-second"),
        ('{"nested":{"access_token":"inner"},"list":[1,"x",null],'
         '"access_token":"TOKEN-outer"}', "TOKEN-outer"),
        (' \r\n\t{"access_token":"TOKEN-ws"} \r\n\t', "TOKEN-ws"),
        ('{"errcode":-9223372036854775808,"expires_in":9223372036854775807,'
         '"access_token":"TOKEN-wide"}', "TOKEN-wide"),
        ('{"errcode":null,"errmsg":null,"access_token":"TOKEN-nulls"}',
         "TOKEN-nulls"),
        ('{"access_token":"TOKEN-\\u0041\\/b"}', "TOKEN-A/b"),
        # An error code beside a token: the token counts.
        ('{"errcode":40001,"errmsg":"odd","access_token":"TOKEN-beside"}',
         "TOKEN-beside"),
        # No error code, or 0, and no token: the message goes out with none.
        ('{"errcode":0,"errmsg":"ok"}', ""),
        ('{"errcode":null,"access_token":null}', ""),
        ("null", ""),
    ]

    def test_accepted_answers(self):
        for body, token in self.ACCEPTED:
            with self.subTest(body=body):
                self.service.reset()
                self.service.script(TOKEN_PATH, {"body": body})
                run = self.send()
                if token:
                    self.assertDelivered(run)
                else:
                    # Sent without a token, which the service refuses.
                    self.assertEqual(run.status, 3, run.describe())
                    self.assertEqual(run.lines, [
                        "tavrin: message refused by the service: "
                        "errcode 41001, access_token missing"])
                send_request, = self.service.requests(SEND_PATH)
                self.assertEqual(send_request.target,
                                 SEND_PATH + "?access_token=" + token)
                self.assertEqual(run.stdout,
                                 send_request.response_body + b"\n")

    def test_body_cut_after_a_complete_value_is_decoded(self):
        body = '{"access_token":"TOKEN-cut"}'
        self.service.script(TOKEN_PATH, {"body": body, "content_length": 200})
        run = self.send()
        self.assertDelivered(run)
        self.assertEqual(self.service.requests(SEND_PATH)[0].target,
                         SEND_PATH + "?access_token=TOKEN-cut")

    REJECTED = [
        ("empty", {"body": ""}),
        ("cut off", {"body": '{"access_token":"TOKEN-x","errmsg":"ok"}',
                     "close": "mid_body"}),
        ("not JSON", {"body": "<html>busy</html>"}),
        ("trailing text", {"body": '{"access_token":"TOKEN-x"} x'}),
        ("two values", {"body": '{"access_token":"TOKEN-x"}{}'}),
        ("form feed after the value",
         {"body": '{"access_token":"TOKEN-x"}\f'}),
        ("byte order mark", {"body": '\ufeff{"access_token":"TOKEN-x"}'}),
        ("malformed later member",
         {"body": '{"access_token":"TOKEN-x","errcode":}'}),
        ("array", {"body": '[{"access_token":"TOKEN-x"}]'}),
        ("string", {"body": '"TOKEN-x"'}),
        ("number", {"body": "1"}),
        ("boolean", {"body": "true"}),
        ("errcode as text", {"body": '{"errcode":"0","access_token":"TOKEN-x"}'}),
        ("expires_in with a fraction",
         {"body": '{"access_token":"TOKEN-x","expires_in":1.5}'}),
        ("expires_in with an exponent",
         {"body": '{"access_token":"TOKEN-x","expires_in":7e3}'}),
        ("errcode above 64 bits",
         {"body": '{"errcode":9223372036854775808,"access_token":"TOKEN-x"}'}),
        ("errcode below 64 bits",
         {"body": '{"errcode":-9223372036854775809,"access_token":"TOKEN-x"}'}),
        ("token as a number", {"body": '{"access_token":5}'}),
        ("errmsg as a number",
         {"body": '{"errmsg":5,"access_token":"TOKEN-x"}'}),
        ("folded key with a number", {"body": '{"ACCESS_TOKEN":5}'}),
    ]

    def test_rejected_answers(self):
        for label, response in self.REJECTED:
            with self.subTest(label):
                self.service.reset()
                self.service.script(TOKEN_PATH, response)
                run = self.send()
                self.assertReported(
                    run, re.escape("数据格式存在错误,原因可能是接口返回数据有变化: ")
                    + ".+", True, "TOKEN-x")
                self.assertEqual(self.service.requests(SEND_PATH), [])
                # Only an answer that was cut short has a cause line: it
                # names what cut it.
                if label == "cut off":
                    self.assertRegex(run.lines[1], "^  cause: the answer was "
                                     "cut short: .+", run.describe())
                else:
                    self.assertEqual(len(run.lines), 2, run.describe())


class TokenRefused(TavrinTestCase):
    """A token answer with an error code and no token is the service
    refusing the credentials (a wrong secret or corpid, an address it does
    not allow, busy): said with its code and text, exit status 1. No
    message goes out, nothing is stored, and the next run asks again."""

    REFUSED = "tavrin: token refused by the service: errcode "

    def test_reported_and_nothing_sent_or_stored(self):
        cases = [
            ('{"errcode":40001,"errmsg":"invalid credential"}',
             "40001, invalid credential"),
            ('{"errcode":40013,"errmsg":"invalid corpid"}',
             "40013, invalid corpid"),
            ('{"errcode":-1,"errmsg":"system busy"}', "-1, system busy"),
            ('{"errcode":60020,"errmsg":"not allow to access from your ip"}',
             "60020, not allow to access from your ip"),
            ('{"errcode":40001,"errmsg":"bad","access_token":""}',
             "40001, bad"),
            ('{"errcode":40001,"access_token":null}', "40001"),
            # "error" is no token: what the program stands in place of one.
            ('{"errcode":40001,"errmsg":"bad","access_token":"error"}',
             "40001, bad"),
            # A code beyond 64 bits, as written.
            ('{"errcode":9223372036854775808,"errmsg":"big"}',
             "9223372036854775808, big"),
            ('{"errcode":-123456789012345678901234567890,"access_token":""}',
             "-123456789012345678901234567890"),
            # Its text as a message refusal's: secrets masked, control
            # characters shown.
            ('{"errcode":40001,"errmsg":"corpsecret %s \\u001b[2J wrong"}'
             % SECRET, "40001, corpsecret ****** \\x1b[2J wrong"),
        ]
        for body, shown in cases:
            with self.subTest(body=body):
                self.service.reset()
                self.service.script(TOKEN_PATH, {"body": body})
                agentid = self.new_agentid()
                run = self.send(agentid=agentid)
                self.assertReported(run, re.escape(self.REFUSED + shown),
                                    True)
                self.assertEqual(len(run.lines), 2, run.describe())
                self.assertEqual(self.service.requests(SEND_PATH), [])
                cache_file = os.path.join(harness.CACHE_DIR,
                                          "token_%s.tmp" % agentid)
                with open(cache_file, "rb") as f:
                    self.assertEqual(f.read(), b"")

                self.assertDelivered(self.send(agentid=agentid))
                self.assertEqual(len(self.service.requests(TOKEN_PATH)), 2)


    def test_the_text_error_as_a_token_is_said(self):
        self.service.script(TOKEN_PATH, {
            "body": '{"errcode":0,"access_token":"error"}'})
        agentid = self.new_agentid()
        run = self.send(agentid=agentid)
        self.assertEqual((run.status, run.stdout), (1, b""), run.describe())
        self.assertEqual(run.lines, [
            harness.TOKEN_FAILURE,
            '  cause: the service\'s answer gave the text "error" as the '
            'access token, which is never used as one'], run.describe())
        self.assertNoSecrets(run)
        self.assertEqual(self.service.requests(SEND_PATH), [])
        with open(os.path.join(harness.CACHE_DIR, "token_%s.tmp" % agentid),
                  "rb") as f:
            self.assertEqual(f.read(), b"")


class TokenRedirects(TavrinTestCase):
    def test_followed_statuses(self):
        for status in (301, 302, 303, 307):
            with self.subTest(status=status):
                self.service.reset()
                location = "/r/token?from=%d" % status
                if status == 303:
                    location = harness.ORIGIN + location
                self.service.script(TOKEN_PATH, redirect(status, location))
                self.service.script("/r/token", token_answer("TOKEN-moved"))
                run = self.send()
                self.assertDelivered(run)
                requests = self.service.requests()
                self.assertEqual(
                    [(r.method, r.target) for r in requests[1:]],
                    [("GET", "/r/token?from=%d" % status),
                     ("POST", SEND_PATH + "?access_token=TOKEN-moved")])
                self.assertEqual(requests[1].header_names(), ["host"])

    def test_ten_redirects_are_followed_the_eleventh_fails(self):
        for hops in (10, 11):
            with self.subTest(hops=hops):
                self.service.reset()
                paths = [TOKEN_PATH] + ["/r/%d" % i for i in range(1, hops + 1)]
                for here, there in zip(paths, paths[1:]):
                    self.service.script(here, redirect(302, there))
                self.service.script(paths[-1], token_answer("TOKEN-chain"))
                run = self.send()
                seen = [r.path for r in self.service.requests()]
                if hops == 10:
                    self.assertDelivered(run)
                    self.assertEqual(seen, paths + [SEND_PATH])
                else:
                    self.assertReported(run, exchange_failure(), True)
                    self.assertEqual(seen, paths[:-1])


if __name__ == "__main__":
    unittest.main()
