"""The portable build in a root that holds nothing but the program: no
shared library, no NSS module, no openssl.cnf, and no trust store but the
one a test puts there. Each run is chrooted into such a root inside a
private mount namespace; the stand-in listens outside it, on loopback.

A root holds /tavrin (a copy of the binary under test), /etc/hosts,
/etc/resolv.conf and /tmp, where the token cache goes; a binary for another
processor, also the (static) emulator that runs it. Skipped unless the
binary under test is statically linked (tools/portable/build.sh)."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import harness
from harness import (MASK, SEND_ADDRESS, SEND_PATH, TOKEN_PATH,
                     TavrinTestCase, token_address)

PT_INTERP = 3
NO_TRUST_STORE = ("  cause: no trust store was found "
                  "(set SSL_CERT_FILE or SSL_CERT_DIR)")
PROXY_NAME = "proxy.tavrin.test"

# An OpenSSL configuration that breaks every handshake with the stand-in
# when it is read: TLS 1.3 with a cipher suite that the stand-in does not
# offer.
BREAKING_OPENSSL_CONF = """\
openssl_conf = conf
[conf]
ssl_conf = ssl
[ssl]
system_default = tls
[tls]
MinProtocol = TLSv1.3
CipherSuites = TLS_AES_128_CCM_8_SHA256
"""


def program_interpreter(path):
    """The ELF program interpreter that PATH asks for, or None."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF":
            raise ValueError("%s is not an ELF file" % path)
        order = "<" if header[5] == 1 else ">"
        if header[4] == 2:  # 64-bit
            phoff, = struct.unpack_from(order + "Q", header, 32)
            entsize, count = struct.unpack_from(order + "HH", header, 54)
            offset_format = order + "IIQ"
        else:
            phoff, = struct.unpack_from(order + "I", header, 28)
            entsize, count = struct.unpack_from(order + "HH", header, 42)
            offset_format = order + "II"
        for i in range(count):
            f.seek(phoff + i * entsize)
            fields = struct.unpack(offset_format,
                                   f.read(struct.calcsize(offset_format)))
            if fields[0] == PT_INTERP:
                offset = fields[2] if header[4] == 2 else fields[1]
                f.seek(offset)
                return f.read(256).split(b"\0")[0].decode()
    return None


def openssl_dir():
    """OpenSSL's directory as Debian builds it (for the CLI and libssl-dev
    alike): where the static binary would look for openssl.cnf."""
    out = subprocess.run(["openssl", "version", "-d"], check=True,
                         capture_output=True, text=True).stdout
    return re.search(r'OPENSSLDIR: "(.*)"', out).group(1)


def setUpModule():
    interpreter = program_interpreter(harness.TAVRIN)
    if interpreter is not None:
        raise unittest.SkipTest(
            "%s is dynamically linked (program interpreter %s); these tests "
            "are for the static build of tools/portable/build.sh"
            % (harness.TAVRIN, interpreter))
    harness.start_service()
    if not harness.private_tmp_available():
        harness.stop_service()
        raise unittest.SkipTest("mount namespaces are not available here")


def tearDownModule():
    harness.stop_service()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(data, str) else "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class EmptyRoot(TavrinTestCase):
    def make_root(self, ca_at=None):
        """A new root with the program; the stand-in's CA at CA_AT."""
        root = tempfile.mkdtemp(prefix="root-", dir=self.tmp)
        os.chmod(root, 0o755)
        shutil.copy(harness.TAVRIN, os.path.join(root, "tavrin"))
        if harness.EMULATOR:
            shutil.copy(harness.EMULATOR, os.path.join(
                root, os.path.basename(harness.EMULATOR)))
        write(os.path.join(root, "etc", "hosts"),
              "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n"
              % PROXY_NAME)
        write(os.path.join(root, "etc", "resolv.conf"),
              "nameserver 127.0.0.1\n")
        os.mkdir(os.path.join(root, "tmp"))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        if ca_at:
            with open(self.service.ca_file, "rb") as f:
                write(root + ca_at, f.read())
        return root

    @staticmethod
    def chrooted(root):
        """A wrap for run_tavrin: /tavrin run in ROOT."""
        def wrap(argv, argv0):
            namespace = ["unshare", "--mount", "--propagation", "private"]
            if os.geteuid() != 0:
                namespace.append("--map-root-user")
            emulator = harness.EMULATOR and "/" + os.path.basename(
                harness.EMULATOR)
            return namespace + ["chroot", root, *harness.emulated(
                ["/tavrin", *harness.program_args(argv)], emulator=emulator)]
        return wrap

    def send_in(self, root, agentid, env=None):
        environment = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}
        environment.update(env or {})
        return self.send(agentid=agentid, env=environment,
                         run_options={"wrap": self.chrooted(root)})

    def test_delivers_then_sends_from_the_cache(self):
        # The bundle file of Fedora and RHEL, and the last one looked for.
        for ca_at in ("/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"):
            with self.subTest(ca_at):
                self.service.reset()
                root = self.make_root(ca_at)
                agentid = self.new_agentid()
                run = self.send_in(root, agentid)
                self.assertDelivered(run)
                self.assertEqual([r.path for r in self.service.requests()],
                                 [TOKEN_PATH, SEND_PATH])
                self.assertTrue(os.path.isfile(os.path.join(
                    root, "tmp", ".tavrin", "token_%s.tmp" % agentid)))

                self.service.reset()
                run = self.send_in(root, agentid)
                self.assertDelivered(run)
                self.assertEqual([r.path for r in self.service.requests()],
                                 [SEND_PATH])

    def test_without_tmp_goes_without_a_cache(self):
        # No run makes /tmp: each says once that there is no cache, and
        # asks for a token of its own.
        root = self.make_root("/etc/ssl/cert.pem")
        os.rmdir(os.path.join(root, "tmp"))
        agentid = self.new_agentid()
        for requests in (2, 4):
            run = self.send_in(root, agentid)
            self.assertEqual(run.status, 0, run.describe())
            self.assertEqual(run.stderr, "tavrin: token cache not used: "
                             "/tmp does not exist\n")
            self.assertEqual(len(self.service.requests()), requests)
        self.assertFalse(os.path.lexists(os.path.join(root, "tmp")))

    def test_refuses_without_a_trust_store(self):
        # Whichever exchange comes first fails, before any connection.
        cases = [
            ("token request", False,
             re.escape("发送请求错误: " + token_address()) + MASK, True),
            ("message with a cached token", True,
             re.escape("发送请求错误: " + SEND_ADDRESS) + MASK, False),
        ]
        for label, cached, first_line, token_failure in cases:
            with self.subTest(label):
                self.service.reset()
                root = self.make_root()
                agentid = self.new_agentid()
                if cached:
                    cache = os.path.join(root, "tmp", ".tavrin")
                    os.mkdir(cache, 0o700)
                    write(os.path.join(cache, "token_%s.tmp" % agentid),
                          "cached-token", 0o600)
                run = self.send_in(root, agentid)
                self.assertReported(run, first_line, token_failure)
                self.assertEqual(run.lines[1], NO_TRUST_STORE, run.describe())
                self.assertNothingReachedService(run.describe())

    def test_resolves_names_without_the_host_system(self):
        # No NSS module in the root: the proxy's name is found in the
        # root's /etc/hosts by the resolver built into the program.
        proxy = harness.start_proxy()
        self.addCleanup(proxy.stop)
        root = self.make_root("/etc/pki/tls/certs/ca-bundle.crt")
        run = self.send_in(root, self.new_agentid(), env={
            "HTTPS_PROXY": "http://%s:%d" % (PROXY_NAME, proxy.port)})
        self.assertDelivered(run)
        self.assertEqual([(e["target"], e["result"]) for e in proxy.entries()],
                         [(harness.CONNECT_TARGET, "tunnel")])

    def test_reads_no_openssl_configuration(self):
        # The configuration does break a handshake where it is read.
        work = harness.work_dir("openssl-conf")
        conf = os.path.join(work, "breaking.cnf")
        write(conf, BREAKING_OPENSSL_CONF)
        control = subprocess.run(
            ["openssl", "s_client", "-brief", "-verify_return_error",
             "-connect", harness.CONNECT_TARGET,
             "-CAfile", self.service.ca_file],
            env=dict(os.environ, OPENSSL_CONF=conf), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=30)
        self.assertNotEqual(control.returncode, 0,
                            "the configuration does not break a handshake")

        cases = [
            ("OPENSSL_CONF", "/etc/breaking.cnf",
             {"OPENSSL_CONF": "/etc/breaking.cnf"}),
            ("OpenSSL's default place", openssl_dir() + "/openssl.cnf", {}),
        ]
        for label, path, env in cases:
            with self.subTest(label):
                self.service.reset()
                root = self.make_root("/etc/ssl/cert.pem")
                write(root + path, BREAKING_OPENSSL_CONF)
                run = self.send_in(root, self.new_agentid(), env=env)
                self.assertDelivered(run)


if __name__ == "__main__":
    unittest.main()
