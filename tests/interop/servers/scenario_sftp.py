"""A small SFTP version 3 server written by hand, for the tests that need a server answering badly.

It serves a directory as / and speaks correct SSH (asyncssh carries it); the SFTP replies are
built here so that one scenario, read from a file at the start of each session, can bend them:

  plain                correct answers
  dup-status           every MKDIR's OK is sent once more, just before the next reply
  wrong-type           MKDIR, RMDIR, REMOVE, RENAME and WRITE answered with a HANDLE
  empty-data           every READ answered with DATA of 0 bytes
  endless-names        READDIR never ends: every call returns a full NAME
  always-dir           STAT and LSTAT describe a directory, whatever the path
  stderr               4.8 MB of error output before VERSION and 1 KiB before every reply
  split-version        a long VERSION (100 KiB of extension data) in three writes, 50 ms apart
  extra-after-version  VERSION and two stray STATUS replies in one write
  no-size              attributes never carry a size
  silent               VERSION, then no answer to anything
  deaf                 VERSION, then the channel is no longer read
"""

import asyncio
import os
import stat
import struct

import asyncssh

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 1, 2, 3, 4, 5, 6
FXP_LSTAT, FXP_FSTAT, FXP_SETSTAT, FXP_FSETSTAT, FXP_OPENDIR, FXP_READDIR = 7, 8, 9, 10, 11, 12
FXP_REMOVE, FXP_MKDIR, FXP_RMDIR, FXP_REALPATH, FXP_STAT, FXP_RENAME = 13, 14, 15, 16, 17, 18
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105

FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_PERMISSION_DENIED, FX_FAILURE, FX_OP_UNSUPPORTED = 0, 1, 2, 3, 4, 8

ATTR_SIZE, ATTR_UIDGID, ATTR_PERMISSIONS, ATTR_ACMODTIME = 1, 2, 4, 8
OPEN_READ, OPEN_WRITE, OPEN_APPEND, OPEN_CREAT, OPEN_TRUNC, OPEN_EXCL = 1, 2, 4, 8, 16, 32

SCENARIOS = ("plain", "dup-status", "wrong-type", "empty-data", "endless-names", "always-dir",
             "stderr", "split-version", "extra-after-version", "no-size", "silent", "deaf")


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def sstr(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def packet(ptype, body):
    return u32(len(body) + 1) + bytes([ptype]) + body


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u32(self):
        v = struct.unpack_from(">I", self.data, self.at)[0]
        self.at += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.data, self.at)[0]
        self.at += 8
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.at:self.at + n]
        if len(v) != n:
            raise ValueError("short string")
        self.at += n
        return v


def os_status(e):
    if isinstance(e, FileNotFoundError):
        return FX_NO_SUCH_FILE
    if isinstance(e, PermissionError):
        return FX_PERMISSION_DENIED
    return FX_FAILURE


class ScenarioSession(asyncssh.SSHServerSession):
    def __init__(self, root, scenario_file):
        self.root = os.path.realpath(root)
        try:
            with open(scenario_file, encoding="ascii") as f:
                self.scenario = f.read().strip() or "plain"
        except OSError:
            self.scenario = "plain"
        if self.scenario not in SCENARIOS:
            self.scenario = "plain"
        self.chan = None
        self.inbuf = b""
        self.handles = {}
        self.next_handle = 0
        self.pending_dup = None
        self.answering = True

    # asyncssh side

    def connection_made(self, chan):
        self.chan = chan

    def subsystem_requested(self, subsystem):
        return subsystem == "sftp"

    def data_received(self, data, datatype):
        self.inbuf += data
        while len(self.inbuf) >= 4:
            n = struct.unpack_from(">I", self.inbuf)[0]
            if len(self.inbuf) < 4 + n:
                break
            body, self.inbuf = self.inbuf[4:4 + n], self.inbuf[4 + n:]
            if n == 0:
                continue
            self.handle(body[0], Reader(body[1:]))

    def eof_received(self):
        return False

    # replies

    def send(self, data):
        if self.scenario == "stderr":
            self.chan.write_stderr(b"warning: " + b"x" * 1014 + b"\n")
        if self.pending_dup is not None:
            dup, self.pending_dup = self.pending_dup, None
            self.chan.write(dup)
        self.chan.write(data)

    def status(self, rid, code, text=""):
        self.send(packet(FXP_STATUS, u32(rid) + u32(code) + sstr(text) + sstr("en")))

    def attrs(self, st):
        if self.scenario == "always-dir":
            return u32(ATTR_SIZE | ATTR_PERMISSIONS) + u64(4096) + u32(stat.S_IFDIR | 0o755)
        flags = ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME
        body = b""
        if self.scenario != "no-size":
            flags |= ATTR_SIZE
            body += u64(st.st_size)
        body += u32(st.st_uid) + u32(st.st_gid) + u32(st.st_mode) + u32(int(st.st_atime)) + u32(int(st.st_mtime))
        return u32(flags) + body

    def local(self, path):
        p = os.path.normpath("/" + path.decode("utf-8", "replace"))
        return self.root + p if p != "/" else self.root

    def new_handle(self, obj):
        self.next_handle += 1
        h = b"h%d" % self.next_handle
        self.handles[h] = obj
        return h

    # requests

    def handle(self, ptype, r):
        if ptype == FXP_INIT:
            self.version()
            return
        if not self.answering:
            return
        rid = r.u32()
        try:
            self.request(ptype, rid, r)
        except (ValueError, struct.error):
            self.status(rid, FX_FAILURE, "bad request")
        except OSError as e:
            self.status(rid, os_status(e), e.strerror or "failure")

    def version(self):
        if self.scenario == "stderr":
            self.chan.write_stderr(b"starting up\n" * 400000)
        if self.scenario == "split-version":
            ext = sstr("padding@example.invalid") + sstr(b"p" * 100000)
            whole = packet(FXP_VERSION, u32(3) + ext)
            third = len(whole) // 3
            loop = asyncio.get_event_loop()
            self.chan.write(whole[:third])
            loop.call_later(0.05, self.chan.write, whole[third:2 * third])
            loop.call_later(0.10, self.chan.write, whole[2 * third:])
            return
        reply = packet(FXP_VERSION, u32(3))
        if self.scenario == "extra-after-version":
            for rid in (0, 1):
                reply += packet(FXP_STATUS, u32(rid) + u32(FX_FAILURE) + sstr("stray") + sstr("en"))
        self.chan.write(reply)
        if self.scenario == "silent":
            self.answering = False
        elif self.scenario == "deaf":
            self.chan.pause_reading()

    def request(self, ptype, rid, r):
        s = self.scenario
        wrong = s == "wrong-type"
        if ptype == FXP_REALPATH:
            p = os.path.normpath("/" + r.string().decode("utf-8", "replace"))
            self.send(packet(FXP_NAME, u32(rid) + u32(1) + sstr(p) + sstr(p) + u32(0)))
        elif ptype in (FXP_STAT, FXP_LSTAT):
            path = self.local(r.string())
            if s == "always-dir":
                self.send(packet(FXP_ATTRS, u32(rid) + self.attrs(None)))
                return
            st = os.stat(path) if ptype == FXP_STAT else os.lstat(path)
            self.send(packet(FXP_ATTRS, u32(rid) + self.attrs(st)))
        elif ptype == FXP_FSTAT:
            obj = self.handles[r.string()]
            self.send(packet(FXP_ATTRS, u32(rid) + self.attrs(os.fstat(obj))))
        elif ptype in (FXP_SETSTAT, FXP_FSETSTAT):
            self.status(rid, FX_OK)
        elif ptype == FXP_OPEN:
            path = self.local(r.string())
            pflags = r.u32()
            mode = 0
            if pflags & OPEN_READ and pflags & OPEN_WRITE:
                mode = os.O_RDWR
            elif pflags & OPEN_WRITE:
                mode = os.O_WRONLY
            if pflags & OPEN_CREAT:
                mode |= os.O_CREAT
            if pflags & OPEN_TRUNC:
                mode |= os.O_TRUNC
            if pflags & OPEN_EXCL:
                mode |= os.O_EXCL
            if pflags & OPEN_APPEND:
                mode |= os.O_APPEND
            fd = os.open(path, mode, 0o644)
            self.send(packet(FXP_HANDLE, u32(rid) + sstr(self.new_handle(fd))))
        elif ptype == FXP_CLOSE:
            obj = self.handles.pop(r.string(), None)
            if isinstance(obj, int):
                os.close(obj)
            self.status(rid, FX_OK)
        elif ptype == FXP_READ:
            fd = self.handles[r.string()]
            offset, length = r.u64(), r.u32()
            if s == "empty-data":
                self.send(packet(FXP_DATA, u32(rid) + sstr(b"")))
                return
            data = os.pread(fd, min(length, 65536), offset)
            if not data:
                self.status(rid, FX_EOF)
            else:
                self.send(packet(FXP_DATA, u32(rid) + sstr(data)))
        elif ptype == FXP_WRITE:
            fd = self.handles[r.string()]
            offset, data = r.u64(), r.string()
            os.pwrite(fd, data, offset)
            if wrong:
                self.send(packet(FXP_HANDLE, u32(rid) + sstr(b"h0")))
            else:
                self.status(rid, FX_OK)
        elif ptype == FXP_OPENDIR:
            path = self.local(r.string())
            names = [".", ".."] + sorted(os.listdir(path))
            self.send(packet(FXP_HANDLE, u32(rid) + sstr(self.new_handle((path, names)))))
        elif ptype == FXP_READDIR:
            path, names = self.handles[r.string()]
            if s == "endless-names":
                self.send(packet(FXP_NAME, u32(rid) + self.endless_names()))
                return
            if not names:
                self.status(rid, FX_EOF)
                return
            batch, names[:] = names[:100], names[100:]
            body = u32(len(batch))
            for n in batch:
                st = os.lstat(os.path.join(path, n))
                body += sstr(n) + sstr("-rw-r--r--    1 0 0 %d Jan  1 00:00 %s" % (st.st_size, n)) + self.attrs(st)
            self.send(packet(FXP_NAME, u32(rid) + body))
        elif ptype in (FXP_MKDIR, FXP_RMDIR, FXP_REMOVE, FXP_RENAME):
            path = self.local(r.string())
            if ptype == FXP_MKDIR:
                os.mkdir(path)
            elif ptype == FXP_RMDIR:
                os.rmdir(path)
            elif ptype == FXP_REMOVE:
                os.remove(path)
            else:
                os.rename(path, self.local(r.string()))
            if wrong:
                self.send(packet(FXP_HANDLE, u32(rid) + sstr(b"h0")))
                return
            self.status(rid, FX_OK)
            if ptype == FXP_MKDIR and s == "dup-status":
                self.pending_dup = packet(FXP_STATUS, u32(rid) + u32(FX_OK) + sstr("") + sstr("en"))
        else:
            self.status(rid, FX_OP_UNSUPPORTED, "unsupported")

    def endless_names(self):
        if not hasattr(self, "_names"):
            body = u32(200)
            for i in range(200):
                n = "endless-%06d" % i
                body += sstr(n) + sstr("-rw-r--r--    1 0 0 0 Jan  1 00:00 " + n)
                body += u32(ATTR_SIZE | ATTR_PERMISSIONS) + u64(0) + u32(stat.S_IFREG | 0o644)
            self._names = body
        return self._names
