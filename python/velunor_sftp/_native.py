"""The C interface of libvelunor_sftp through ctypes: the library, its OLE helpers, the callback
table and the slots of the component's table that the package uses."""

import ctypes
import ctypes.util
import os
import struct

LIBRARY_ENV = "VELUNOR_SFTP_LIBRARY"
SONAME = "libvelunor_sftp.so.1"

VT_I4 = 3
VT_DATE = 7
VT_BSTR = 8
VT_ERROR = 10
VARIANT_TRUE = -1
VARIANT_FALSE = 0

c_bstr = ctypes.c_void_p  # OLECHAR*: UTF-16 units with a byte length just before them


class VARIANT(ctypes.Structure):
    """24 bytes: the type, three reserved words, and a 16-byte value. The value is kept as two
    64-bit words so that the structure passes by value without a union."""

    _fields_ = [
        ("vt", ctypes.c_uint16),
        ("reserved", ctypes.c_uint16 * 3),
        ("word0", ctypes.c_uint64),
        ("word1", ctypes.c_uint64),
    ]


assert ctypes.sizeof(VARIANT) == 24


class SftpFindData(ctypes.Structure):
    """One 320-byte listing record."""

    _fields_ = [
        ("fileAttributes", ctypes.c_uint32),
        ("creationTime", ctypes.c_uint32 * 2),
        ("lastAccessTime", ctypes.c_uint32 * 2),
        ("lastWriteTime", ctypes.c_uint32 * 2),
        ("fileSizeHigh", ctypes.c_uint32),
        ("fileSizeLow", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32 * 2),
        ("fileName", ctypes.c_char * 260),
        ("alternateFileName", ctypes.c_char * 14),
        ("padding", ctypes.c_uint8 * 2),
    ]


assert ctypes.sizeof(SftpFindData) == 320

_c = ctypes.c_void_p  # CSftpClient*

ON_CONNECTED = ctypes.CFUNCTYPE(None, _c, ctypes.c_int32, ctypes.c_char_p)
ON_DISCONNECT = ctypes.CFUNCTYPE(None, _c)
ON_STATE_CHANGE = ctypes.CFUNCTYPE(None, _c, ctypes.c_int32)
ON_HOST_KEY = ctypes.CFUNCTYPE(None, _c, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32))
ON_PROGRESS = ctypes.CFUNCTYPE(None, _c, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32)
ON_TEXT = ctypes.CFUNCTYPE(None, _c, ctypes.c_char_p)
ON_RESULT = ctypes.CFUNCTYPE(None, _c, ctypes.c_int32, ctypes.c_char_p)
ON_FILE_INFO = ctypes.CFUNCTYPE(None, _c, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                ctypes.c_uint32, ctypes.c_double, ctypes.c_double)
ON_SERVER_INFO = ctypes.CFUNCTYPE(None, _c, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                  ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32))
ON_LIST_DATA = ctypes.CFUNCTYPE(None, _c, ctypes.c_uint32, ctypes.c_void_p)
ON_PROMPT = ctypes.CFUNCTYPE(None, _c, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p))


class SftpEvents(ctypes.Structure):
    _fields_ = [
        ("OnConnected", ON_CONNECTED),
        ("OnDisconnect", ON_DISCONNECT),
        ("OnStateChange", ON_STATE_CHANGE),
        ("OnHostKey", ON_HOST_KEY),
        ("OnProgress", ON_PROGRESS),
        ("OnText", ON_TEXT),
        ("OnResult", ON_RESULT),
        ("OnFileInfo", ON_FILE_INFO),
        ("OnServerInfo", ON_SERVER_INFO),
        ("OnListData", ON_LIST_DATA),
        ("OnPrompt", ON_PROMPT),
    ]


_i32 = ctypes.c_int32
_p_i32 = ctypes.POINTER(ctypes.c_int32)
_p_i16 = ctypes.POINTER(ctypes.c_int16)
_p_bstr = ctypes.POINTER(c_bstr)

# The slots used here: number, name, argument types after the object.
SLOTS = {
    "MakeDirectory": (1, [VARIANT]),
    "RemoveDirectory": (2, [VARIANT]),
    "DeleteFile": (3, [VARIANT]),
    "ResolvePath": (4, [VARIANT]),
    "GetAttributes": (6, [VARIANT, ctypes.c_int16]),
    "put_UtcTimes": (22, [_i32]),
    "ListFindData": (23, [VARIANT]),
    "put_ProxyPort": (27, [_i32]),
    "put_ProxyPassword": (29, [c_bstr]),
    "put_ProxyUsername": (31, [c_bstr]),
    "put_ProxyHost": (33, [c_bstr]),
    "put_ProxyType": (35, [_i32]),
    "get_ServerStatusCode": (36, [_p_i16]),
    "get_ServerStatusText": (37, [_p_bstr]),
    "Abort": (40, []),
    "GetErrorText": (44, [ctypes.c_int16, _p_bstr]),
    "SetAttributes": (49, [VARIANT] * 8),
    "get_ServerIdentification": (52, [_p_bstr]),
    "put_AuthenticationType": (54, [_i32]),
    "get_ResultText": (55, [_p_bstr]),
    "put_TransferMode": (57, [_i32]),
    "Rename": (59, [c_bstr, VARIANT]),
    "put_Resume": (61, [ctypes.c_int16]),
    "get_State": (71, [_p_i32]),
    "put_Password": (73, [c_bstr]),
    "put_Username": (75, [c_bstr]),
    "DownloadFresh": (77, [VARIANT, VARIANT]),
    "UploadFresh": (78, [VARIANT, VARIANT]),
    "put_Blocking": (80, [ctypes.c_int16]),
    "Disconnect": (81, []),
    "Connect": (82, [VARIANT, VARIANT]),
    "put_Timeout": (84, [ctypes.c_int16]),
    "ImportPrivateKey": (97, [ctypes.c_char_p, ctypes.c_char_p]),
    "put_ModernAlgorithms": (103, [ctypes.c_int16]),
    "put_MaxRequests": (105, [_i32]),
    "get_HostKeySha256": (106, [_p_bstr]),
    "get_HostKey": (107, [_p_bstr]),
}
TABLE_SLOTS = 108


def _load():
    """The library named by VELUNOR_SFTP_LIBRARY, else the installed one."""
    named = os.environ.get(LIBRARY_ENV)
    if named:
        return ctypes.CDLL(named)
    try:
        return ctypes.CDLL(SONAME)
    except OSError:
        found = ctypes.util.find_library("velunor_sftp")
        if found:
            return ctypes.CDLL(found)
        raise OSError(
            "libvelunor_sftp is not installed where the dynamic loader looks; install it (cmake --install), "
            "add its directory to LD_LIBRARY_PATH, or name the file in %s" % LIBRARY_ENV) from None


class Library:
    """The loaded library with typed entry points."""

    def __init__(self):
        lib = _load()
        self.lib = lib
        lib.SFTP_Create.restype = ctypes.c_void_p
        lib.SFTP_Create.argtypes = [ctypes.POINTER(SftpEvents)]
        lib.SFTP_Delete.restype = None
        lib.SFTP_Delete.argtypes = [ctypes.c_void_p]
        lib.SysAllocStringLen.restype = c_bstr
        lib.SysAllocStringLen.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        lib.SysStringByteLen.restype = ctypes.c_uint32
        lib.SysStringByteLen.argtypes = [c_bstr]
        lib.SysFreeString.restype = None
        lib.SysFreeString.argtypes = [c_bstr]
        lib.VariantClear.restype = ctypes.c_int32
        lib.VariantClear.argtypes = [ctypes.POINTER(VARIANT)]
        self.prototypes = {name: ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, *args)
                           for name, (_, args) in SLOTS.items()}

    # ---- texts ----

    def bstr(self, text):
        """A new BSTR holding text; the caller frees it with free_bstr."""
        data = (text or "").encode("utf-16-le", "surrogatepass")
        units = len(data) // 2
        buf = ctypes.create_string_buffer(data, len(data) + 2)
        b = self.lib.SysAllocStringLen(buf, units)
        if not b:
            raise MemoryError()
        return b

    def free_bstr(self, b):
        if b:
            self.lib.SysFreeString(b)

    def take_bstr(self, b):
        """The text of a BSTR received from a slot, which is freed."""
        if not b:
            return ""
        try:
            n = self.lib.SysStringByteLen(b)
            return ctypes.string_at(b, n).decode("utf-16-le", "replace")
        finally:
            self.lib.SysFreeString(b)

    # ---- variants ----

    def text_variant(self, text):
        v = VARIANT()
        v.vt = VT_BSTR
        v.word0 = self.bstr(text)
        return v

    @staticmethod
    def int_variant(value):
        v = VARIANT()
        v.vt = VT_I4
        v.word0 = value & 0xFFFFFFFF
        return v

    @staticmethod
    def date_variant(value):
        v = VARIANT()
        v.vt = VT_DATE
        v.word0 = struct.unpack("<Q", struct.pack("<d", value))[0]
        return v

    @staticmethod
    def omitted():
        v = VARIANT()
        v.vt = VT_ERROR
        return v

    def clear(self, *variants):
        for v in variants:
            self.lib.VariantClear(ctypes.byref(v))


_library = None


def library():
    """The library, loaded on first use."""
    global _library
    if _library is None:
        _library = Library()
    return _library


class Table:
    """The slots of one component, callable by name with the object filled in."""

    def __init__(self, lib, component):
        self._component = component
        vtbl = ctypes.cast(component, ctypes.POINTER(ctypes.c_void_p))[0]
        pointers = ctypes.cast(vtbl, ctypes.POINTER(ctypes.c_void_p * TABLE_SLOTS))[0]
        self._slots = {name: lib.prototypes[name](pointers[number]) for name, (number, _) in SLOTS.items()}

    def __getattr__(self, name):
        slot = self._slots[name]
        component = self._component
        return lambda *args: slot(component, *args)
