/**
 * @file sftp.h
 * @brief Velunor SFTP: the public C interface.
 *
 * A host creates one component per connection with SFTP_Create(), drives it through the fixed
 * table of function pointers reached from its first member (CSftpClient::vtbl), hears back
 * through the ::SftpEvents callbacks, and destroys it with SFTP_Delete(). Valid C99 and C++.
 *
 * Calling form: every slot takes the object first. Every slot from 1 on returns a status: 0 for
 * success, otherwise an error code (::SftpErrorCode, or one of the HRESULTs below for a bad
 * argument); the component keeps a text for the last failure, and GetErrorText gives the table
 * text of any code. A null out-pointer makes a slot return #E_POINTER and change nothing (the
 * get_PrivateKey and get_UserData slots return 0 without writing).
 *
 * Texts: texts passed in and out of slots are BSTRs (UTF-16, length-prefixed, null meaning
 * empty); the caller frees what it receives with SysFreeString(). Texts handed to callbacks are
 * UTF-8, valid only during the call. Local file names are used in their UTF-8 form.
 *
 * Optional arguments are VARIANTs; an omitted one has type #VT_ERROR. A "path VARIANT" replaces
 * the stored path (LocalPath or RemotePath) only when it holds a string (#VT_BSTR, or #VT_BSTR
 * with #VT_BYREF); any other type keeps the stored path.
 *
 * Blocking and non-blocking use: with Blocking set (put_Blocking), a method that starts an
 * operation waits for its end, running the calling thread's message queue meanwhile, so the
 * callbacks fire from inside the call, and returns the operation's code. With Blocking clear (the
 * default) the method returns 0 as soon as the operation has started, and the host learns the
 * outcome from OnConnected / OnResult while it runs SFTP_PumpMessages() (or waits on
 * SFTP_GetPollFd()).
 *
 * Threads: the component starts no threads. A component, and everything it does, belongs to the
 * thread that created it; call it, and pump its messages, on that thread only. Different
 * threads may each run their own components.
 */
#ifndef VELUNOR_SFTP_H
#define VELUNOR_SFTP_H

#include <stddef.h>
#include <stdint.h>

/** @cond internal */
#if defined(VELUNOR_BUILDING_LIBRARY)
#define VELUNOR_API __attribute__((visibility("default")))
#else
#define VELUNOR_API
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup ole OLE Automation types
 * @brief The string, variant and array types of the table, in their LP64 layouts.
 * @{
 */

#ifdef __cplusplus
typedef char16_t OLECHAR; /**< One UTF-16 code unit. */
#else
typedef uint16_t OLECHAR; /**< One UTF-16 code unit. */
#endif
/** UTF-16 text whose byte length (terminator excluded) is the uint32 just before the first unit;
 * a 16-bit NUL follows the units. Made by SysAllocString(), freed by SysFreeString(). A null BSTR
 * is a valid empty text. */
typedef OLECHAR* BSTR;
typedef int32_t HRESULT;      /**< An OLE status: 0 for success, negative for a failure. */
typedef int16_t VARIANT_BOOL; /**< A boolean: #VARIANT_FALSE (0) or #VARIANT_TRUE (-1). */
typedef double DATE;          /**< An OLE Automation date: days since 1899-12-30, the fraction the time of day. */

#define VARIANT_TRUE ((VARIANT_BOOL)-1) /**< True, all bits set. */
#define VARIANT_FALSE ((VARIANT_BOOL)0) /**< False. */

/** Type codes of a VARIANT (VARIANT::vt). */
enum VARENUM {
    VT_EMPTY = 0,        /**< Nothing; converts to 0. */
    VT_NULL = 1,         /**< SQL-style null. */
    VT_I2 = 2,           /**< int16_t in iVal. */
    VT_I4 = 3,           /**< int32_t in lVal. */
    VT_R4 = 4,           /**< float in fltVal. */
    VT_R8 = 5,           /**< double in dblVal. */
    VT_DATE = 7,         /**< ::DATE in date. */
    VT_BSTR = 8,         /**< ::BSTR in bstrVal, owned by the VARIANT. */
    VT_ERROR = 10,       /**< An error code in scode; marks an omitted optional argument. */
    VT_BOOL = 11,        /**< ::VARIANT_BOOL in boolVal. */
    VT_VARIANT = 12,     /**< With #VT_BYREF: pointer to another VARIANT in pvarVal. */
    VT_UNKNOWN = 13,     /**< A COM interface pointer (not used by the component). */
    VT_I1 = 16,          /**< int8_t in cVal. */
    VT_UI1 = 17,         /**< uint8_t in bVal; with #VT_ARRAY a byte array. */
    VT_UI2 = 18,         /**< uint16_t in uiVal. */
    VT_UI4 = 19,         /**< uint32_t in ulVal. */
    VT_I8 = 20,          /**< int64_t in llVal. */
    VT_UI8 = 21,         /**< uint64_t in ullVal. */
    VT_INT = 22,         /**< int32_t in intVal. */
    VT_UINT = 23,        /**< uint32_t in uintVal. */
    VT_ARRAY = 0x2000,   /**< Flag: a SAFEARRAY of the base type in parray. */
    VT_BYREF = 0x4000    /**< Flag: a pointer to a value of the base type. */
};

#define S_OK ((HRESULT)0)                          /**< Success. */
#define E_NOTIMPL ((HRESULT)0x80004001)            /**< Not implemented. */
#define E_POINTER ((HRESULT)0x80004003)            /**< A null pointer where one was needed. */
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)        /**< Out of memory. */
#define E_INVALIDARG ((HRESULT)0x80070057)         /**< An invalid argument. */
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)  /**< A VARIANT of a type that does not convert. */
#define DISP_E_OVERFLOW ((HRESULT)0x8002000A)      /**< A value out of the target type's range. */
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)    /**< An unknown VARIANT type. */
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D) /**< An array destroyed while its data is accessed. */

/** One dimension of a SAFEARRAY. */
typedef struct SAFEARRAYBOUND {
    uint32_t cElements; /**< Number of elements. */
    int32_t lLbound;    /**< Index of the first element. */
} SAFEARRAYBOUND;

/** An OLE array; the component uses one-dimensional byte arrays (#VT_UI1) only. */
typedef struct SAFEARRAY {
    uint16_t cDims;              /**< Number of dimensions. */
    uint16_t fFeatures;          /**< Feature flags. */
    uint32_t cbElements;         /**< Size of one element in bytes. */
    uint32_t cLocks;             /**< Outstanding SafeArrayAccessData() calls. */
    void* pvData;                /**< The elements. */
    SAFEARRAYBOUND rgsabound[1]; /**< The bounds, one per dimension. */
} SAFEARRAY;

typedef struct VARIANT VARIANT; /**< See struct VARIANT. */
/** A tagged value of 24 bytes: the type code, then a 16-byte union. */
struct VARIANT {
    uint16_t vt;         /**< The type: a ::VARENUM value, possibly with #VT_ARRAY or #VT_BYREF. */
    uint16_t wReserved1; /**< Unused. */
    uint16_t wReserved2; /**< Unused. */
    uint16_t wReserved3; /**< Unused. */
    /** The value, read as vt says. */
    union {
        int64_t llVal;         /**< #VT_I8. */
        uint64_t ullVal;       /**< #VT_UI8. */
        int32_t lVal;          /**< #VT_I4. */
        uint32_t ulVal;        /**< #VT_UI4. */
        int16_t iVal;          /**< #VT_I2. */
        uint16_t uiVal;        /**< #VT_UI2. */
        int8_t cVal;           /**< #VT_I1. */
        uint8_t bVal;          /**< #VT_UI1. */
        int32_t intVal;        /**< #VT_INT. */
        uint32_t uintVal;      /**< #VT_UINT. */
        float fltVal;          /**< #VT_R4. */
        double dblVal;         /**< #VT_R8. */
        VARIANT_BOOL boolVal;  /**< #VT_BOOL. */
        int32_t scode;         /**< #VT_ERROR. */
        DATE date;             /**< #VT_DATE. */
        BSTR bstrVal;          /**< #VT_BSTR. */
        SAFEARRAY* parray;     /**< #VT_ARRAY combined with the element type. */
        int64_t* pllVal;       /**< #VT_BYREF | #VT_I8. */
        uint64_t* pullVal;     /**< #VT_BYREF | #VT_UI8. */
        int32_t* plVal;        /**< #VT_BYREF | #VT_I4. */
        uint32_t* pulVal;      /**< #VT_BYREF | #VT_UI4. */
        int16_t* piVal;        /**< #VT_BYREF | #VT_I2. */
        uint16_t* puiVal;      /**< #VT_BYREF | #VT_UI2. */
        int8_t* pcVal;         /**< #VT_BYREF | #VT_I1. */
        uint8_t* pbVal;        /**< #VT_BYREF | #VT_UI1. */
        float* pfltVal;        /**< #VT_BYREF | #VT_R4. */
        double* pdblVal;       /**< #VT_BYREF | #VT_R8. */
        VARIANT_BOOL* pboolVal; /**< #VT_BYREF | #VT_BOOL. */
        int32_t* pscode;       /**< #VT_BYREF | #VT_ERROR. */
        DATE* pdate;           /**< #VT_BYREF | #VT_DATE. */
        BSTR* pbstrVal;        /**< #VT_BYREF | #VT_BSTR. */
        SAFEARRAY** pparray;   /**< #VT_BYREF | #VT_ARRAY. */
        VARIANT* pvarVal;      /**< #VT_BYREF | #VT_VARIANT. */
        void* byref;           /**< Any #VT_BYREF value. */
        /** A record (not used by the component). */
        struct {
            void* pvRecord; /**< The record's data. */
            void* pRecInfo; /**< Its type information. */
        } record;
    } u;
};

/** A calendar time, as the OLE date helpers take and give it. */
typedef struct SYSTEMTIME {
    uint16_t wYear;         /**< Year, e.g. 2024. */
    uint16_t wMonth;        /**< Month, 1 to 12. */
    uint16_t wDayOfWeek;    /**< Day of the week, 0 (Sunday) to 6. */
    uint16_t wDay;          /**< Day of the month, 1 to 31. */
    uint16_t wHour;         /**< Hour, 0 to 23. */
    uint16_t wMinute;       /**< Minute, 0 to 59. */
    uint16_t wSecond;       /**< Second, 0 to 59. */
    uint16_t wMilliseconds; /**< Milliseconds, 0 to 999. */
} SYSTEMTIME;

/** @} */

/**
 * @defgroup olehelpers OLE helpers
 * @brief Exported so that a host can make and free what it passes and receives. They behave as
 * OLE Automation documents them.
 * @{
 */

/** A new BSTR copied from a NUL-terminated UTF-16 text; null for a null text or out of memory. */
VELUNOR_API BSTR SysAllocString(const OLECHAR* text);
/** A new BSTR of length units copied from text (left uninitialised but terminated when text is
 * null); null when out of memory. */
VELUNOR_API BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
/** The length of a BSTR in UTF-16 units; 0 for null. */
VELUNOR_API uint32_t SysStringLen(BSTR text);
/** The length of a BSTR in bytes; 0 for null. */
VELUNOR_API uint32_t SysStringByteLen(BSTR text);
/** Frees a BSTR; null is ignored. */
VELUNOR_API void SysFreeString(BSTR text);
/** Makes a VARIANT empty (#VT_EMPTY) without freeing anything. */
VELUNOR_API void VariantInit(VARIANT* v);
/** Frees what a VARIANT owns (text, array) and makes it empty. */
VELUNOR_API HRESULT VariantClear(VARIANT* v);
/** Clears dst, then deep-copies src into it. */
VELUNOR_API HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
/** Converts src to type vt into dst. To #VT_I4 it takes the integer types, #VT_R8 and #VT_DATE
 * (rounded half to even), #VT_BOOL, #VT_EMPTY (0) and decimal text with optional blanks and
 * sign; anything else fails with #DISP_E_TYPEMISMATCH, a value out of range with
 * #DISP_E_OVERFLOW. flags is ignored. */
VELUNOR_API HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, uint16_t flags, uint16_t vt);
/** A new one-dimensional array of count elements of type vt; null when out of memory. */
VELUNOR_API SAFEARRAY* SafeArrayCreateVector(uint16_t vt, int32_t lowerBound, uint32_t count);
/** Locks an array and gives its data. */
VELUNOR_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
/** Releases a lock taken by SafeArrayAccessData(). */
VELUNOR_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
/** Frees an array and its data; fails with #DISP_E_ARRAYISLOCKED while its data is accessed. */
VELUNOR_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
/** Converts calendar fields to an OLE date; non-zero on success. */
VELUNOR_API int32_t SystemTimeToVariantTime(const SYSTEMTIME* time, double* date);
/** Converts an OLE date to calendar fields; non-zero on success. */
VELUNOR_API int32_t VariantTimeToSystemTime(double date, SYSTEMTIME* time);

/** @} */

/**
 * @defgroup constants Constants
 * @brief Named values of the codes, states and settings the table deals in.
 * @{
 */

/**
 * Result codes of the slots, OnConnected and OnResult. GetErrorText gives the text of each code
 * that has one (quoted below); the component's own codes run from 30001. Socket errors are the
 * Windows Sockets numbers the component maps errno values to.
 */
typedef enum SftpErrorCode {
    SFTP_ERROR_UNRECOGNIZED = -1,               /**< "Unrecognized Error.": a blocking Connect ended without a result. */
    SFTP_OK = 0,                                /**< "No error". */
    SFTP_ERROR_NOT_ENOUGH_MEMORY = 8,           /**< Out of memory (system text). */
    SFTP_ERROR_TYPE_MISMATCH = 13,              /**< "Type mismatch". */
    SFTP_ERROR_DATA_AREA_TOO_SMALL = 122,       /**< "The data area passed to a system call is too small". */
    SFTP_ERROR_INVALID_PROPERTY_VALUE = 380,    /**< "Invalid Property Value": e.g. put_MaxRequests out of 1 to 1024. */
    SFTP_ERROR_TIMEOUT = 1460,                  /**< "The current connection has timeout": nothing arrived for Timeout seconds. */

    SFTP_ERROR_SOCKET_INTERRUPTED = 10004,      /**< "System level interrupt interrupted socket operation". */
    SFTP_ERROR_SOCKET_BAD_FORMAT = 10009,       /**< "Generic error for invalid format, bad format". */
    SFTP_ERROR_SOCKET_ACCESS = 10013,           /**< "Generic error for access violation" (permission denied). */
    SFTP_ERROR_SOCKET_FAULT = 10014,            /**< "Generic error for fault". */
    SFTP_ERROR_SOCKET_INVALID = 10022,          /**< "Generic error for invalid format, entry, etc" (any unmapped socket error). */
    SFTP_ERROR_SOCKET_TOO_MANY_FILES = 10024,   /**< "Generic error for file error" (out of descriptors). */
    SFTP_ERROR_SOCKET_BAD_ADDRESS = 10025,      /**< "The IP address provided is not valid or the host specified by the IP does not exist". */
    SFTP_ERROR_SOCKET_WOULD_BLOCK = 10035,      /**< No table text: the operation is under way. */
    SFTP_ERROR_SOCKET_ALREADY = 10037,          /**< No table text: an operation is already under way. */
    SFTP_ERROR_SOCKET_NOT_SOCKET = 10038,       /**< "Invalid socket or not connected to remote". */
    SFTP_ERROR_SOCKET_MESSAGE_SIZE = 10040,     /**< No table text: message too long. */
    SFTP_ERROR_SOCKET_NOT_SUPPORTED = 10045,    /**< No table text: operation not supported. */
    SFTP_ERROR_SOCKET_FAMILY = 10047,           /**< No table text: address family not supported. */
    SFTP_ERROR_SOCKET_ADDRESS_IN_USE = 10048,   /**< "The specified address is already in use". */
    SFTP_ERROR_SOCKET_ADDRESS_UNAVAILABLE = 10049, /**< "The specified address is not available". */
    SFTP_ERROR_SOCKET_NETWORK_DOWN = 10050,     /**< "The connected network is not available". */
    SFTP_ERROR_SOCKET_NETWORK_UNREACHABLE = 10051, /**< "The connected network is not reachable". */
    SFTP_ERROR_SOCKET_NETWORK_RESET = 10052,    /**< "The connected network connection has been reset". */
    SFTP_ERROR_SOCKET_ABORTED = 10053,          /**< "The current connection has been aborted by the network or intermediate services". */
    SFTP_ERROR_SOCKET_RESET = 10054,            /**< "The current socket connection has been reset". */
    SFTP_ERROR_SOCKET_NO_BUFFERS = 10055,       /**< No table text: out of buffer space. */
    SFTP_ERROR_SOCKET_IS_CONNECTED = 10056,     /**< No table text: already connected. */
    SFTP_ERROR_SOCKET_NOT_CONNECTED = 10057,    /**< "The current socket has not been connected". */
    SFTP_ERROR_SOCKET_SHUTDOWN = 10058,         /**< "The connection has been shutdown". */
    SFTP_ERROR_SOCKET_TIMED_OUT = 10060,        /**< "Connection timed out". */
    SFTP_ERROR_SOCKET_REFUSED = 10061,          /**< "The requested connection has been refused by the remote host". */
    SFTP_ERROR_SOCKET_NAME_TOO_LONG = 10063,    /**< "Specified host name is too long". */
    SFTP_ERROR_SOCKET_HOST_DOWN = 10064,        /**< "Remote host is currently unavailable". */
    SFTP_ERROR_SOCKET_HOST_UNREACHABLE = 10065, /**< "Remote host is currently unreachable " (with the trailing blank). */
    SFTP_ERROR_SOCKET_SYSTEM_NOT_READY = 10091, /**< "Remote system is not ready". */
    SFTP_ERROR_SOCKET_VERSION = 10092,          /**< "Current socket version not supported by application". */
    SFTP_ERROR_SOCKET_NOT_INITIALISED = 10093,  /**< "Socket API is not initialized". */
    SFTP_ERROR_SOCKET_DISCONNECTED = 10101,     /**< "Socket has been disconnected". */
    SFTP_ERROR_HOST_NOT_FOUND = 11001,          /**< "Host not found": the name does not resolve. */

    SFTP_ERROR_CANNOT_CONNECT_NOW = 30001,      /**< "Cannot connect at this time. Use disconnect": Connect while not disconnected. */
    SFTP_ERROR_LOGIN = 30002,                   /**< "Login/password/privatekey error": no user name, or a key-based AuthenticationType without PrivateKey. */
    SFTP_ERROR_INVALID_HOSTNAME = 30003,        /**< "Invalid Hostname property value". */
    SFTP_ERROR_CANNOT_CHANGE_HOSTNAME = 30004,  /**< "Cannot change Hostname at this time. Use disconnect". */
    SFTP_ERROR_CANNOT_CHANGE_PORT = 30005,      /**< "Cannot change Port at this time. Use disconnect". */
    SFTP_ERROR_NOT_CONNECTED = 30006,           /**< "Cannot send/receive/list at this time, not connected". */
    SFTP_ERROR_BUSY = 30007,                    /**< "Cannot send/receive/list at this time, connection busy": another operation runs. */
    SFTP_ERROR_SINGLE_DES = 30008,              /**< "Cannot use single DES with SSH2 protocol": CipherType #SFTP_CIPHER_DES. */
    SFTP_ERROR_INVALID_LOCAL_PATH = 30009,      /**< "Invalid local file name or path": the local file's directory does not exist. */
    SFTP_ERROR_CANNOT_RESOLVE = 30010,          /**< "Could not resolve given Hostname". */
    SFTP_ERROR_PROTOCOL = 30011,                /**< "Invalid data received from remote server. Protocol error". */
    SFTP_ERROR_VERSION_MISMATCH = 30012,        /**< "Protocol version mismatch error": the server speaks no SSH-2. */
    SFTP_ERROR_BAD_SERVER_DH_VALUE = 30013,     /**< "Bad server public DH value". */
    SFTP_ERROR_SIGNATURE_MISMATCH = 30014,      /**< "Server signature does not match": the server does not hold its host key. */
    SFTP_ERROR_LOGIN_REFUSED = 30015,           /**< "Invalid username or password reported by server". */
    SFTP_ERROR_SUBSYSTEM_UNAVAILABLE = 30016,   /**< "SFTP subsystem on server unavailable". */
    SFTP_ERROR_INVALID_RESPONSE = 30017,        /**< "Server returned invalid response to FXP_READ": a reply of the wrong kind (the operation's text names the request). */
    SFTP_ERROR_SERVER = 30018,                  /**< "Server error": the server refused the request; ServerStatusCode and ServerStatusText say why. */
    SFTP_ERROR_PATH_IS_DIRECTORY = 30019,       /**< "Given path on the server is a directory": a download of a directory. */
    SFTP_ERROR_CANNOT_WRITE_PATH = 30020,       /**< "Server cannot write to a given path": the upload target's directory is missing or no directory. */
    SFTP_ERROR_LOCAL_FILE_MISSING = 30021,      /**< "LocalPath should specify a file, and such file does not exist": the upload's local file. */
    SFTP_ERROR_LOCAL_OPEN_FAILED = 30022,       /**< "Error occured trying to open local file". */
    SFTP_ERROR_LOCAL_READ_FAILED = 30023,       /**< "Error occured trying to read local file". */
    SFTP_ERROR_LOCAL_WRITE_FAILED = 30024,      /**< "Error occured trying to write to local file". */
    SFTP_ERROR_INVALID_RESPONSE_ID = 30025,     /**< "Server replied with invalid response ID". */
    SFTP_ERROR_HOSTNAME_NOT_SET = 30026,        /**< "Hostname not set". */
    SFTP_ERROR_DISCONNECTED = 30027,            /**< "disconnected": the connection ended while an operation was pending. */
    SFTP_ERROR_NOT_SSH_SERVER = 30028,          /**< "Invalid identification received from server. This is most probably not an SSH server". */
    SFTP_ERROR_CHANNEL_OPEN_FAILED = 30029,     /**< "Protocol error. Could not open channel on the server". */
    SFTP_ERROR_NO_MORE_AUTH_METHODS = 30030,    /**< "No more authentication methods available. Giving up...". */
    SFTP_ERROR_SET_ATTRIBUTES_FAILED = 30031,   /**< "Failed to set attributes. Invalid response from the server". */
    SFTP_ERROR_TEMP_FILE_FAILED = 30032,        /**< "Failed to create temporary file": a transfer from or to memory. */
    SFTP_ERROR_ABORTED_BY_USER = 30033,         /**< "Aborted by user": the host refused the host key or server, or aborted a blocking Connect. */
    SFTP_ERROR_UNKNOWN_KEY_TYPE = 30034,        /**< "Private key type could not be determined". */
    SFTP_ERROR_CANNOT_CHANGE_BUFFER_SIZE = 30035, /**< "Cannot change buffer size at this time. Use disconnect": BufferSize while a transfer runs. */
    SFTP_ERROR_INVALID_BUFFER_SIZE = 30036,     /**< "Invalid buffer size.  Recommended buffers be 8k or greater": a negative BufferSize. */
    SFTP_ERROR_METHOD_ABORTED = 30037,          /**< "Current method was aborted": Abort ended a transfer or listing. */
    SFTP_ERROR_CANNOT_SET_COMPRESSION = 30038,  /**< "Cannot set compression at this time. Use disconnect". */
    SFTP_ERROR_COMPRESSION_OUT_OF_RANGE = 30039, /**< "Compression level should be between 0 and 9". */
    SFTP_ERROR_PROXY_CLOSED = 30040,            /**< "Proxy server has closed the connection". */
    SFTP_ERROR_PROXY_REFUSED_LOGIN = 30041,     /**< "Proxy server rejected supplied login credentials". */
    SFTP_ERROR_KEY_IMPORT_FAILED = 30042,       /**< "Failed to import private key": unreadable key file or wrong passphrase. */
    SFTP_ERROR_APPEND_WITH_RESUME = 30043,      /**< "Cannot use append method when Resume property is set to true". */
    SFTP_ERROR_SIZE_ZERO = 30044,               /**< "Size cannot be 0": a byte range of size 0. */
    SFTP_ERROR_NO_COMMON_ALGORITHM = 30045,     /**< "No algorithm in common with the server" (the last-error and OnConnected texts add both sides' lists). */
    SFTP_ERROR_CANNOT_CHANGE_SETTING = 30046    /**< "Cannot change this setting at this time". */
} SftpErrorCode;

/** Connection states (get_State, OnStateChange); GetStateText gives the quoted texts. */
typedef enum SftpState {
    SFTP_STATE_DISCONNECTED = 0,   /**< "Disconnected from server". */
    SFTP_STATE_CONNECTING = 1,     /**< "Connecting to server": from Connect until OnConnected. */
    SFTP_STATE_AUTHENTICATING = 2, /**< "Sending authentication data" (a text only: never entered). */
    SFTP_STATE_IDLE = 3,           /**< "Connected to server - idle": ready for an operation. */
    SFTP_STATE_RECEIVING = 4,      /**< "Receiving data from server": a download runs. */
    SFTP_STATE_SENDING = 5,        /**< "Sending data to server": an upload runs. */
    SFTP_STATE_EXECUTING = 6       /**< "Executing command on server": a listing or a file command runs. */
} SftpState;

/** AuthenticationType values: which of the methods the server offers may be tried (public key
 * first, then SecurID, password, keyboard-interactive). */
typedef enum SftpAuthenticationType {
    SFTP_AUTH_ANY = 0,                  /**< Public key (PrivateKey must be set), password and keyboard-interactive. */
    SFTP_AUTH_PASSWORD = 1,             /**< Password and keyboard-interactive (the default). */
    SFTP_AUTH_PUBLIC_KEY = 2,           /**< Public key only; PrivateKey must be set. */
    SFTP_AUTH_SECURID = 3,              /**< The SecurID method only, sending Password. */
    SFTP_AUTH_KEYBOARD_INTERACTIVE = 4  /**< Keyboard-interactive only; prompts go to OnPrompt. */
} SftpAuthenticationType;

/** TransferMode values. */
typedef enum SftpTransferMode {
    SFTP_TRANSFER_BINARY = 0, /**< Bytes as they are (the default). */
    SFTP_TRANSFER_TEXT = 1    /**< Line ends converted: LF to CR LF on download, CR LF to LF on upload. */
} SftpTransferMode;

/** ProxyType values; ProxyHost and ProxyPort name the proxy, ProxyUsername and ProxyPassword
 * its credentials where it takes some. */
typedef enum SftpProxyType {
    SFTP_PROXY_NONE = 0,    /**< A direct connection (the default). */
    SFTP_PROXY_SOCKS4 = 1,  /**< SOCKS version 4; the host name is resolved locally. */
    SFTP_PROXY_SOCKS5 = 2,  /**< SOCKS version 5, with a user name and password when ProxyUsername is set. */
    SFTP_PROXY_HTTP = 3,    /**< An HTTP proxy's CONNECT, with Basic credentials when ProxyUsername is set. */
    SFTP_PROXY_RELAY = 4,   /**< A plain relay to the server: no negotiation. */
    SFTP_PROXY_SOCKS4A = 5  /**< SOCKS version 4A; the proxy resolves the host name. */
} SftpProxyType;

/** CipherType values: the ciphers offered to the server. Any other value acts as
 * #SFTP_CIPHER_ANY. */
typedef enum SftpCipherType {
    SFTP_CIPHER_ANY = 0,        /**< The default list (with ModernAlgorithms also today's ciphers, first). */
    SFTP_CIPHER_DES = 1,        /**< Single DES: refused by Connect with #SFTP_ERROR_SINGLE_DES. */
    SFTP_CIPHER_TRIPLE_DES = 2, /**< Triple DES in CBC mode. */
    SFTP_CIPHER_AES = 3,        /**< Any AES (Rijndael) key size in CBC mode. */
    SFTP_CIPHER_BLOWFISH = 4,   /**< Blowfish in CBC mode. */
    SFTP_CIPHER_AES128 = 5,     /**< AES-128 in CBC mode. */
    SFTP_CIPHER_AES192 = 6,     /**< AES-192 in CBC mode. */
    SFTP_CIPHER_AES256 = 7,     /**< AES-256 in CBC mode. */
    SFTP_CIPHER_CAST128 = 8     /**< CAST-128 in CBC mode. */
} SftpCipherType;

/** The four listing forms, each started by its own method. */
typedef enum SftpListMode {
    SFTP_LIST_CHECK = -1,    /**< ListCheck: the directory is opened and closed; nothing is listed. */
    SFTP_LIST_NAMES = 0,     /**< ListNames: one name per line through OnText, a "/" after directories. */
    SFTP_LIST_FIND_DATA = 1, /**< ListFindData: ::SftpFindData records through OnListData; ResultText gets the long names. */
    SFTP_LIST_LONG = 2       /**< ListDirectory: the server's long lines ("ls -l" style) through OnText. */
} SftpListMode;

/** Status codes of SFTP version 3 replies, as ServerStatusCode reports them after an operation
 * failed with #SFTP_ERROR_SERVER. */
typedef enum SftpServerStatus {
    SFTP_STATUS_OK = 0,                /**< "OK". */
    SFTP_STATUS_EOF = 1,               /**< "End of file". */
    SFTP_STATUS_NO_SUCH_FILE = 2,      /**< "No such file or folder". */
    SFTP_STATUS_PERMISSION_DENIED = 3, /**< "Permission denied". */
    SFTP_STATUS_FAILURE = 4,           /**< "General failure". */
    SFTP_STATUS_BAD_MESSAGE = 5,       /**< "Bad message". */
    SFTP_STATUS_NO_CONNECTION = 6,     /**< "No connection". */
    SFTP_STATUS_CONNECTION_LOST = 7,   /**< "Connection lost". */
    SFTP_STATUS_OP_UNSUPPORTED = 8     /**< "Operation unsupported". */
} SftpServerStatus;

/** The largest MaxRequests value. */
#define SFTP_MAX_REQUESTS_LIMIT 1024
/** The size of one ::SftpFindData record as OnListData delivers it. */
#define SFTP_FIND_DATA_SIZE 320
/** SftpFindData::fileAttributes bit of a directory. */
#define SFTP_FILE_ATTRIBUTE_DIRECTORY 0x10u
/** The window message number of a status line (never posted: no window is ever set). */
#define SFTP_STATUS_LINE_MESSAGE 1232

/** @} */

/**
 * @defgroup records Listing records
 * @{
 */

/** A time as 100-nanosecond units since 1601-01-01, in two halves. */
typedef struct SftpFileTime {
    uint32_t low;  /**< Low 32 bits. */
    uint32_t high; /**< High 32 bits. */
} SftpFileTime;

/**
 * One listing entry as ListFindData delivers it: #SFTP_FIND_DATA_SIZE bytes, little-endian, every
 * byte not listed zero. Times are local wall-clock time unless UtcTimes is set, and zero when the
 * server gave none. OnListData passes an array of count such records.
 */
typedef struct SftpFindData {
    uint32_t fileAttributes;     /**< #SFTP_FILE_ATTRIBUTE_DIRECTORY for a directory, else 0. */
    SftpFileTime creationTime;   /**< Always zero. */
    SftpFileTime lastAccessTime; /**< The access time. */
    SftpFileTime lastWriteTime;  /**< The modification time. */
    uint32_t fileSizeHigh;       /**< High half of the size in bytes. */
    uint32_t fileSizeLow;        /**< Low half of the size in bytes. */
    uint32_t reserved0;          /**< Zero. */
    uint32_t reserved1;          /**< Zero. */
    char fileName[260];          /**< The UTF-8 name, at most 259 bytes (cut at a character boundary), NUL-terminated. */
    char alternateFileName[14];  /**< The first 13 bytes of the name or fewer (cut likewise), NUL-terminated. */
    uint8_t padding[2];          /**< Zero. */
} SftpFindData;

/** @} */

/**
 * @defgroup component The component
 * @{
 */

typedef struct CSftpClient CSftpClient;         /**< See struct CSftpClient. */
typedef struct CSftpClientVtbl CSftpClientVtbl; /**< See struct CSftpClientVtbl. */

/**
 * The host's callbacks, in this fixed order. Any entry may be null (a null accept or answer
 * callback accepts the default); the component keeps the pointer given to SFTP_Create(), so the
 * table must live as long as the component. Every callback takes the component first and runs on
 * its thread, from inside a slot call (blocking mode) or from SFTP_PumpMessages(). Texts are
 * UTF-8, valid only during the call; 64-bit counts come as low and high halves; dates are OLE
 * Automation dates. A callback may call slots of the component (Abort, the gets); it may call
 * SFTP_Delete(), which then takes effect when the outermost call into the component returns.
 */
typedef struct SftpEvents {
    /** A connection attempt has ended: code 0 and "" when the SFTP subsystem is ready, else the
     * error code and its text. */
    void (*OnConnected)(CSftpClient* c, int32_t code, const char* text);
    /** The connection has ended (Disconnect, closed by the server or the network, time-out,
     * failed attempt). */
    void (*OnDisconnect)(CSftpClient* c);
    /** The connection state has changed from previousState (an ::SftpState) to the one get_State
     * now gives. */
    void (*OnStateChange)(CSftpClient* c, int32_t previousState);
    /** The server's host key, at every key exchange, as its MD5 fingerprint ("aa:bb:..." with 16
     * pairs); get_HostKeySha256 and get_HostKey already give the same key. Called only once the
     * server has signed the exchange with that key, so a key accepted here may be stored.
     * *accept is 1 on entry; store 0 to refuse the server, which ends the attempt with
     * #SFTP_ERROR_ABORTED_BY_USER. */
    void (*OnHostKey)(CSftpClient* c, const char* fingerprint, int32_t* accept);
    /** A transfer has moved done of total bytes (each a 64-bit count in two halves). */
    void (*OnProgress)(CSftpClient* c, uint32_t doneLow, uint32_t doneHigh, uint32_t totalLow,
                       uint32_t totalHigh);
    /** A text result: a batch of listing lines (ListNames, ListDirectory), each ending in CR LF,
     * or a resolved path (ResolvePath). */
    void (*OnText)(CSftpClient* c, const char* text);
    /** An operation has ended: code 0 and "" on success, else the code and its text (for
     * #SFTP_ERROR_SERVER "Server error: " and the server's status text). */
    void (*OnResult)(CSftpClient* c, int32_t code, const char* text);
    /** The attributes of a path (GetAttributes): size, owner and group ids, the permission bits
     * with the file type (e.g. 0100644), and the access and modification times as OLE dates
     * (local time unless UtcTimes is set; 0 when the server gave none). */
    void (*OnFileInfo)(CSftpClient* c, uint32_t sizeLow, uint32_t sizeHigh, uint32_t uid, uint32_t gid,
                       uint32_t permissions, double accessTime, double modifyTime);
    /** Once per connection after the first key exchange: "SSH2", the server's identification
     * line, the ciphers for data from and to the server, and the host key algorithm. *accept is
     * 1 on entry; 0 ends the attempt with #SFTP_ERROR_ABORTED_BY_USER. */
    void (*OnServerInfo)(CSftpClient* c, const char* protocol, const char* serverIdentification,
                         const char* cipherIn, const char* cipherOut, const char* hostKeyAlgorithm,
                         int32_t* accept);
    /** A batch of a ListFindData listing: count ::SftpFindData records at records. */
    void (*OnListData)(CSftpClient* c, uint32_t count, const void* records);
    /** A keyboard-interactive prompt. *answer points at the default answer (the Password) on
     * entry; store a pointer to your own NUL-terminated UTF-8 text, which the component copies as
     * soon as the callback returns. */
    void (*OnPrompt)(CSftpClient* c, const char* prompt, const char** answer);
} SftpEvents;

/**
 * The fixed slot table. Slot n is the n-th pointer; the order never changes, and slots from 102
 * on are extensions that a host built against an older header does not see.
 *
 * Operation methods (the listings, transfers and file commands) require the state
 * #SFTP_STATE_IDLE: they fail with #SFTP_ERROR_NOT_CONNECTED before a connection is ready and with
 * #SFTP_ERROR_BUSY while another operation runs. They end with OnResult; with Blocking set they
 * wait for that end and return its code. ServerStatusCode and ServerStatusText are cleared when
 * an operation starts, so after a failure they describe that operation only.
 *
 * Settings are plain properties: a text get returns a new copy (an unset text comes back empty,
 * not null); a text put stores a copy up to the first NUL. Property values are kept across
 * connections.
 */
struct CSftpClientVtbl {
    /** Slot 0: destroys the object; flag bit 1 frees its memory too. Hosts call SFTP_Delete(). */
    void* (*DeletingDestructor)(CSftpClient* c, uint32_t flags);
    /** Slot 1: creates the remote directory remote (path VARIANT). */
    int32_t (*MakeDirectory)(CSftpClient* c, VARIANT remote);
    /** Slot 2: removes the remote directory remote. */
    int32_t (*RemoveDirectory)(CSftpClient* c, VARIANT remote);
    /** Slot 3: removes the remote file remote. */
    int32_t (*DeleteFile)(CSftpClient* c, VARIANT remote);
    /** Slot 4: resolves remote to the server's canonical absolute path, given in ResultText and
     * through OnText. */
    int32_t (*ResolvePath)(CSftpClient* c, VARIANT remote);
    /** Slot 5: lists the directory remote as the server's long lines (#SFTP_LIST_LONG). */
    int32_t (*ListDirectory)(CSftpClient* c, VARIANT remote);
    /** Slot 6: the attributes of remote through OnFileInfo and ResultText; follow non-zero
     * follows a symbolic link (STAT), 0 describes the link itself (LSTAT). */
    int32_t (*GetAttributes)(CSftpClient* c, VARIANT remote, VARIANT_BOOL follow);
    /** Slot 7: uploads the local file local to remote. A remote directory receives the file under
     * its local name; with Resume set the upload continues from the remote file's size. Progress
     * through OnProgress. */
    int32_t (*Upload)(CSftpClient* c, VARIANT local, VARIANT remote);
    /** Slot 8: uploads length bytes at data to remote (through a temporary file). */
    int32_t (*UploadData)(CSftpClient* c, const uint8_t* data, int32_t length, VARIANT remote);
    /** Slot 9: downloads remote into the local file local. An existing local directory receives
     * the file under its remote name; a bare name is a file in the current directory. With
     * Resume set the download continues from the local file's size. Progress through
     * OnProgress. */
    int32_t (*Download)(CSftpClient* c, VARIANT local, VARIANT remote);
    /** Slot 10: downloads remote into ResultText (the bytes read as UTF-8 text). */
    int32_t (*DownloadData)(CSftpClient* c, VARIANT remote);
    /** Slot 11: UploadData from offset offsetHigh * 2^32 + offsetLow: the bytes from that offset
     * of data go to the same offset of remote. Fails with #SFTP_ERROR_APPEND_WITH_RESUME while
     * Resume is set. */
    int32_t (*UploadDataAt)(CSftpClient* c, const uint8_t* data, int32_t length, VARIANT remote,
                            uint32_t offsetLow, uint32_t offsetHigh);
    /** Slot 12: DownloadData of the remote bytes from the offset up to the end offset size (an
     * offset, not a count; #SFTP_ERROR_SIZE_ZERO for 0). A non-zero offset sets Resume. */
    int32_t (*DownloadDataRange)(CSftpClient* c, VARIANT remote, uint32_t offsetLow,
                                 uint32_t offsetHigh, int32_t size);
    /** Slot 13: does nothing; returns 0. */
    int32_t (*Reserved13)(CSftpClient* c, int32_t ignored);
    /** Slot 14: DownloadDataRange after resetting the transfer's counters. */
    int32_t (*DownloadDataRangeFresh)(CSftpClient* c, VARIANT remote, uint32_t offsetLow,
                                      uint32_t offsetHigh, int32_t size);
    /** Slot 15: uploads text (as UTF-8 bytes) through UploadDataAt. */
    int32_t (*UploadTextAt)(CSftpClient* c, BSTR text, VARIANT remote, uint32_t offsetLow,
                            uint32_t offsetHigh);
    /** Slot 16: Download of the remote bytes from the offset up to the end offset size
     * (#SFTP_ERROR_SIZE_ZERO for 0); clears Resume first. */
    int32_t (*DownloadRange)(CSftpClient* c, VARIANT local, VARIANT remote, uint32_t offsetLow,
                             uint32_t offsetHigh, int32_t size);
    /** Slot 17: Upload from the offset: the local bytes from there go to the same offset of the
     * remote file; clears Resume first. */
    int32_t (*UploadAt)(CSftpClient* c, VARIANT local, VARIANT remote, uint32_t offsetLow,
                        uint32_t offsetHigh);
    /** Slot 18: closes the remote handle left by a failed transfer, and the local file. */
    int32_t (*CloseRemoteHandle)(CSftpClient* c);
    /** Slot 19: continues remote from its current size with the bytes of text beyond that size
     * (#SFTP_ERROR_APPEND_WITH_RESUME while Resume is set). */
    int32_t (*AppendText)(CSftpClient* c, BSTR text, VARIANT remote);
    /** Slot 20: continues remote from its current size with the bytes of the local file beyond
     * that size (#SFTP_ERROR_APPEND_WITH_RESUME while Resume is set). */
    int32_t (*AppendFile)(CSftpClient* c, VARIANT local, VARIANT remote);
    /** Slot 21: UtcTimes: 0 (the default) shows server times in local time, 1 in UTC. */
    int32_t (*get_UtcTimes)(CSftpClient* c, int32_t* value);
    /** Slot 22: sets UtcTimes. */
    int32_t (*put_UtcTimes)(CSftpClient* c, int32_t value);
    /** Slot 23: lists the directory remote as ::SftpFindData records through OnListData
     * (#SFTP_LIST_FIND_DATA). */
    int32_t (*ListFindData)(CSftpClient* c, VARIANT remote);
    /** Slot 24: CompressionLevel: zlib level 0 (off, the default) to 9. */
    int32_t (*get_CompressionLevel)(CSftpClient* c, int16_t* value);
    /** Slot 25: sets CompressionLevel; #SFTP_ERROR_CANNOT_SET_COMPRESSION unless disconnected,
     * #SFTP_ERROR_COMPRESSION_OUT_OF_RANGE outside 0 to 9. */
    int32_t (*put_CompressionLevel)(CSftpClient* c, int16_t value);
    /** Slot 26: ProxyPort (default 1080). */
    int32_t (*get_ProxyPort)(CSftpClient* c, int32_t* value);
    /** Slot 27: sets ProxyPort. */
    int32_t (*put_ProxyPort)(CSftpClient* c, int32_t value);
    /** Slot 28: ProxyPassword. */
    int32_t (*get_ProxyPassword)(CSftpClient* c, BSTR* value);
    /** Slot 29: sets ProxyPassword. */
    int32_t (*put_ProxyPassword)(CSftpClient* c, BSTR value);
    /** Slot 30: ProxyUsername. */
    int32_t (*get_ProxyUsername)(CSftpClient* c, BSTR* value);
    /** Slot 31: sets ProxyUsername. */
    int32_t (*put_ProxyUsername)(CSftpClient* c, BSTR value);
    /** Slot 32: ProxyHost: a name or address, IPv6 literals with or without brackets. */
    int32_t (*get_ProxyHost)(CSftpClient* c, BSTR* value);
    /** Slot 33: sets ProxyHost. */
    int32_t (*put_ProxyHost)(CSftpClient* c, BSTR value);
    /** Slot 34: ProxyType, an ::SftpProxyType (default #SFTP_PROXY_NONE). */
    int32_t (*get_ProxyType)(CSftpClient* c, int32_t* value);
    /** Slot 35: sets ProxyType. */
    int32_t (*put_ProxyType)(CSftpClient* c, int32_t value);
    /** Slot 36: ServerStatusCode: the ::SftpServerStatus of the server's last error status in
     * the current operation; 0 when none. */
    int32_t (*get_ServerStatusCode)(CSftpClient* c, int16_t* value);
    /** Slot 37: ServerStatusText: the text of ServerStatusCode (e.g. "No such file or folder");
     * empty when none. */
    int32_t (*get_ServerStatusText)(CSftpClient* c, BSTR* value);
    /** Slot 38: BufferSize as last put (0: transfers use 32768-byte blocks). */
    int32_t (*get_BufferSize)(CSftpClient* c, int32_t* value);
    /** Slot 39: sets BufferSize, the transfer block size; #SFTP_ERROR_INVALID_BUFFER_SIZE when
     * negative, #SFTP_ERROR_CANNOT_CHANGE_BUFFER_SIZE while a transfer runs. */
    int32_t (*put_BufferSize)(CSftpClient* c, int32_t value);
    /** Slot 40: asks the operation in progress to stop: a transfer or listing ends with
     * #SFTP_ERROR_METHOD_ABORTED, a blocking Connect returns #SFTP_ERROR_ABORTED_BY_USER. Safe from
     * inside a callback. */
    int32_t (*Abort)(CSftpClient* c);
    /** Slot 41: LastError: the low 16 bits of the last operation's or connection's code. */
    int32_t (*get_LastError)(CSftpClient* c, int16_t* value);
    /** Slot 42: UserData: a host value kept (deep copy) and returned, never used. */
    int32_t (*put_UserData)(CSftpClient* c, VARIANT value);
    /** Slot 43: a deep copy of UserData. */
    int32_t (*get_UserData)(CSftpClient* c, VARIANT* value);
    /** Slot 44: the table text of code (see ::SftpErrorCode); a null text for a code without
     * one. */
    int32_t (*GetErrorText)(CSftpClient* c, int16_t code, BSTR* text);
    /** Slot 45: lists the directory remote as names (#SFTP_LIST_NAMES). */
    int32_t (*ListNames)(CSftpClient* c, VARIANT remote);
    /** Slot 46: DownloadData after resetting the transfer's counters. */
    int32_t (*DownloadDataFresh)(CSftpClient* c, VARIANT remote);
    /** Slot 47: uploads text (as UTF-8 bytes) to remote. */
    int32_t (*UploadText)(CSftpClient* c, BSTR text, VARIANT remote);
    /** Slot 48: SetAttributes without the size-high argument. */
    int32_t (*SetAttributesShort)(CSftpClient* c, VARIANT remote, VARIANT sizeLow, VARIANT uid,
                                  VARIANT gid, VARIANT permissions, VARIANT accessTime,
                                  VARIANT modifyTime);
    /** Slot 49: sets attributes of remote. Each VARIANT that converts to #VT_I4 is sent (a
     * #VT_ERROR one is left alone): the size (low and high halves), uid and gid, permissions;
     * the times are #VT_DATE values, read as local time unless UtcTimes is set (both are sent
     * once one is given). With nothing to send it succeeds at once. */
    int32_t (*SetAttributes)(CSftpClient* c, VARIANT remote, VARIANT sizeLow, VARIANT sizeHigh,
                             VARIANT uid, VARIANT gid, VARIANT permissions, VARIANT accessTime,
                             VARIANT modifyTime);
    /** Slot 50: PrivateKey: #VT_ERROR when empty, else the key as text (#VT_BSTR) or bytes
     * (#VT_ARRAY | #VT_UI1, once bytes were put). */
    int32_t (*get_PrivateKey)(CSftpClient* c, VARIANT* value);
    /** Slot 51: sets PrivateKey, the private key blob of public-key logins (ImportPrivateKey
     * fills it from a key file); #VT_EMPTY or #VT_ERROR empties it; other types than text and
     * byte arrays fail with #SFTP_ERROR_UNKNOWN_KEY_TYPE. */
    int32_t (*put_PrivateKey)(CSftpClient* c, VARIANT value);
    /** Slot 52: ServerIdentification: the server's identification line. */
    int32_t (*get_ServerIdentification)(CSftpClient* c, BSTR* value);
    /** Slot 53: AuthenticationType, an ::SftpAuthenticationType (default
     * #SFTP_AUTH_PASSWORD). */
    int32_t (*get_AuthenticationType)(CSftpClient* c, int32_t* value);
    /** Slot 54: sets AuthenticationType. */
    int32_t (*put_AuthenticationType)(CSftpClient* c, int32_t value);
    /** Slot 55: ResultText: the text of the last listing, resolved path, attribute query or
     * memory download. */
    int32_t (*get_ResultText)(CSftpClient* c, BSTR* value);
    /** Slot 56: TransferMode, an ::SftpTransferMode. */
    int32_t (*get_TransferMode)(CSftpClient* c, int32_t* value);
    /** Slot 57: sets TransferMode. */
    int32_t (*put_TransferMode)(CSftpClient* c, int32_t value);
    /** Slot 58: opens and closes the directory remote: 0 if it can be listed (#SFTP_LIST_CHECK). */
    int32_t (*ListCheck)(CSftpClient* c, VARIANT remote);
    /** Slot 59: renames the remote path remote to newPath. */
    int32_t (*Rename)(CSftpClient* c, BSTR newPath, VARIANT remote);
    /** Slot 60: Resume: transfers continue a partial file instead of starting over. */
    int32_t (*get_Resume)(CSftpClient* c, VARIANT_BOOL* value);
    /** Slot 61: sets Resume. */
    int32_t (*put_Resume)(CSftpClient* c, VARIANT_BOOL value);
    /** Slot 62: RemotePath as last put. */
    int32_t (*get_RemotePath)(CSftpClient* c, BSTR* value);
    /** Slot 63: sets RemotePath, the remote path an operation uses when its path VARIANT is
     * omitted. */
    int32_t (*put_RemotePath)(CSftpClient* c, BSTR value);
    /** Slot 64: LocalPath: the local path of the last transfer, or the value last put. */
    int32_t (*get_LocalPath)(CSftpClient* c, BSTR* value);
    /** Slot 65: sets LocalPath, the local path a transfer uses when its path VARIANT is
     * omitted. */
    int32_t (*put_LocalPath)(CSftpClient* c, BSTR value);
    /** Slot 66: UserText: a host text kept and returned, never used. */
    int32_t (*get_UserText)(CSftpClient* c, BSTR* value);
    /** Slot 67: sets UserText. */
    int32_t (*put_UserText)(CSftpClient* c, BSTR value);
    /** Slot 68: CipherType, an ::SftpCipherType (default #SFTP_CIPHER_ANY). */
    int32_t (*get_CipherType)(CSftpClient* c, int32_t* value);
    /** Slot 69: sets CipherType. */
    int32_t (*put_CipherType)(CSftpClient* c, int32_t value);
    /** Slot 70: the text of the state given as a VARIANT (converted to #VT_I4; the current state
     * when it does not convert). */
    int32_t (*GetStateText)(CSftpClient* c, VARIANT state, BSTR* text);
    /** Slot 71: State, an ::SftpState. */
    int32_t (*get_State)(CSftpClient* c, int32_t* value);
    /** Slot 72: Password. */
    int32_t (*get_Password)(CSftpClient* c, BSTR* value);
    /** Slot 73: sets Password (also the default answer to keyboard-interactive prompts). */
    int32_t (*put_Password)(CSftpClient* c, BSTR value);
    /** Slot 74: Username. */
    int32_t (*get_Username)(CSftpClient* c, BSTR* value);
    /** Slot 75: sets Username. */
    int32_t (*put_Username)(CSftpClient* c, BSTR value);
    /** Slot 76: does nothing; returns 0. */
    int32_t (*Reserved76)(CSftpClient* c);
    /** Slot 77: Download after resetting the transfer's counters. */
    int32_t (*DownloadFresh)(CSftpClient* c, VARIANT local, VARIANT remote);
    /** Slot 78: Upload after resetting the transfer's counters and leaving append mode. */
    int32_t (*UploadFresh)(CSftpClient* c, VARIANT local, VARIANT remote);
    /** Slot 79: Blocking: methods wait for their operation's end (default false). */
    int32_t (*get_Blocking)(CSftpClient* c, VARIANT_BOOL* value);
    /** Slot 80: sets Blocking. */
    int32_t (*put_Blocking)(CSftpClient* c, VARIANT_BOOL value);
    /** Slot 81: closes the connection (OnDisconnect fires; a pending operation ends with
     * #SFTP_ERROR_DISCONNECTED). 0 also when already disconnected. */
    int32_t (*Disconnect)(CSftpClient* c);
    /** Slot 82: connects to host (path VARIANT: a string replaces Hostname) and port (a VARIANT
     * converted to #VT_I4 replaces Port), logs in with Username and Password or PrivateKey, and
     * opens the SFTP subsystem. OnHostKey and OnServerInfo let the host refuse the server. */
    int32_t (*Connect)(CSftpClient* c, VARIANT host, VARIANT port);
    /** Slot 83: Timeout: seconds without traffic after which the connection ends with
     * #SFTP_ERROR_TIMEOUT (default 60; 0 never). */
    int32_t (*get_Timeout)(CSftpClient* c, int16_t* value);
    /** Slot 84: sets Timeout. */
    int32_t (*put_Timeout)(CSftpClient* c, int16_t value);
    /** Slot 85: sets the socket receive time-out in milliseconds (default 60000), used from the
     * next Connect. */
    int32_t (*put_ReceiveTimeout)(CSftpClient* c, int32_t value);
    /** Slot 86: sets the socket send time-out in milliseconds (default 60000), used from the next
     * Connect. */
    int32_t (*put_SendTimeout)(CSftpClient* c, int32_t value);
    /** Slot 87: the component's version text, "2.2.0.7 (DLL)". */
    int32_t (*get_Version)(CSftpClient* c, BSTR* value);
    /** Slot 88: does nothing; returns 0. */
    int32_t (*Reserved88)(CSftpClient* c, int32_t ignored);
    /** Slot 89: Port (default 22). */
    int32_t (*get_Port)(CSftpClient* c, int32_t* value);
    /** Slot 90: sets Port; #SFTP_ERROR_CANNOT_CHANGE_PORT unless disconnected. */
    int32_t (*put_Port)(CSftpClient* c, int32_t value);
    /** Slot 91: Hostname. */
    int32_t (*get_Hostname)(CSftpClient* c, BSTR* value);
    /** Slot 92: sets Hostname (a name, an IPv4 address, or an IPv6 literal with or without
     * brackets); #SFTP_ERROR_CANNOT_CHANGE_HOSTNAME unless disconnected. */
    int32_t (*put_Hostname)(CSftpClient* c, BSTR value);
    /** Slot 93: LocalHostname: this machine's name. */
    int32_t (*get_LocalHostname)(CSftpClient* c, BSTR* value);
    /** Slot 94: sets LocalHostname (kept only). */
    int32_t (*put_LocalHostname)(CSftpClient* c, BSTR value);
    /** Slot 95: LocalAddress: this machine's first IPv4 address, empty if unknown. */
    int32_t (*get_LocalAddress)(CSftpClient* c, BSTR* value);
    /** Slot 96: sets LocalAddress (kept only). */
    int32_t (*put_LocalAddress)(CSftpClient* c, BSTR value);
    /** Slot 97: reads the private key file path (UTF-8) with passphrase (null or "" when not
     * encrypted) into PrivateKey: PEM and PKCS #8, PKCS #12, OpenSSH, PuTTY, VanDyke and SSH-1
     * files; RSA, DSA, ECDSA and Ed25519 keys. #SFTP_ERROR_LOCAL_OPEN_FAILED,
     * #SFTP_ERROR_UNKNOWN_KEY_TYPE or #SFTP_ERROR_KEY_IMPORT_FAILED on failure. */
    int32_t (*ImportPrivateKey)(CSftpClient* c, const char* path, const char* passphrase);
    /** Slot 98: 1 while the connection is alive, 0 when it is closed or unusable (a value, not a
     * status). */
    int32_t (*PollReceive)(CSftpClient* c);
    /** Slot 99: reads and discards whatever input is pending on a live connection; returns 0. */
    int32_t (*DrainSocket)(CSftpClient* c);
    /** Slot 100: forgets the banner text the server sent before login; returns 0. */
    int32_t (*ClearBannerText)(CSftpClient* c);
    /** Slot 101: forgets non-SFTP output of the session channel; returns 0. */
    int32_t (*ClearChannelOutput)(CSftpClient* c);
    /** Slot 102 (extension): ModernAlgorithms: today's key exchanges, host keys, ciphers and MACs
     * are offered first (default true); false offers only the historical lists. */
    int32_t (*get_ModernAlgorithms)(CSftpClient* c, VARIANT_BOOL* value);
    /** Slot 103 (extension): sets ModernAlgorithms; #SFTP_ERROR_CANNOT_CHANGE_SETTING unless
     * disconnected. */
    int32_t (*put_ModernAlgorithms)(CSftpClient* c, VARIANT_BOOL value);
    /** Slot 104 (extension): MaxRequests: SFTP read or write requests a transfer keeps in flight
     * (default 64; 1 waits for each reply before the next request). */
    int32_t (*get_MaxRequests)(CSftpClient* c, int32_t* value);
    /** Slot 105 (extension): sets MaxRequests, 1 to #SFTP_MAX_REQUESTS_LIMIT
     * (#SFTP_ERROR_INVALID_PROPERTY_VALUE otherwise); #SFTP_ERROR_CANNOT_CHANGE_SETTING while an
     * operation runs. */
    int32_t (*put_MaxRequests)(CSftpClient* c, int32_t value);
    /** Slot 106 (extension): the server's host key as "SHA256:" and the unpadded base64 SHA-256
     * of its blob, as key tools print it; empty before a key was seen. Valid inside OnHostKey. */
    int32_t (*get_HostKeySha256)(CSftpClient* c, BSTR* value);
    /** Slot 107 (extension): the server's host key as a known_hosts line holds it: the algorithm
     * name, a space, the base64 blob; empty before a key was seen. Valid inside OnHostKey. */
    int32_t (*get_HostKey)(CSftpClient* c, BSTR* value);
};

/** The component. The host sees only its first member; the rest is the component's own. */
struct CSftpClient {
    const CSftpClientVtbl* vtbl; /**< The slot table: call c->vtbl->Slot(c, ...). */
};

/** Creates a component that reports to events (kept, not copied; may be null). Null when out of
 * memory. The component belongs to the calling thread. */
VELUNOR_API CSftpClient* SFTP_Create(const SftpEvents* events);
/** Destroys a component, closing its connection without callbacks; null is ignored. Called from
 * inside one of the component's own callbacks, the destruction waits until the outermost call
 * into the component returns. */
VELUNOR_API void SFTP_Delete(CSftpClient* client);
/** Frees a status-line block the component posted to a host window (message
 * #SFTP_STATUS_LINE_MESSAGE); null is ignored. */
VELUNOR_API void SFTP_Delete_Msg(void* block);
/** Dispatches the calling thread's posted messages and due timers, waiting at most timeoutMs
 * milliseconds (0: do not wait) for the first; returns how many were dispatched. A host that
 * clears Blocking runs it to drive its components. */
VELUNOR_API int32_t SFTP_PumpMessages(int32_t timeoutMs);
/** A descriptor of the calling thread for the host's own event loop: it is readable whenever
 * SFTP_PumpMessages(0) on this thread has work (a posted message, a due timer, a connection of a
 * component of this thread ready to read or write). Add it to the loop and call
 * SFTP_PumpMessages(0) when it is readable. -1 on failure. */
VELUNOR_API int32_t SFTP_GetPollFd(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* VELUNOR_SFTP_H */
