"""Throw-away certificate authorities and server certificates for the https tests, made with
openssl when the tests run (never kept in the source tree).

    python3 tlskit.py authority DIR     # DIR/ca.pem and DIR/ca.key, unless both exist

    from tlskit import authority, server_certificate
    authority(folder)                                   # -> (ca.pem, ca.key) in folder
    server_certificate(folder, "a", (ca_pem, ca_key), "127.0.0.1")  # -> (a.pem, a.key)

Keys are RSA 2048: Wine's certificate check rejects a valid P-256 signature whose r or s is
shorter than 32 bytes (about one in 64 certificates), which made the Windows tests fail at
random. The server certificate names its host in subjectAltName.
"""
import ipaddress
import os
import secrets
import subprocess
import sys

_KEY = ["-newkey", "rsa:2048", "-nodes"]


def _openssl(*arguments):
    result = subprocess.run(["openssl", *arguments], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (arguments[0], result.stderr.strip()))


def authority(folder, name="qv test authority"):
    """A self-signed authority in folder (ca.pem, ca.key), made unless it exists already."""
    os.makedirs(folder, exist_ok=True)
    pem, key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    if not (os.path.isfile(pem) and os.path.isfile(key)):
        _openssl("req", "-x509", *_KEY, "-keyout", key, "-out", pem, "-days", "3650",
                 "-subj", "/CN=%s" % name, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return pem, key


def server_certificate(folder, name, issuer, host):
    """A server certificate NAME.pem/NAME.key in folder for host (a name or an IP address),
    signed by issuer (its ca.pem and ca.key)."""
    try:
        ipaddress.ip_address(host)
        # An address is named twice: as an address, where OpenSSL looks, and as a DNS name,
        # the only kind that libcurl 7.88's Schannel compares with built-in authorities.
        alt_name = "IP:%s,DNS:%s" % (host, host)
    except ValueError:
        alt_name = "DNS:" + host
    pem, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    request, extensions = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".ext")
    with open(extensions, "w") as handle:
        handle.write("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=%s\n" % alt_name)
    _openssl("req", "-new", *_KEY, "-keyout", key, "-out", request,
             "-subj", "/CN=%s" % host)
    _openssl("x509", "-req", "-in", request, "-CA", issuer[0], "-CAkey", issuer[1],
             "-set_serial", "0x" + secrets.token_hex(8), "-days", "30",
             "-extfile", extensions, "-out", pem)
    return pem, key


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "authority":
        sys.exit("usage: tlskit.py authority DIR")
    authority(sys.argv[2])
