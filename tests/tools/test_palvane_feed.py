# SPDX-License-Identifier: GPL-3.0-or-later
"""palvane-feed from a vendor's chair: a key, a feed built from payloads,
signed and verified; what the commands must refuse; keys and signatures made
by stock OpenSSL work the same.

    PALVANE_FEED=build/tools/palvane-feed/palvane-feed python3 -m pytest test_palvane_feed.py
"""

import base64
import hashlib
import io
import json
import os
import re
import stat
import subprocess
import tarfile
import types

import pytest

CODE = "{5E1F0C2A-7B3D-4C9E-8A61-2D4F6B8E0A13}"
OTHER_CODE = "{00000000-0000-0000-0000-000000000000}"
TIMEOUT = 30


def run(*args, status=0, why=b""):
    done = subprocess.run(list(args), capture_output=True, timeout=TIMEOUT)
    assert done.returncode == status and why in done.stderr, \
        "%s: status %d, wanted %d with %r\nstdout: %s\nstderr: %s" % (
            " ".join(map(str, args)), done.returncode, status, why, done.stdout.decode(),
            done.stderr.decode())
    return done.stdout


def write(path, content):
    path.write_bytes(content)
    return path


def signature_of(feed):
    return feed.with_name(feed.name + ".sig")


def flipped(body):
    changed = bytearray(body)
    changed[len(changed) // 2] ^= 0x01
    return bytes(changed)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("PALVANE_FEED", "")
    assert os.access(path, os.X_OK), "PALVANE_FEED must name palvane-feed, not %r" % path
    return path


@pytest.fixture
def work(tmp_path):
    old = os.umask(0o022)  # the key must be 0600 whatever the umask allows
    yield tmp_path
    os.umask(old)


@pytest.fixture(scope="module")
def feed(tool, tmp_path_factory):
    """A feed of two updates built from payloads and signed twice, the second
    time against a product file, its key, a second key, and product files that
    name it: with both keys, with the first only for another code, with the
    second only, and with an install folder nobody can make."""
    work = tmp_path_factory.mktemp("vendor")
    f = types.SimpleNamespace(path=work / "updates.json", key=work / "key.pem",
                              other_key=work / "other.pem")
    f.public = run(tool, "keygen", f.key).strip()
    f.other_public = run(tool, "keygen", f.other_key).strip()
    f.payloads = {name: write(work / name, os.urandom(size))
                  for name, size in (("a.bin", 1000), ("b.bin", 300000), ("c.bin", 0))}

    def product(name, code, keys, install_dir="i", feed="updates.json"):
        return write(work / name, json.dumps(
            {"code": code, "name": "P", "installDir": install_dir, "feed": feed,
             "keys": [k.decode() for k in keys]}).encode())

    f.product = product("product.json", CODE.lower(), [f.other_public, f.public])
    f.other_product = product("other.json", OTHER_CODE, [f.public])
    f.unlisted_product = product("unlisted.json", CODE, [f.other_public])
    # Root may write anywhere; nobody can make a folder inside a file.
    write(work / "blocker", b"")
    f.blocked_product = product("blocked.json", CODE, [f.public], "blocker/sub")
    f.mirrored_product = product("mirrored.json", CODE, [f.public], feed=[
        "updates.json", "https://mirror.example.org/p/updates.json"])
    run(tool, "add", f.path, f.payloads["a.bin"], "--id", "a", "--name", "A", "--version", "1",
        "--product", CODE)
    run(tool, "add", f.path, f.payloads["a.bin"], "--id", "b", "--name", "B", "--version", "1",
        "--url", "https://example.org/b.bin", "--file", "b.bin", "--failure-text", "B: {reason}")
    # The same id again replaces the update in place.
    run(tool, "add", f.path, f.payloads["b.bin"], "--id", "b", "--name", "B", "--version", "2",
        "--url", "https://example.org/b.bin", "--file", "b.bin")
    run(tool, "sign", f.path, "--key", f.key)
    run(tool, "sign", f.path, "--key", f.key, "--valid-for", "2", "--product", f.product)
    f.body, f.signature = f.path.read_bytes(), signature_of(f.path).read_bytes()
    return f


@pytest.fixture(scope="module")
def openssl_key(tmp_path_factory):
    """An Ed25519 key made by stock OpenSSL, and its public key as product files list it."""
    path = tmp_path_factory.mktemp("openssl") / "openssl.pem"
    run("openssl", "genpkey", "-algorithm", "ed25519", "-out", path)
    der = run("openssl", "pkey", "-in", path, "-pubout", "-outform", "DER")
    return types.SimpleNamespace(path=path, public=base64.b64encode(der[-32:]))


def test_keygen(tool, work):
    key = work / "key.pem"
    public = run(tool, "keygen", key).strip()
    assert len(base64.b64decode(public, validate=True)) == 32, public
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    pem = key.read_bytes()
    assert pem.startswith(b"-----BEGIN PRIVATE KEY-----"), "not PKCS#8 PEM"
    run(tool, "keygen", key, status=3)
    assert key.read_bytes() == pem, "keygen replaced an existing key"
    assert run(tool, "pubkey", key).strip() == public


def test_feed_from_payloads(feed):
    content = json.loads(feed.body)
    assert content["serial"] == 2 and content["product"] == CODE
    assert content["expires"].endswith("Z") and len(content["expires"]) == 20, content["expires"]
    updates = [(u["id"], u["version"], u["size"], u["sha256"], u["url"], u.get("file"))
               for u in content["updates"]]
    digest = {name: hashlib.sha256(path.read_bytes()).hexdigest()
              for name, path in feed.payloads.items()}
    assert updates == [("a", "1", 1000, digest["a.bin"], "a.bin", None),
                       ("b", "2", 300000, digest["b.bin"], "https://example.org/b.bin", "b.bin")]
    assert feed.signature.endswith(b"\n")
    assert len(base64.b64decode(feed.signature[:-1], validate=True)) == 64, feed.signature


# Each: how verify is asked, what it must warn of on standard error and
# what it must find.
@pytest.mark.parametrize("how, why, found", [
    pytest.param(lambda f: ["--key", f.public], b"", b"", id="its key"),
    pytest.param(lambda f: ["--product", f.product], b"", b"", id="a product file with its key second"),
    pytest.param(lambda f: ["--product", f.blocked_product],
                 b"warning: the install folder ", b"", id="an install folder nobody can make"),
    pytest.param(lambda f: ["--product", f.mirrored_product], b"",
                 b"served from https://mirror.example.org/p/updates.json:\n"
                 b"  a from https://mirror.example.org/p/a.bin\n  b from https://example.org/b.bin",
                 id="a feed on two servers"),
])
def test_verify_accepts(tool, feed, how, why, found):
    assert found in run(tool, "verify", feed.path, *how(feed), why=why)


# Each: the command, on a copy of the signed feed at work/updates.json, and its status.
@pytest.mark.parametrize("command, status", [
    pytest.param(lambda f, w: ["add", w / "new.json", f.payloads["a.bin"], "--id", "a",
                               "--name", "A", "--version", "1"], 2,
                 id="a new feed without --product"),
    pytest.param(lambda f, w: ["add", w / "updates.json", f.payloads["c.bin"], "--id", "c",
                               "--name", "C", "--version", "1", "--product", OTHER_CODE], 3,
                 id="an update for another product"),
    pytest.param(lambda f, w: ["sign", w / "updates.json", "--key", f.key, "--valid-for", "0"], 2,
                 id="valid for no day"),
    pytest.param(lambda f, w: ["verify", w / "updates.json", "--key", f.public,
                               "--product", f.product], 2,
                 id="both --key and --product"),
    pytest.param(lambda f, w: ["sign", w / "updates.json", "--key", f.other_key,
                               "--product", f.other_product], 3,
                 id="sign with a key the product file does not list"),
    pytest.param(lambda f, w: ["new-product", "--name", "P", "--feed", "https://example.org/u.json",
                               "--key", "AAAA"], 2,
                 id="new-product with a bad key"),
])
def test_refused_commands(tool, work, feed, command, status):
    copy = write(work / "updates.json", feed.body)
    write(signature_of(copy), feed.signature)
    run(tool, *command(feed, work), status=status)
    assert copy.read_bytes() == feed.body, "a refused command changed the feed"


# Each: what verify is given instead of the signed feed (body, signature file
# or None, how it is asked); it must refuse.
@pytest.mark.parametrize("change", [
    pytest.param(lambda f: (flipped(f.body), f.signature, ["--key", f.public]), id="a changed byte"),
    pytest.param(lambda f: (f.body, f.signature, ["--key", f.other_public]), id="another key"),
    pytest.param(lambda f: (f.body, f.signature, ["--product", f.other_product]),
                 id="another product's file"),
    pytest.param(lambda f: (f.body, f.signature, ["--product", f.unlisted_product]),
                 id="a product file without its key"),
    pytest.param(lambda f: (f.body, None, ["--key", f.public]), id="no signature"),
    pytest.param(lambda f: (f.body, base64.b64encode(os.urandom(64)) + b"\n", ["--key", f.public]),
                 id="a signature of other bytes"),
    pytest.param(lambda f: (f.body + b" " * (1024 * 1024), f.signature, ["--key", f.public]),
                 id="an oversize feed"),
])
def test_verify_refuses(tool, work, feed, change):
    body, signature, how = change(feed)
    copy = write(work / "copy.json", body)
    if signature is not None:
        write(signature_of(copy), signature)
    run(tool, "verify", copy, *how, status=1)


# A fresh code each time, in the product file's form, and a per-user folder
# unless one is given.
@pytest.mark.parametrize("options, install_dir", [
    pytest.param([], "$XDG_DATA_HOME/acme-studio-2", id="default folder"),
    pytest.param(["--install-dir", "~/acme"], "~/acme", id="--install-dir"),
])
def test_new_product(tool, feed, options, install_dir):
    made = [json.loads(run(tool, "new-product", "--name", "Acme Studio 2", "--key", feed.public,
                           "--feed", "https://example.org/u.json", *options))
            for _ in range(2)]
    assert made[0]["code"] != made[1]["code"]
    assert re.fullmatch(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}", made[0]["code"]), made[0]
    assert made[0] == {"code": made[0]["code"], "name": "Acme Studio 2", "installDir": install_dir,
                       "feed": "https://example.org/u.json", "keys": [feed.public.decode()]}


def test_pubkey_of_an_openssl_key(tool, openssl_key):
    assert run(tool, "pubkey", openssl_key.path).strip() == openssl_key.public


# A signature by stock OpenSSL verifies, and an expired feed is still refused.
@pytest.mark.parametrize("expires, status", [
    pytest.param("2099-01-01T00:00:00Z", 0, id="current"),
    pytest.param("2000-01-01T00:00:00Z", 1, id="expired"),
])
def test_openssl_signature(tool, work, feed, openssl_key, expires, status):
    copy = write(work / "openssl.json", json.dumps(dict(json.loads(feed.body), expires=expires)).encode())
    raw = run("openssl", "pkeyutl", "-sign", "-rawin", "-inkey", openssl_key.path, "-in", copy)
    write(signature_of(copy), base64.b64encode(raw))
    run(tool, "verify", copy, "--key", openssl_key.public, status=status)


def test_small_order_key(tool, work, feed):
    # With such a key, R = identity and S = 0 verify any feed.
    forged = write(work / "forged.json", feed.body)
    write(signature_of(forged), base64.b64encode(b"\x01" + bytes(63)) + b"\n")
    run(tool, "verify", forged, "--key", base64.b64encode(b"\x01" + bytes(31)), status=2,
        why=b"is not a usable Ed25519 public key: a point of small order")


# A link planted at an output is refused, and what it points at is left alone.
@pytest.mark.parametrize("suffix, command", [
    pytest.param(".sig", lambda f, feed: ["sign", feed, "--key", f.key], id="sign, FEED.sig a link"),
    pytest.param("", lambda f, feed: ["add", feed, f.payloads["c.bin"], "--id", "c", "--name", "C",
                                      "--version", "1"], id="add, FEED a link"),
])
def test_outputs_behind_links(tool, work, feed, suffix, command):
    linked = write(work / "linked.json", feed.body)
    write(signature_of(linked), feed.signature)
    output = work / ("linked.json" + suffix)
    target = write(work / "target", output.read_bytes())
    output.unlink()
    output.symlink_to(target)
    before = {path: path.read_bytes() for path in (target, linked, signature_of(linked))}
    run(tool, *command(feed, linked), status=3, why=b"through a symlink")
    assert all(path.read_bytes() == content for path, content in before.items())
    assert output.is_symlink()


def tar(path, entries, mode="w"):
    """entries: (name, type, data or link target, mode)."""
    with tarfile.open(path, mode, format=tarfile.PAX_FORMAT) as t:
        for name, kind, data, perm in entries:
            info = tarfile.TarInfo(name)
            info.type, info.mode = kind, perm
            if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return path


def test_archive_update(tool, work):
    feed = work / "updates.json"
    good = tar(work / "app.tar.gz", [
        ("bin/app", tarfile.REGTYPE, b"#!/bin/sh\n", 0o755),
        ("lib/l.so.1", tarfile.REGTYPE, b"x" * 300, 0o644),
        ("lib/l.so", tarfile.SYMTYPE, "l.so.1", 0o777)], "w:gz")
    run(tool, "add", feed, good, "--id", "app", "--name", "App", "--version", "2.1",
        "--install", "archive", "--product", CODE)
    update = json.loads(feed.read_bytes())["updates"][0]
    assert (update["install"], update["unpackedSize"]) == ("archive", 310), update


# What the agent would refuse, refused in the agent's words, and not added.
@pytest.mark.parametrize("entries, version, why", [
    ([("a", tarfile.REGTYPE, b"", 0o644), ("b", tarfile.LNKTYPE, "a", 0o644)], "1",
     b'entry "b" is a hard link'),
    ([("x/../../y", tarfile.REGTYPE, b"", 0o644)], "1", b'entry "x/../../y" has a ".." component'),
    ([("up", tarfile.SYMTYPE, "..", 0o777)], "1",
     b'entry "up" is a symbolic link that leads outside the tree'),
    ([("a", tarfile.REGTYPE, b"", 0o644)], "2/1", b'field "version" of an archive must be'),
])
def test_archive_refused(tool, work, entries, version, why):
    feed = work / "updates.json"
    bad = tar(work / "bad.tar", entries)
    run(tool, "add", feed, bad, "--id", "bad", "--name", "Bad", "--version", version,
        "--install", "archive", "--product", CODE, status=3, why=why)
    assert not feed.exists()
