"""The message send: failures, its one-second limit, cut-off answers, its
redirect policy and its address."""

import base64
import re
import socket
import unittest
import urllib.parse

import harness
from harness import MASK, SEND_ADDRESS, SEND_PATH, TOKEN_PATH, TavrinTestCase


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


EXCHANGE_FAILURE = re.escape("发送请求错误: " + SEND_ADDRESS) + MASK


def cache_a_token_turned_away(case):
    """Delivers a first message with a new agentid, so that its token is
    cached, then has the service turn that token away. Returns the agentid
    and the token."""
    agentid = case.new_agentid()
    case.assertDelivered(case.send(agentid=agentid, msg="first"))
    (old,) = case.known_tokens()
    case.service.reset()
    case.service.accept(old)
    case.service.turn_away(old, 42001)
    return agentid, old


def redirect(status, location):
    return {"status": status, "headers": [["Location", location]]}


# Exit statuses of a failed send: the message was not delivered (safe to
# send again), or may have been.
NOT_DELIVERED = 1
MAYBE_DELIVERED = 4


class SendStatus(TavrinTestCase):
    def test_status_other_than_200(self):
        # A 4xx or a 503 says the service did not process the message; any
        # other status leaves it open.
        cases = [
            ({"status": 400}, "400 Bad Request", NOT_DELIVERED),
            ({"status": 404, "reason": "Nobody Home"}, "404 Nobody Home",
             NOT_DELIVERED),
            ({"status": 429}, "429 Too Many Requests", NOT_DELIVERED),
            ({"status": 503}, "503 Service Unavailable", NOT_DELIVERED),
            ({"status": 201, "body": '{"errcode":0}'}, "201 Created",
             MAYBE_DELIVERED),
            ({"status": 500}, "500 Internal Server Error", MAYBE_DELIVERED),
            ({"status": 502}, "502 Bad Gateway", MAYBE_DELIVERED),
            ({"status": 504}, "504 Gateway Timeout", MAYBE_DELIVERED),
        ]
        for response, status_text, status in cases:
            with self.subTest(status_text):
                self.service.reset()
                self.service.script(SEND_PATH, response)
                run = self.send()
                self.assertReported(
                    run, re.escape("returned HTTP status " + status_text),
                    False, status=status)
                self.assertEqual(len(self.service.requests(SEND_PATH)), 1)


    def test_reason_quoting_the_token_is_masked(self):
        self.service.script(TOKEN_PATH,
                            {"body": '{"access_token":"TOKEN-quoted"}'})
        self.service.script(SEND_PATH, {
            "status": 403, "reason": "Forbidden access_token=TOKEN-quoted"})
        run = self.send()
        self.assertReported(run, re.escape(
            "returned HTTP status 403 Forbidden access_token=******"), False,
            "TOKEN-quoted", status=NOT_DELIVERED)


class SendExchangeFailure(TavrinTestCase):
    """Each after the message went out: it may have been delivered."""

    def test_reported_with_masked_address(self):
        cases = [
            ("closed before the status line", {"close": "before_status"}),
            ("closed inside the headers", {"close": "mid_headers"}),
            ("answer is not HTTP",
             {"raw_b64": base64.b64encode(b"\x15\x03\x03\x00\x02\x02\x28")
              .decode()}),
            ("no answer but an interim 102",
             {"raw_b64": base64.b64encode(b"HTTP/1.1 102 Processing\r\n\r\n")
              .decode()}),
        ]
        for label, response in cases:
            with self.subTest(label):
                self.service.reset()
                # Sticky, so that a retry on a fresh connection fails alike.
                self.service.script(SEND_PATH, dict(response, sticky=True))
                run = self.send()
                self.assertReported(run, EXCHANGE_FAILURE, False,
                                    status=MAYBE_DELIVERED)
                self.assertTrue(self.known_tokens())


class SendTimeLimit(TavrinTestCase):
    """One second for the whole exchange, redirects included.

    The stand-in's delays only ever add to a run's time: an answer meant to
    be late never comes within the limit, or comes after each step alone
    fits in it but both together do not; one meant to be in time leaves
    most of the limit to spare. The upper bounds on a run's time leave
    seconds for a slow start."""

    def test_exceeded(self):
        cases = [
            ("answer held back", {SEND_PATH: [{"body": "{}", "hold": True}]}),
            ("slow redirect chain", {
                SEND_PATH: [dict(redirect(302, "/r/1"), delay=0.6)],
                "/r/1": [{"body": "{}", "delay": 0.6}]}),
        ]
        for label, scripts in cases:
            with self.subTest(label):
                self.service.reset()
                for path, responses in scripts.items():
                    self.service.script(path, *responses)
                run = self.send()
                self.assertReported(run, EXCHANGE_FAILURE, False,
                                    status=MAYBE_DELIVERED)
                self.assertLess(run.elapsed, 10.0, run.describe())

    def test_answer_within_limit_is_used(self):
        self.service.script(SEND_PATH, {"body": '{"errcode":0}', "delay": 0.2})
        run = self.send()
        self.assertDelivered(run)
        self.assertEqual(run.stdout, b'{"errcode":0}\n')


CUT_SHORT = ("tavrin: the service's answer was cut short, so the message may "
             "have been delivered; it is not sent again")
REFUSAL = '{"errcode":81013,"errmsg":"user & party & tag all invalid"}'
LATE_VERDICT = '{"msgid":"0123456789abcdef0123456789abcdef","errcode":0}'


class SendAnswerCutOff(TavrinTestCase):
    """After a 200 status line, what was read is the answer, written out
    with a line feed. An answer cut short (a closed connection, the time
    limit) before a whole top-level "errcode" arrived decides nothing: the
    service may have delivered the message, which is not sent again; the
    run says so, and why it was cut, and fails. One cut after a whole
    "errcode" keeps that verdict. Each message is received once."""

    def assertReceivedOnce(self, run):
        self.assertEqual(len(self.service.requests(SEND_PATH)), 1,
                         run.describe())

    def test_cut_before_its_verdict_decides_nothing(self):
        cases = [
            ("declared, closed before any of it",
             {"body": "", "content_length": 60}, b"",
             "the answer was cut short: .+"),
            ("closed mid body", {"body": LATE_VERDICT, "close": "mid_body"},
             LATE_VERDICT[:len(LATE_VERDICT) // 2].encode(),
             "the answer was cut short: .+"),
            # The first 14 bytes come with the headers, the next after 3 s:
            # the send's 1 s ends in between.
            ("a refusal trickled past the time limit",
             {"body": REFUSAL, "drip": {"chunk": 14, "interval": 3}},
             b'{"errcode":810',
             r"the answer was cut short: Operation timed out after \d+ "
             "milliseconds.*"),
        ]
        for label, response, written, cause in cases:
            with self.subTest(label):
                self.service.reset()
                self.service.script(SEND_PATH, response)
                run = self.send()
                self.assertEqual(run.status, MAYBE_DELIVERED, run.describe())
                self.assertEqual(run.stdout, written + b"\n")
                self.assertEqual(len(run.lines), 2, run.describe())
                self.assertEqual(run.lines[0], CUT_SHORT)
                self.assertRegex(run.lines[1], "^  cause: %s$" % cause)
                self.assertNoSecrets(run)
                self.assertReceivedOnce(run)

    def test_a_whole_errcode_keeps_its_verdict(self):
        cases = [('{"errcode":0,', 0, []),
                 ('{"errcode":81013,', 3,
                  ["tavrin: message refused by the service: errcode 81013"])]
        for body, status, lines in cases:
            with self.subTest(body=body):
                self.service.reset()
                self.service.script(SEND_PATH, {
                    "body": body, "content_length": len(body) + 60})
                run = self.send()
                self.assertEqual(run.status, status, run.describe())
                self.assertEqual(run.stdout, body.encode() + b"\n")
                self.assertEqual(run.lines, lines, run.describe())
                self.assertReceivedOnce(run)

    def test_the_renewals_send_cut_short(self):
        # The cached token is turned away; the send with the renewed token
        # gets an answer cut before any of it.
        agentid, old = cache_a_token_turned_away(self)
        self.service.script(SEND_PATH, {"default": True},
                            {"body": "", "content_length": 60})
        run = self.send(agentid=agentid, msg="second")
        self.assertEqual(run.status, MAYBE_DELIVERED, run.describe())
        self.assertEqual(run.stdout, b"\n")
        self.assertEqual(run.lines[0], CUT_SHORT, run.describe())
        (new,) = self.known_tokens()
        self.assertEqual([r.target.split("access_token=", 1)[1]
                          for r in self.service.requests(SEND_PATH)],
                         [old, new])


class SendRedirects(TavrinTestCase):
    def test_302_and_303_become_a_bare_get(self):
        for status in (302, 303):
            with self.subTest(status=status):
                self.service.reset()
                self.service.script(SEND_PATH, redirect(status, "/r/sent?x=1"))
                self.service.script("/r/sent", {"body": '{"via":"get"}'})
                run = self.send()
                self.assertDelivered(run)
                self.assertEqual(run.stdout, b'{"via":"get"}\n')
                follow = self.service.requests()[-1]
                self.assertEqual((follow.method, follow.target),
                                 ("GET", "/r/sent?x=1"))
                self.assertEqual(follow.body, b"")
                self.assertEqual(follow.header_names(), ["host"])

    def test_other_redirects_are_final(self):
        cases = [(301, "Moved Permanently"), (307, "Temporary Redirect"),
                 (308, "Permanent Redirect")]
        for status, reason in cases:
            with self.subTest(status=status):
                self.service.reset()
                self.service.script(SEND_PATH, redirect(status, "/r/sent"))
                run = self.send()
                self.assertReported(
                    run, re.escape("returned HTTP status %d %s"
                                   % (status, reason)), False,
                    status=NOT_DELIVERED)
                self.assertEqual(self.service.requests("/r/sent"), [])

    def test_a_chain_after_the_message_may_have_delivered_it(self):
        # The message was answered with a redirect, so the service may have
        # processed it: a chain that then ends in any status but 200, or
        # loops, does not say that it was not delivered.
        cases = [
            ("ends in 404", {"status": 404},
             re.escape("returned HTTP status 404 Not Found"), 2),
            ("ends in 503", {"status": 503},
             re.escape("returned HTTP status 503 Service Unavailable"), 2),
            ("loops", dict(redirect(302, "/r/x"), sticky=True),
             EXCHANGE_FAILURE, 11),
        ]
        for label, response, first_line, requests in cases:
            with self.subTest(label):
                self.service.reset()
                self.service.script(SEND_PATH, redirect(303, "/r/x"))
                self.service.script("/r/x", response)
                run = self.send()
                self.assertReported(run, first_line, False,
                                    status=MAYBE_DELIVERED)
                self.assertEqual(len(self.service.requests()) - 1, requests)

    def test_ten_redirects_are_followed_the_eleventh_fails(self):
        for hops in (10, 11):
            with self.subTest(hops=hops):
                self.service.reset()
                paths = [SEND_PATH] + ["/r/%d" % i for i in range(1, hops + 1)]
                for n, (here, there) in enumerate(zip(paths, paths[1:])):
                    self.service.script(here, redirect(302 + n % 2, there))
                self.service.script(paths[-1], {"body": '{"hops":"all"}'})
                run = self.send()
                seen = [r.path for r in self.service.requests()][1:]
                if hops == 10:
                    self.assertDelivered(run)
                    self.assertEqual(run.stdout, b'{"hops":"all"}\n')
                    self.assertEqual(seen, paths)
                else:
                    self.assertReported(run, EXCHANGE_FAILURE, False,
                                        status=MAYBE_DELIVERED)
                    self.assertEqual(seen, paths[:-1])


class NeverSentTwice(TavrinTestCase):
    """A connection that closes after the message went out and before any
    answer: the service may have delivered it, so it is not sent again (on
    a reused connection libcurl itself would send it once more, on a new
    one). The run reports a possible delivery and fails."""

    UNANSWERED = ("  cause: the connection closed after the message was sent "
                  "and before any answer, so it may have been delivered; it "
                  "is not sent again")
    CLOSE = {"close": "before_status"}

    def sent(self):
        """(token, body) of each message the service received: a renewal
        sends the message twice, once with each token."""
        return [(r.target.split("access_token=", 1)[1], r.body)
                for r in self.service.requests(SEND_PATH)]

    def assertSentOnce(self, run):
        self.assertReported(run, EXCHANGE_FAILURE, False,
                            status=MAYBE_DELIVERED)
        self.assertEqual(run.lines[1:], [self.UNANSWERED], run.describe())
        sent = self.sent()
        self.assertEqual(len(sent), len(set(sent)), sent)

    def test_on_the_token_requests_connection(self):
        self.service.script(SEND_PATH, self.CLOSE)
        run = self.send()
        self.assertSentOnce(run)
        token, send = self.service.requests()
        self.assertEqual((token.path, send.path), (TOKEN_PATH, SEND_PATH))
        self.assertEqual(token.connection, send.connection)

    def test_with_a_cached_token_on_its_own_connection(self):
        agentid = self.new_agentid()
        self.assertDelivered(self.send(agentid=agentid, msg="first"))
        self.service.script(SEND_PATH, self.CLOSE)
        run = self.send(agentid=agentid, msg="second")
        self.assertSentOnce(run)
        self.assertEqual(len(self.service.requests(TOKEN_PATH)), 1)
        self.assertEqual(len(self.sent()), 2)

    def test_on_the_renewals_connection(self):
        # The cached token is turned away; the renewal's token request and
        # the second send ride on the first send's connection.
        agentid, old = cache_a_token_turned_away(self)
        self.service.script(SEND_PATH, {"default": True}, self.CLOSE)
        run = self.send(agentid=agentid, msg="second")
        self.assertSentOnce(run)
        (new,) = self.known_tokens()
        self.assertEqual([token for token, _ in self.sent()], [old, new])
        self.assertEqual(len({r.connection for r in self.service.requests()}),
                         1)

    def test_closed_while_idle_it_goes_out_on_a_new_connection(self):
        # The token answer's connection closes before the send could be
        # written to it: the send opens another and delivers once.
        self.service.script(TOKEN_PATH, {"default": True, "then_close": True})
        run = self.send()
        self.assertDelivered(run)
        token, send = self.service.requests()
        self.assertEqual((token.path, send.path), (TOKEN_PATH, SEND_PATH))
        self.assertNotEqual(token.connection, send.connection)


class NothingWritten(TavrinTestCase):
    """A send with a cached token opens a connection of its own: where
    that fails, nothing of the message went out, and the run says that it
    was not delivered, so that a caller may send it again."""

    def test_failed_before_the_message_went_out(self):
        refusing = harness.start_proxy(refuse=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = "http://127.0.0.1:%d" % s.getsockname()[1]
        cases = [
            ("no connection", {"HTTPS_PROXY": closed}),
            ("the proxy refuses the tunnel", {"HTTPS_PROXY": refusing.url}),
            ("the certificate is not trusted",
             {"SSL_CERT_FILE": harness.other_ca()}),
        ]
        for label, env in cases:
            with self.subTest(label):
                self.service.reset()
                agentid = self.new_agentid()
                self.assertDelivered(self.send(agentid=agentid, msg="first"))
                run = self.send(agentid=agentid, msg="second", env=env)
                self.assertReported(run, EXCHANGE_FAILURE, False,
                                    status=NOT_DELIVERED)
                self.assertEqual(len(self.service.requests(SEND_PATH)), 1)


class SendAddress(TavrinTestCase):
    def test_token_inserted_unchanged(self):
        self.service.script(TOKEN_PATH, {"body": '{"access_token":"T&a=b"}'})
        # What the service then reads as the token.
        self.service.accept("T")
        run = self.send()
        self.assertDelivered(run)
        self.assertEqual(self.service.requests(SEND_PATH)[0].target,
                         SEND_PATH + "?access_token=T&a=b")

    def test_token_space_and_non_ascii_percent_encoded(self):
        self.service.script(TOKEN_PATH,
                            {"body": '{"access_token":"TOKEN x \u00e9"}'})
        run = self.send()
        self.assertDelivered(run)
        target = self.service.requests(SEND_PATH)[0].target
        self.assertRegex(target, r"^[\x21-\x7e]+$")
        self.assertEqual(urllib.parse.unquote_to_bytes(target),
                         (SEND_PATH + "?access_token=TOKEN x é").encode())

    def test_token_with_control_byte_is_not_sent(self):
        self.service.script(TOKEN_PATH,
                            {"body": '{"access_token":"TOKEN-\\u0001-ctl"}'})
        run = self.send()
        self.assertReported(run, re.escape("请求地址错误:" + SEND_ADDRESS)
                            + MASK + " ", False, "TOKEN-\x01-ctl", "-ctl",
                            status=NOT_DELIVERED)
        self.assertEqual(self.service.requests(SEND_PATH), [])


if __name__ == "__main__":
    unittest.main()
