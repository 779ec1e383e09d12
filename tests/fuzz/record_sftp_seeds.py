#!/usr/bin/python3
"""Records the seeds of the sftp_replies fuzz target from real traffic.

Runs OpenSSH's sftp-server over pipes in a scratch directory, sends it the requests each
operation of the component makes, and writes what it answers as fuzz inputs (the operation byte,
the settings byte, then one reply step per answer; see SftpReplyFuzzTarget.h). Run again to
refresh tests/fuzz/corpus/sftp_replies:
    /usr/bin/python3 tests/fuzz/record_sftp_seeds.py tests/fuzz/corpus/sftp_replies
"""

import os
import struct
import subprocess
import sys
import tempfile

SERVER = "/usr/lib/openssh/sftp-server"
REPLY_TYPES = [101, 102, 103, 104, 105]


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def sstr(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


class Server:
    def __init__(self):
        self.p = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.id = 0
        self.p.stdin.write(u32(5) + bytes([1]) + u32(3))
        self.p.stdin.flush()
        self.read()

    def read(self):
        n = struct.unpack(">I", self.p.stdout.read(4))[0]
        body = self.p.stdout.read(n)
        return body[0], body[1:]

    def ask(self, ptype, body):
        """One request; the reply's type and its body after the id."""
        self.id += 1
        msg = bytes([ptype]) + u32(self.id) + body
        self.p.stdin.write(u32(len(msg)) + msg)
        self.p.stdin.flush()
        rtype, rest = self.read()
        return rtype, rest[4:]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def step(reply):
    """A reply step answering the oldest request outstanding."""
    rtype, body = reply
    return bytes([1, REPLY_TYPES.index(rtype), 0]) + struct.pack(">H", len(body)) + body


def seed(op, settings, replies):
    return bytes([op, settings]) + b"".join(step(r) for r in replies)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        f = os.path.join(scratch, "f")
        with open(f, "wb") as w:
            w.write(b"line of text\n" * 230)
        sub = os.path.join(scratch, "sub")
        os.mkdir(sub)
        for i in range(3):
            open(os.path.join(sub, "entry%d" % i), "w").close()
        s = Server()
        stat_file = s.ask(17, sstr(f))
        stat_dir = s.ask(17, sstr(sub))
        missing = s.ask(17, sstr(os.path.join(scratch, "missing")))
        ok = s.ask(14, sstr(os.path.join(scratch, "made")) + u32(0))
        realpath = s.ask(16, sstr(sub + "/.."))
        handle = s.ask(3, sstr(f) + u32(1) + u32(0))
        h = handle[1][4:]
        data = s.ask(5, sstr(h) + u64(0) + u32(32768))
        closed = s.ask(4, sstr(h))
        dir_handle = s.ask(11, sstr(sub))
        names = s.ask(12, sstr(dir_handle[1][4:]))
        dir_end = s.ask(12, sstr(dir_handle[1][4:]))
        s.ask(4, sstr(dir_handle[1][4:]))
        s.close()

    seeds = {
        "mkdir_ok": seed(0, 0, [ok]),
        "rmdir_missing": seed(1, 0, [missing]),
        "realpath": seed(3, 0, [realpath]),
        "list_long": seed(4, 0, [dir_handle, names, dir_end, closed]),
        "list_records": seed(5, 1, [dir_handle, names, dir_end, closed]),
        "stat_file": seed(7, 0, [stat_file]),
        "download": seed(8, 0, [stat_file, handle, data, closed]),
        "download_data_text": seed(9, 4, [stat_file, handle, data, closed]),
        "upload": seed(11, 0, [missing, stat_dir, handle] + [ok] * 4 + [closed]),
        "upload_data": seed(12, 1, [missing, stat_dir, handle, ok, closed]),
        "rename": seed(14, 0, [ok]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as w:
            w.write(data)


if __name__ == "__main__":
    main()
