#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""palvane-feed from a vendor's chair: a key, a feed built from payloads,
signed and verified; what verify must refuse; keys and signatures made by
stock OpenSSL work the same.

    test_palvane_feed.py PALVANE_FEED
"""

import base64
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile

CODE = "{5E1F0C2A-7B3D-4C9E-8A61-2D4F6B8E0A13}"
OTHER_CODE = "{00000000-0000-0000-0000-000000000000}"
TIMEOUT = 30


class Failure(Exception):
    pass


def run(*args, status=0):
    done = subprocess.run(list(args), capture_output=True, timeout=TIMEOUT)
    if done.returncode != status:
        raise Failure("%s: status %d, wanted %d\nstdout: %s\nstderr: %s" % (
            " ".join(map(str, args)), done.returncode, status, done.stdout.decode(),
            done.stderr.decode()))
    return done.stdout


def check(condition, what):
    if not condition:
        raise Failure(what)


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(tool):
    os.umask(0o022)  # the key must be 0600 whatever the umask allows
    with tempfile.TemporaryDirectory(prefix="palvane-feed-") as work:
        vendor(tool, work)
    print("PASS test_palvane_feed")
    return 0


def vendor(tool, work):
    feed, key, other_key = (os.path.join(work, n) for n in ("updates.json", "key.pem", "other.pem"))

    public = run(tool, "keygen", key).strip()
    check(len(base64.b64decode(public, validate=True)) == 32, "keygen printed %r" % public)
    check(stat.S_IMODE(os.stat(key).st_mode) == 0o600, "key mode %o" % os.stat(key).st_mode)
    check(read(key).startswith(b"-----BEGIN PRIVATE KEY-----"), "key is not PKCS#8 PEM")
    pem = read(key)
    run(tool, "keygen", key, status=3)
    check(read(key) == pem, "keygen replaced an existing key")
    check(run(tool, "pubkey", key).strip() == public, "pubkey differs from keygen's output")
    other_public = run(tool, "keygen", other_key).strip()

    payloads = {name: write(os.path.join(work, name), os.urandom(size))
                for name, size in (("a.bin", 1000), ("b.bin", 300000), ("c.bin", 0))}
    run(tool, "add", feed, payloads["a.bin"], "--id", "a", "--name", "A", "--version", "1",
        status=2)  # a new feed needs --product
    run(tool, "add", feed, payloads["a.bin"], "--id", "a", "--name", "A", "--version", "1",
        "--product", CODE)
    run(tool, "add", feed, payloads["a.bin"], "--id", "b", "--name", "B", "--version", "1",
        "--url", "https://example.org/b.bin", "--file", "b.bin", "--failure-text", "B: {reason}")
    # The same id again replaces the update in place.
    run(tool, "add", feed, payloads["b.bin"], "--id", "b", "--name", "B", "--version", "2",
        "--url", "https://example.org/b.bin", "--file", "b.bin")
    run(tool, "add", feed, payloads["c.bin"], "--id", "c", "--name", "C", "--version", "1",
        "--product", OTHER_CODE, status=3)
    run(tool, "sign", feed, "--key", key, "--valid-for", "0", status=2)
    run(tool, "sign", feed, "--key", key)
    run(tool, "sign", feed, "--key", key, "--valid-for", "2")

    content = json.loads(read(feed))
    check(content["serial"] == 2 and content["product"] == CODE, "feed %r" % content)
    check(content["expires"].endswith("Z") and len(content["expires"]) == 20, content["expires"])
    updates = [(u["id"], u["version"], u["size"], u["sha256"], u["url"], u.get("file"))
               for u in content["updates"]]
    wanted = [("a", "1", 1000, hashlib.sha256(read(payloads["a.bin"])).hexdigest(), "a.bin", None),
              ("b", "2", 300000, hashlib.sha256(read(payloads["b.bin"])).hexdigest(),
               "https://example.org/b.bin", "b.bin")]
    check(updates == wanted, "updates %r" % updates)
    signature = read(feed + ".sig")
    check(signature.endswith(b"\n") and len(base64.b64decode(signature[:-1], validate=True)) == 64,
          "signature file %r" % signature)

    product = write(os.path.join(work, "product.json"), json.dumps(
        {"code": CODE.lower(), "name": "P", "installDir": "i", "feed": "updates.json",
         "keys": [other_public.decode(), public.decode()]}).encode())
    other_product = write(os.path.join(work, "other.json"), json.dumps(
        {"code": OTHER_CODE, "name": "P", "installDir": "i", "feed": "updates.json",
         "keys": [public.decode()]}).encode())
    run(tool, "verify", feed, "--key", public)
    run(tool, "verify", feed, "--product", product)
    run(tool, "verify", feed, "--key", public, "--product", product, status=2)

    # Each case: what to do to a copy of the feed, and how verify is asked.
    good, good_signature = read(feed), signature
    changed = bytearray(good)
    changed[len(changed) // 2] ^= 0x01
    refusals = [
        ("a changed byte", bytes(changed), good_signature, ["--key", public]),
        ("another key", good, good_signature, ["--key", other_public]),
        ("another product's file", good, good_signature, ["--product", other_product]),
        ("no signature", good, None, ["--key", public]),
        ("a signature of other bytes", good, base64.b64encode(os.urandom(64)) + b"\n",
         ["--key", public]),
        ("an oversize feed", good + b" " * (1024 * 1024), good_signature, ["--key", public]),
    ]
    for what, body, sig, how in refusals:
        copy = write(os.path.join(work, "copy.json"), body)
        if os.path.exists(copy + ".sig"):
            os.remove(copy + ".sig")
        if sig is not None:
            write(copy + ".sig", sig)
        try:
            run(tool, "verify", copy, *how, status=1)
        except Failure as e:
            raise Failure("%s: %s" % (what, e))

    # Stock OpenSSL: its key works with pubkey, its signature with verify,
    # also on an expired feed, which verify must refuse.
    ossl_key = os.path.join(work, "openssl.pem")
    run("openssl", "genpkey", "-algorithm", "ed25519", "-out", ossl_key)
    der = run("openssl", "pkey", "-in", ossl_key, "-pubout", "-outform", "DER")
    ossl_public = base64.b64encode(der[-32:])
    check(run(tool, "pubkey", ossl_key).strip() == ossl_public, "pubkey of an OpenSSL key")
    for expires, status in (("2099-01-01T00:00:00Z", 0), ("2000-01-01T00:00:00Z", 1)):
        body = json.dumps(dict(content, expires=expires)).encode()
        copy = write(os.path.join(work, "openssl.json"), body)
        raw = run("openssl", "pkeyutl", "-sign", "-rawin", "-inkey", ossl_key, "-in", copy)
        write(copy + ".sig", base64.b64encode(raw))
        run(tool, "verify", copy, "--key", ossl_public, status=status)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except Failure as e:
        print("FAIL test_palvane_feed: %s" % e)
        sys.exit(1)
