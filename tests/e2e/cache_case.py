"""What the token cache's test modules share: the cache's places, file
ages, and a test case that starts each test with an empty private /tmp.

Runs only with a private /tmp (tests/e2e/run.sh sets one up), so the
machine's real cache is never touched."""

import calendar
import os
import subprocess
import time

import harness
from harness import SEND_PATH, TOKEN_PATH, TavrinTestCase

CACHE_DIR = "/tmp/.tavrin"
LIFETIME = 7129
# How far from the lifetime a file's age is set when a test means it to be
# fresh: the run that then looks at it may start and go slowly.
MARGIN = 60
NOBODY = 65534



def cache_file(agentid):
    return os.path.join(CACHE_DIR, "token_%s.tmp" % agentid)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def set_age(path, seconds):
    """Gives PATH a modification time SECONDS before now, in whole seconds
    as the age rule counts them.

    A run looks at the file later, so the age it sees is SECONDS or more
    (less only by the kernel's clock tick, never by a whole second): an age
    meant to be stale may sit just above the lifetime, one meant to be
    fresh stays MARGIN below it. The exact boundary is the unit tests'.
    SECONDS may also be "earliest" or "latest": the earliest or latest
    modification time a file can carry, at the ends of a 64-bit count; or
    "2040": the first of January 2040, beyond what a 32-bit time_t holds.
    """
    when = {"earliest": -2**63, "latest": 2**63 - 1,
            "2040": calendar.timegm((2040, 1, 1, 0, 0, 0))}.get(seconds)
    if when is None:
        when = int(time.time()) - seconds
    os.utime(path, (when, when), follow_symlinks=False)


clear_tmp = harness.clear_private_tmp


class CacheTestCase(TavrinTestCase):
    AGENT = "1000002"

    def setUp(self):
        super().setUp()
        clear_tmp()

    def store(self, content, agentid=AGENT, age=0, mode=0o600, owner=None):
        """Puts a cache file in place as an earlier run would have, with a
        token the service takes."""
        self.service.accept(content)
        os.makedirs(CACHE_DIR, 0o755, exist_ok=True)
        path = cache_file(agentid)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(CACHE_DIR, owner, owner)
            os.chown(path, owner, owner)
        set_age(path, age)
        return path

    def token_requests(self):
        return len(self.service.requests(TOKEN_PATH))

    def sent_token(self):
        """The access token of the last message send."""
        target = self.service.requests(SEND_PATH)[-1].target
        return target.split("access_token=", 1)[1]

    def issued(self):
        (token,) = self.known_tokens()
        return token

    def all_at_once(self, argv, runs, env, cwd):
        """RUNS runs of ARGV started at once, each with a message of its own
        ("alert N"): every one delivered, with nothing on standard error."""
        procs = [subprocess.Popen(argv + ["alert %d" % i], env=env, cwd=cwd,
                                  stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
                 for i in range(runs)]
        results = [(p.wait(60), *p.communicate()) for p in procs]
        for status, out, err in results:
            self.assertEqual((status, err), (0, b""), out)
            self.assertIn(b'"errcode":0', out)
