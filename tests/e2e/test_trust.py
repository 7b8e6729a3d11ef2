"""Where trust comes from: with neither SSL_CERT_FILE nor SSL_CERT_DIR set,
the system store, read through OpenSSL's certificate directory when that
holds hashed links (the bundle file is then not read) and from the bundle
file otherwise; SSL_CERT_DIR in place of the system store.

Each run sees, in a mount namespace of its own, a prepared copy of the
system's certificate directory mounted over the real one."""

import os
import re
import shlex
import shutil
import subprocess
import unittest

import harness
from harness import MASK, SEND_PATH, TOKEN_PATH, TavrinTestCase, token_address

TOKEN_FAILURE = re.escape("发送请求错误: " + token_address()) + MASK
BUNDLE = "ca-certificates.crt"
HASH_LINK = re.compile(r"^[0-9a-f]{8}\.\d+$")


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True,
                          text=True).stdout


def system_cert_dir():
    """Where OpenSSL's default certificate directory really lies."""
    found = re.search(r'OPENSSLDIR: "(.*)"', openssl("version", "-d"))
    return os.path.realpath(os.path.join(found.group(1), "certs"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DefaultTrust(TavrinTestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = system_cert_dir()
        if not os.path.isfile(os.path.join(cls.system, BUNDLE)) or not any(
                HASH_LINK.match(n) for n in os.listdir(cls.system)):
            raise unittest.SkipTest("no hashed system store at " + cls.system)
        if not harness.private_tmp_available():
            raise unittest.SkipTest("mount namespaces are not available here")
        cls.base = harness.work_dir("trust")
        ca = harness.service().ca_file
        # (hashed links hold the stand-in's CA, the bundle does, links kept)
        cls.stores = {
            "links and bundle": cls.store("both", True, True),
            "links only": cls.store("links", True, False),
            "bundle only": cls.store("bundle", False, True),
            "neither": cls.store("neither", False, False),
            "bundle without links": cls.store("nolinks", False, True,
                                              links=False),
        }
        # A directory for SSL_CERT_DIR with the CA alone.
        cls.ca_dir = os.path.join(cls.base, "ca-dir")
        os.makedirs(cls.ca_dir)
        shutil.copy(ca, os.path.join(cls.ca_dir, "standin.pem"))
        openssl("rehash", cls.ca_dir)

    @classmethod
    def store(cls, name, in_links, in_bundle, links=True):
        """A copy of the system store, the stand-in's CA added to it as
        asked; LINKS false leaves no hashed link in it."""
        path = os.path.join(cls.base, name)
        shutil.copytree(cls.system, path, symlinks=True)
        ca = read(harness.service().ca_file)
        if in_links:
            with open(os.path.join(path, "tavrin-e2e-standin.pem"), "wb") as f:
                f.write(ca)
            openssl("rehash", path)
        if in_bundle:
            with open(os.path.join(path, BUNDLE), "ab") as f:
                f.write(b"\n" + ca)
        if not links:
            for entry in os.listdir(path):
                if HASH_LINK.match(entry):
                    os.unlink(os.path.join(path, entry))
        return path

    def with_store(self, store):
        """A wrap for run_tavrin: STORE mounted over the system store."""
        def wrap(argv, argv0):
            namespace = ["unshare", "--mount", "--propagation", "private"]
            if os.geteuid() != 0:
                namespace.append("--map-root-user")
            script = "mount --bind %s %s && exec -a \"$0\" \"$@\"" % (
                shlex.quote(store), shlex.quote(self.system))
            return namespace + ["bash", "-c", script, argv0, *argv]
        return wrap

    def check(self, run, delivered):
        if delivered:
            self.assertDelivered(run)
            self.assertEqual([r.path for r in self.service.requests()],
                             [TOKEN_PATH, SEND_PATH])
        else:
            self.assertReported(run, TOKEN_FAILURE, True)
            log = self.service.log()
            self.assertEqual(log["requests"], [])
            self.assertGreaterEqual(log["failed_handshakes"], 1)

    def test_system_store(self):
        cases = [
            ("links and bundle", True),
            # The hashed links alone suffice: the directory is what is read.
            ("links only", True),
            # While there are hashed links, the bundle is not read at all.
            ("bundle only", False),
            # Without hashed links, the bundle is.
            ("bundle without links", True),
            ("neither", False),
        ]
        for store, delivered in cases:
            with self.subTest(store):
                self.service.reset()
                run = self.send(env={"SSL_CERT_FILE": None,
                                     "SSL_CERT_DIR": None},
                                run_options={"wrap": self.with_store(
                                    self.stores[store])})
                self.check(run, delivered)

    def test_certificate_directory_variable(self):
        # SSL_CERT_DIR takes the system store's place; with SSL_CERT_FILE
        # too, either may hold the issuer.
        cases = [
            ("directory alone", "neither",
             {"SSL_CERT_FILE": None, "SSL_CERT_DIR": self.ca_dir}, True),
            ("directory without the CA", "links and bundle",
             {"SSL_CERT_FILE": None,
              "SSL_CERT_DIR": self.stores["neither"]}, False),
            ("directory and an unrelated file", "neither",
             {"SSL_CERT_FILE": harness.other_ca(),
              "SSL_CERT_DIR": self.ca_dir}, True),
        ]
        for label, store, env, delivered in cases:
            with self.subTest(label):
                self.service.reset()
                run = self.send(env=env, run_options={
                    "wrap": self.with_store(self.stores[store])})
                self.check(run, delivered)


if __name__ == "__main__":
    unittest.main()
