"""SFTPClient: one connection through one component of libvelunor_sftp."""

import ctypes
import errno
import os
import stat as stat_module
import threading
import time

from . import _known_hosts
from . import _native
from ._known_hosts import HostKey, HostKeyStatus

# Codes of the component that the package tells apart (the C header names them all).
ERROR_INVALID_RESPONSE = 30017
ERROR_SERVER = 30018
ERROR_ABORTED_BY_USER = 30033
ERROR_METHOD_ABORTED = 30037
LOGIN_ERRORS = (30002, 30015, 30030)
STATUS_NO_SUCH_FILE = 2
STATUS_PERMISSION_DENIED = 3
AUTH_PASSWORD = 1
AUTH_PUBLIC_KEY = 2
AUTH_ANY = 0
STATE_IDLE = 3
FILE_ATTRIBUTE_DIRECTORY = 0x10
FILETIME_1970 = 116444736000000000
OLE_DATE_1970 = 25569.0

DEFAULT_KNOWN_HOSTS = ("~/.ssh/known_hosts", "/etc/ssh/ssh_known_hosts")


class SFTPError(Exception):
    """A failed call. Attributes: code (the component's error code), text (its table text),
    detail (the operation's own text, may be empty), server_status and server_text (the server's
    status when it refused the request, else 0 and "")."""

    code = 0
    text = ""
    detail = ""
    server_status = 0
    server_text = ""


class AuthenticationError(SFTPError):
    """The server refused the login."""


class HostKeyError(SFTPError):
    """The server's host key was not accepted. Attributes: key (a HostKey) and status (a
    HostKeyStatus)."""

    key = None
    status = None


class SFTPFileNotFoundError(SFTPError, FileNotFoundError):
    """The server says the path does not exist."""


class SFTPPermissionError(SFTPError, PermissionError):
    """The server refused for want of permission."""


def _fill(error, code, text, detail, server_status=0, server_text=""):
    error.code = code
    error.text = text
    error.detail = detail
    error.server_status = server_status
    error.server_text = server_text
    return error


class SFTPAttributes:
    """Attributes of a remote file, named as os.stat_result names them. st_uid and st_gid are
    None in listings (the listing does not carry them); st_mode is None where the server's long
    name shows no mode."""

    def __init__(self):
        self.filename = None
        self.longname = None
        self.st_size = None
        self.st_uid = None
        self.st_gid = None
        self.st_mode = None
        self.st_atime = None
        self.st_mtime = None
        self._is_directory = None

    def __repr__(self):
        mode = "?" if self.st_mode is None else stat_module.filemode(self.st_mode)
        return "<SFTPAttributes %s %s size=%s mtime=%s>" % (self.filename or "", mode, self.st_size, self.st_mtime)


def _mode_of(longname):
    """Type and permission bits from an "ls -l" line's first field, or None."""
    kinds = {"-": 0o100000, "d": 0o040000, "l": 0o120000, "c": 0o020000, "b": 0o060000, "p": 0o010000,
             "s": 0o140000}
    if len(longname) < 10 or longname[0] not in kinds:
        return None
    mode = kinds[longname[0]]
    letters = "rwxrwxrwx"
    special = {2: 0o4000, 5: 0o2000, 8: 0o1000}
    for i, c in enumerate(longname[1:10]):
        bit = 1 << (8 - i)
        if c == letters[i]:
            mode |= bit
        elif i in special and c in "st":
            mode |= bit | special[i]
        elif i in special and c in "ST":
            mode |= special[i]
        elif c != "-":
            return None
    return mode


def _filetime_seconds(halves):
    ticks = (halves[1] << 32) | halves[0]
    return 0 if ticks == 0 else (ticks - FILETIME_1970) // 10000000


def _ole_seconds(date):
    return 0 if date == 0 else int(round((date - OLE_DATE_1970) * 86400))


class SFTPClient:
    """One SFTP connection. Made by connect(); usable as a context manager, which closes it.

    A client belongs to the thread that made it: every call must come from that thread (others
    raise RuntimeError), and callbacks run on it, inside the call that caused them."""

    def __init__(self):
        self._lib = _native.library()
        self._thread = threading.get_ident()
        self._failure = None
        self._result_text = ""
        self._connect_text = ""
        self._records = []
        self._file_info = None
        self._progress = None
        self._prompt = None
        self._answer = None
        self._host_key_decision = None
        self._session_key_sha256 = None
        self._refused = None
        # The callback objects must outlive the component, which keeps the table's pointers.
        self._events = _native.SftpEvents()
        self._callbacks = dict(
            OnConnected=_native.ON_CONNECTED(self._on_connected),
            OnHostKey=_native.ON_HOST_KEY(self._on_host_key),
            OnProgress=_native.ON_PROGRESS(self._on_progress),
            OnResult=_native.ON_RESULT(self._on_result),
            OnFileInfo=_native.ON_FILE_INFO(self._on_file_info),
            OnListData=_native.ON_LIST_DATA(self._on_list_data),
            OnPrompt=_native.ON_PROMPT(self._on_prompt),
        )
        for name, callback in self._callbacks.items():
            setattr(self._events, name, callback)
        self._component = self._lib.lib.SFTP_Create(ctypes.byref(self._events))
        if not self._component:
            raise MemoryError()
        self._t = _native.Table(self._lib, self._component)
        self._t.put_Blocking(_native.VARIANT_TRUE)
        self._t.put_UtcTimes(1)

    # ---- life ----

    def close(self):
        """Disconnects and releases the component; later calls raise SFTPError."""
        if self._component:
            self._check_thread()
            component, self._component = self._component, None
            self._lib.lib.SFTP_Delete(component)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        # Only the owning thread may touch the component; elsewhere it is left to the process.
        if getattr(self, "_component", None) and threading.get_ident() == self._thread:
            self.close()

    # ---- callbacks (run inside the component's calls) ----

    def _guard(self, function, *args):
        try:
            function(*args)
        except BaseException as e:  # nothing may unwind through the component
            if self._failure is None:
                self._failure = e
            if self._component:
                self._t.Abort()

    def _on_connected(self, _c, _code, text):
        self._connect_text = (text or b"").decode("utf-8", "replace")

    def _on_result(self, _c, code, text):
        if code != 0:
            self._result_text = (text or b"").decode("utf-8", "replace")

    def _on_progress(self, _c, done_low, done_high, total_low, total_high):
        if self._progress is not None:
            self._guard(self._progress, (done_high << 32) | done_low, (total_high << 32) | total_low)

    def _on_list_data(self, _c, count, records):
        array = ctypes.cast(records, ctypes.POINTER(_native.SftpFindData * count))[0]
        for r in array:
            a = SFTPAttributes()
            a.filename = r.fileName.decode("utf-8", "surrogateescape")
            a.st_size = (r.fileSizeHigh << 32) | r.fileSizeLow
            a.st_mtime = _filetime_seconds(r.lastWriteTime)
            a.st_atime = _filetime_seconds(r.lastAccessTime)
            a._is_directory = bool(r.fileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            self._records.append(a)

    def _on_file_info(self, _c, size_low, size_high, uid, gid, permissions, atime, mtime):
        a = SFTPAttributes()
        a.st_size = (size_high << 32) | size_low
        a.st_uid = uid
        a.st_gid = gid
        a.st_mode = permissions
        a.st_atime = _ole_seconds(atime)
        a.st_mtime = _ole_seconds(mtime)
        self._file_info = a

    def _on_prompt(self, _c, prompt, answer):
        def ask():
            if self._prompt is None:
                return
            text = self._prompt((prompt or b"").decode("utf-8", "replace"))
            if text is not None:
                # Kept until the next prompt: the component copies it when the callback returns.
                self._answer = ctypes.create_string_buffer(text.encode("utf-8"))
                answer[0] = ctypes.cast(self._answer, ctypes.c_void_p).value
        self._guard(ask)

    def _on_host_key(self, _c, fingerprint, accept):
        accept[0] = 0  # refused unless decided otherwise, also when the decision raises
        decide = self._host_key_decision
        if decide is None:
            # A later key exchange on the same connection: only the key accepted at login may sign it.
            def same_key():
                accept[0] = int(self._text_slot("get_HostKeySha256") == self._session_key_sha256)
            if self._session_key_sha256 is not None:
                self._guard(same_key)
            return

        def run():
            host, port, files, pinned, missing = decide
            line = self._text_slot("get_HostKey")
            algorithm, _, blob = line.partition(" ")
            key = HostKey(host, port, algorithm, blob, self._text_slot("get_HostKeySha256"),
                          (fingerprint or b"").decode("ascii", "replace"))
            status = _known_hosts.check(files, key)
            if status is HostKeyStatus.UNKNOWN and pinned and pinned == key.sha256:
                status = HostKeyStatus.KNOWN
            if callable(missing):
                ok = bool(missing(key, status))
            elif status is HostKeyStatus.KNOWN:
                ok = True
            elif status is HostKeyStatus.UNKNOWN and missing in ("accept", "add"):
                ok = True
                if missing == "add":
                    if not files:
                        raise ValueError("missing_host_key='add' needs a known_hosts file to add to")
                    _known_hosts.add(files[0], key)
            else:
                ok = False
            if ok:
                accept[0] = 1
                self._session_key_sha256 = key.sha256
            else:
                self._refused = (key, status)
        self._guard(run)

    # ---- plumbing ----

    def _check_thread(self):
        if threading.get_ident() != self._thread:
            raise RuntimeError("an SFTPClient must be used on the thread that made it")

    def _live(self):
        self._check_thread()
        if not self._component:
            raise _fill(SFTPError("the client is closed"), 30006, "", "")
        return self._t

    def _text_slot(self, name, *args):
        out = _native.c_bstr()
        getattr(self._t, name)(*args, ctypes.byref(out))
        return self._lib.take_bstr(out.value)

    def _table_text(self, code):
        return self._text_slot("GetErrorText", ((code + 0x8000) & 0xFFFF) - 0x8000)

    def _run(self, name, *args):
        """Calls a slot with the call's records cleared; re-raises what a callback raised."""
        t = self._live()
        self._failure = None
        self._result_text = ""
        code = getattr(t, name)(*args)
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure
        return code

    def _raise_for(self, code, path=None):
        status = ctypes.c_int16()
        self._t.get_ServerStatusCode(ctypes.byref(status))
        server_status = status.value
        server_text = self._text_slot("get_ServerStatusText") if server_status else ""
        text = self._table_text(code)
        detail = self._result_text
        if code == ERROR_SERVER and server_status == STATUS_NO_SUCH_FILE:
            error = SFTPFileNotFoundError(errno.ENOENT, server_text, path)
        elif code == ERROR_SERVER and server_status == STATUS_PERMISSION_DENIED:
            error = SFTPPermissionError(errno.EACCES, server_text, path)
        else:
            message = detail or text or "error"
            if path is not None:
                message += ": %r" % path
            error = SFTPError("%s [%d]" % (message, code))
        raise _fill(error, code, text, detail, server_status, server_text)

    def _call(self, name, *args, path=None, variants=()):
        try:
            code = self._run(name, *args)
        finally:
            self._lib.clear(*variants)
        if code != 0:
            self._raise_for(code, path)

    def _path_call(self, name, path, *extra):
        v = self._lib.text_variant(os.fsdecode(path))
        self._call(name, v, *extra, path=path, variants=(v,))

    # ---- connecting ----

    def _connect(self, host, port, username, password, key_filename, passphrase, known_hosts, missing_host_key,
                 host_key_sha256, timeout, prompt, max_requests, modern_algorithms, proxy):
        t = self._live()
        auth = AUTH_PASSWORD
        if key_filename is not None:
            code = t.ImportPrivateKey(os.fsencode(key_filename), (passphrase or "").encode("utf-8"))
            if code != 0:
                raise _fill(SFTPError("%s: %r [%d]" % (self._table_text(code), key_filename, code)), code,
                            self._table_text(code), "")
            auth = AUTH_ANY if password else AUTH_PUBLIC_KEY
        t.put_AuthenticationType(auth)
        for slot, text in (("put_Username", username or ""), ("put_Password", password or "")):
            b = self._lib.bstr(text)
            try:
                getattr(t, slot)(b)
            finally:
                self._lib.free_bstr(b)
        t.put_Timeout(int(timeout))
        t.put_ModernAlgorithms(_native.VARIANT_TRUE if modern_algorithms else _native.VARIANT_FALSE)
        if max_requests is not None:
            code = t.put_MaxRequests(int(max_requests))
            if code != 0:
                raise _fill(SFTPError("max_requests: %s [%d]" % (self._table_text(code), code)), code,
                            self._table_text(code), "")
        if proxy is not None:
            kind, proxy_host, proxy_port = proxy[:3]
            proxy_user = proxy[3] if len(proxy) > 3 else ""
            proxy_password = proxy[4] if len(proxy) > 4 else ""
            t.put_ProxyType(int(kind))
            t.put_ProxyPort(int(proxy_port))
            for slot, text in (("put_ProxyHost", proxy_host), ("put_ProxyUsername", proxy_user),
                               ("put_ProxyPassword", proxy_password)):
                b = self._lib.bstr(text)
                try:
                    getattr(t, slot)(b)
                finally:
                    self._lib.free_bstr(b)
        if known_hosts is None:
            files = [f for f in DEFAULT_KNOWN_HOSTS]
        elif isinstance(known_hosts, (str, bytes, os.PathLike)):
            files = [os.fspath(known_hosts)]
        else:
            files = [os.fspath(f) for f in known_hosts]
        key_host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
        self._prompt = prompt
        self._host_key_decision = (key_host, int(port), files, host_key_sha256, missing_host_key)
        self._refused = None
        self._session_key_sha256 = None
        self._connect_text = ""
        host_v = self._lib.text_variant(host)
        port_v = self._lib.int_variant(int(port))
        try:
            code = self._run("Connect", host_v, port_v)
        finally:
            self._host_key_decision = None
            self._lib.clear(host_v, port_v)
        if code == 0:
            return
        text = self._table_text(code)
        if self._refused is not None:
            key, status = self._refused
            why = {HostKeyStatus.CHANGED: "has CHANGED from the one known", HostKeyStatus.REVOKED: "is revoked",
                   HostKeyStatus.KNOWN: "was refused"}.get(status, "is not known")
            error = HostKeyError("the %s host key %s of %s %s" % (key.algorithm, key.sha256, key.pattern, why))
            error.key = key
            error.status = status
            raise _fill(error, code, text, self._connect_text)
        detail = self._connect_text
        kind = AuthenticationError if code in LOGIN_ERRORS else SFTPError
        raise _fill(kind("%s [%d]" % (detail or text or "connection failed", code)), code, text, detail)

    # ---- paramiko-style operations ----

    def listdir_attr(self, path="."):
        """The entries of a remote directory as SFTPAttributes (with filename and longname),
        without "." and ".."."""
        self._records = []
        self._path_call("ListFindData", path)
        lines = self._text_slot("get_ResultText").split("\r\n")
        if lines and lines[-1] == "":
            lines.pop()
        # The long names come in the records' order; a name holding a line break would shift
        # them, so they are used only when the counts agree.
        use_lines = len(lines) == len(self._records)
        entries = []
        for i, a in enumerate(self._records):
            if a.filename in (".", ".."):
                continue
            if use_lines:
                a.longname = lines[i]
                a.st_mode = _mode_of(a.longname)
            if a.st_mode is None:
                a.st_mode = stat_module.S_IFDIR if a._is_directory else None
            entries.append(a)
        self._records = []
        return entries

    def listdir(self, path="."):
        """The names in a remote directory, without "." and ".."."""
        return [a.filename for a in self.listdir_attr(path)]

    def _attributes(self, path, follow):
        self._file_info = None
        self._path_call("GetAttributes", path, _native.VARIANT_TRUE if follow else _native.VARIANT_FALSE)
        if self._file_info is None:
            raise _fill(SFTPError("no attributes came back for %r" % (path,)), ERROR_INVALID_RESPONSE,
                        self._table_text(ERROR_INVALID_RESPONSE), "")
        return self._file_info

    def stat(self, path):
        """The attributes of a remote path, following symbolic links."""
        return self._attributes(path, True)

    def lstat(self, path):
        """The attributes of a remote path itself, also when it is a symbolic link."""
        return self._attributes(path, False)

    def _transfer(self, slot, local, remote, callback, resume, path):
        t = self._live()
        t.put_Resume(_native.VARIANT_TRUE if resume else _native.VARIANT_FALSE)
        t.put_TransferMode(0)
        local_v = self._lib.text_variant(os.fsdecode(local))
        remote_v = self._lib.text_variant(remote)
        self._progress = callback
        try:
            self._call(slot, local_v, remote_v, path=path, variants=(local_v, remote_v))
        finally:
            self._progress = None

    def get(self, remotepath, localpath, callback=None, resume=False):
        """Downloads remotepath into the local file localpath (an existing local directory gets
        the file under its remote name; a bare name is a file in the current directory).
        callback(done, total) is called as bytes arrive; resume continues a partial local file."""
        self._transfer("DownloadFresh", localpath, remotepath, callback, resume, remotepath)

    def put(self, localpath, remotepath, callback=None, confirm=True, resume=False):
        """Uploads the local file localpath to remotepath; callback(done, total) as bytes go out;
        resume continues a partial remote file. With confirm, returns the remote file's
        SFTPAttributes after checking its size."""
        if not os.path.isfile(localpath):
            raise FileNotFoundError(errno.ENOENT, "No such local file", localpath)
        self._transfer("UploadFresh", localpath, remotepath, callback, resume, remotepath)
        if not confirm:
            return None
        attributes = self.stat(remotepath)
        size = os.stat(localpath).st_size
        if attributes.st_size != size:
            raise IOError("size mismatch in put!  %d != %d" % (attributes.st_size, size))
        return attributes

    def mkdir(self, path, mode=0o777):
        """Creates a remote directory; a mode other than 0o777 is set after creating it."""
        self._path_call("MakeDirectory", path)
        if mode != 0o777:
            self.chmod(path, mode)

    def rmdir(self, path):
        """Removes an empty remote directory."""
        self._path_call("RemoveDirectory", path)

    def remove(self, path):
        """Removes a remote file."""
        self._path_call("DeleteFile", path)

    unlink = remove

    def rename(self, oldpath, newpath):
        """Renames oldpath to newpath."""
        old_v = self._lib.text_variant(oldpath)
        new_b = self._lib.bstr(newpath)
        try:
            self._call("Rename", new_b, old_v, path=oldpath, variants=(old_v,))
        finally:
            self._lib.free_bstr(new_b)

    def _set_attributes(self, path, permissions, atime, mtime):
        lib = self._lib
        path_v = lib.text_variant(path)
        none = lib.omitted()
        perm_v = lib.int_variant(permissions) if permissions is not None else lib.omitted()
        a_v = lib.date_variant(atime / 86400.0 + OLE_DATE_1970) if atime is not None else lib.omitted()
        m_v = lib.date_variant(mtime / 86400.0 + OLE_DATE_1970) if mtime is not None else lib.omitted()
        self._call("SetAttributes", path_v, none, none, none, none, perm_v, a_v, m_v, path=path,
                   variants=(path_v,))

    def chmod(self, path, mode):
        """Sets the permission bits of a remote path."""
        self._set_attributes(path, mode & 0o7777, None, None)

    def utime(self, path, times):
        """Sets the access and modification times of a remote path: times is (atime, mtime) in
        seconds since 1970 (whole seconds are kept), or None for now."""
        if times is None:
            now = time.time()
            times = (now, now)
        atime, mtime = times
        self._set_attributes(path, None, int(atime), int(mtime))

    def normalize(self, path):
        """The server's canonical absolute form of path."""
        self._path_call("ResolvePath", path)
        return self._text_slot("get_ResultText")

    @property
    def host_key_sha256(self):
        """The server's host key as "SHA256:..."."""
        self._live()
        return self._text_slot("get_HostKeySha256")

    @property
    def server_identification(self):
        """The server's identification line."""
        self._live()
        return self._text_slot("get_ServerIdentification")


def connect(host, port=22, username=None, password=None, key_filename=None, passphrase=None, known_hosts=None,
            missing_host_key="reject", host_key_sha256=None, timeout=60, prompt=None, max_requests=None,
            modern_algorithms=True, proxy=None):
    """Connects, logs in, and returns an SFTPClient.

    password and/or key_filename (a private key file; passphrase if it is encrypted) log in.
    The host key is checked against known_hosts (a path or a list of paths; default
    ~/.ssh/known_hosts and /etc/ssh/ssh_known_hosts); host_key_sha256 ("SHA256:...") names a key
    to accept as well. A key no file knows is refused unless missing_host_key is "accept", or
    "add" (accept and append it to the first known_hosts file); a callable(key, status) decides
    on every key instead. A changed key is always refused otherwise.

    timeout: seconds without traffic before the connection ends. prompt(text) answers
    keyboard-interactive prompts (None: the password). max_requests: requests kept in flight.
    proxy: (type, host, port[, username, password]) with the C header's proxy type numbers."""
    client = SFTPClient()
    try:
        client._connect(host, port, username, password, key_filename, passphrase, known_hosts, missing_host_key,
                        host_key_sha256, timeout, prompt, max_requests, modern_algorithms, proxy)
    except BaseException:
        client.close()
        raise
    return client
