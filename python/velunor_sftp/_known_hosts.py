"""known_hosts files: what they say of a server's host key, and adding a line."""

import base64
import binascii
import enum
import hashlib
import hmac
import os
import re


class HostKeyStatus(enum.Enum):
    """What the known_hosts files say of a key."""

    KNOWN = "known"          # a line for this host holds this key
    UNKNOWN = "unknown"      # no line for this host holds a key of this algorithm
    CHANGED = "changed"      # lines for this host hold another key of this algorithm
    REVOKED = "revoked"      # the key is marked @revoked


class HostKey:
    """The server's host key as seen while connecting."""

    def __init__(self, host, port, algorithm, base64_blob, sha256, md5):
        self.host = host
        self.port = port
        self.algorithm = algorithm
        self.base64 = base64_blob
        self.sha256 = sha256
        self.md5 = md5

    @property
    def pattern(self):
        """The host field of a known_hosts line: the name, or "[name]:port" off port 22."""
        return self.host if self.port == 22 else "[%s]:%d" % (self.host, self.port)

    def known_hosts_line(self):
        return "%s %s %s" % (self.pattern, self.algorithm, self.base64)

    def __repr__(self):
        return "HostKey(%s %s %s)" % (self.pattern, self.algorithm, self.sha256)


def _wildcard_match(pattern, name):
    """A known_hosts pattern: * and ? are wildcards, everything else (brackets too) literal."""
    expression = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(expression, name, re.DOTALL) is not None


def _host_field_matches(field, name):
    if field.startswith("|1|"):
        try:
            _, _, salt, digest = field.split("|", 3)
            mac = hmac.new(base64.b64decode(salt), name.encode(), hashlib.sha1).digest()
            return hmac.compare_digest(mac, base64.b64decode(digest))
        except (ValueError, binascii.Error):
            return False
    matched = False
    for pattern in field.lower().split(","):
        negated = pattern.startswith("!")
        if negated:
            pattern = pattern[1:]
        if pattern and _wildcard_match(pattern, name):
            if negated:
                return False
            matched = True
    return matched


def check(files, key):
    """The HostKeyStatus of key in the files (missing files count as empty)."""
    name = key.pattern.lower()
    known = other = False
    for path in files:
        try:
            with open(os.path.expanduser(path), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            marker = ""
            if fields[0].startswith("@"):
                marker = fields.pop(0)
            if len(fields) < 3 or marker == "@cert-authority":
                continue
            same = fields[1] == key.algorithm and fields[2] == key.base64
            if marker == "@revoked":
                if same:
                    return HostKeyStatus.REVOKED
                continue
            if not _host_field_matches(fields[0], name):
                continue
            if same:
                known = True
            elif fields[1] == key.algorithm:
                other = True
    if known:
        return HostKeyStatus.KNOWN
    return HostKeyStatus.CHANGED if other else HostKeyStatus.UNKNOWN


def add(path, key):
    """Appends key's line to the file, making it (and its directory) if missing."""
    path = os.path.expanduser(path)
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, mode=0o700, exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write(key.known_hosts_line() + "\n")
