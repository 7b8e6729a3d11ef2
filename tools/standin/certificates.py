"""The stand-in's certificates, made with the openssl command-line tool: a
throwaway CA, a server certificate signed by it, Diffie-Hellman
parameters."""

import ipaddress
import os
import secrets
import subprocess


def _openssl(*args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True,
                          text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0],
                                                      proc.stderr.strip()))


def _san_entry(name):
    try:
        ipaddress.ip_address(name)
        return "IP:" + name
    except ValueError:
        return "DNS:" + name


# The kinds of certificate chain the stand-in can present: the openssl req
# options that make the CA's key and the server's.
KEY_TYPES = {
    "ec": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
           ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]),
    # A P-384 CA over a P-256 server key, as public CAs issue them.
    "ecdsa-p384": (["-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:secp384r1"],
                   ["-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1"]),
    "rsa": (["-newkey", "rsa:2048"], ["-newkey", "rsa:2048"]),
    # RSA keys restricted to RSA-PSS signatures, the certificates signed so.
    "rsa-pss": (["-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048"],
                ["-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048"]),
}


def make_ca(directory, common_name="tavrin stand-in CA", key_type="ec"):
    """Makes a self-signed CA in DIRECTORY; returns (cert_path, key_path)."""
    directory = os.path.abspath(directory)
    cert = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "ca.key")
    _openssl("req", "-x509", *KEY_TYPES[key_type][0], "-nodes", "-keyout", key,
             "-out", cert, "-days", "3", "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=directory)
    return cert, key


def make_certificates(directory, names=(), key_type="ec"):
    """Makes a throwaway CA and a server certificate signed by it.

    The server certificate names localhost, 127.0.0.1 and every extra NAME;
    KEY_TYPE (see KEY_TYPES) says what keys both have. Returns (ca_pem,
    server_pem, server_key). The CA's key is deleted once it has signed, so
    nothing else can be issued under this CA.
    """
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    ca_pem, ca_key = make_ca(directory, key_type=key_type)
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    sans = []
    for name in ["localhost", "127.0.0.1", *names]:
        entry = _san_entry(name)
        if entry not in sans:
            sans.append(entry)
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\n" % ",".join(sans))
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
    _openssl("req", *KEY_TYPES[key_type][1], "-nodes", "-keyout", key,
             "-out", csr, "-subj", "/CN=localhost", cwd=directory)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
             "-set_serial", str(secrets.randbits(63)), "-days", "3",
             "-extfile", ext, "-out", pem, cwd=directory)
    for path in (ca_key, csr, ext):
        os.unlink(path)
    return ca_pem, pem, key



def make_dh_params(directory):
    """Writes Diffie-Hellman parameters (ffdhe2048) for the DHE cipher
    suites to DIRECTORY; returns their path."""
    params = os.path.join(directory, "dh.pem")
    _openssl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
             "group:ffdhe2048", "-out", params, cwd=directory)
    return params
