/* A host written in C99 against the public header, linked to the shared library only. It drives
 * the component through its slot table as any host would and checks what comes back. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velunor/sftp.h"

/* C99 has no static_assert: a negative array size fails the build instead. */
#define LAYOUT_CHECK(name, cond) typedef char layout_check_##name[(cond) ? 1 : -1]
/* VARIANT must be 24 bytes so that C hosts and the component agree on every argument passed by
   value. */
LAYOUT_CHECK(variant_size, sizeof(VARIANT) == 24);
/* The slot table holds 108 pointers. With get_ModernAlgorithms at slot 102, six extension slots
   sit at its end, after the slots checked below. */
LAYOUT_CHECK(table_size, sizeof(CSftpClientVtbl) == 108 * sizeof(void*));
LAYOUT_CHECK(connect_slot, offsetof(CSftpClientVtbl, Connect) == 82 * sizeof(void*));
LAYOUT_CHECK(first_extension_slot, offsetof(CSftpClientVtbl, get_ModernAlgorithms) == 102 * sizeof(void*));
/* The event table has exactly 11 callback pointers; a host that leaves any of them null relies on
   main zeroing the struct. */
LAYOUT_CHECK(events_size, sizeof(SftpEvents) == 11 * sizeof(void*));
/* The listing record as the component writes it. */
LAYOUT_CHECK(record_size, sizeof(SftpFindData) == 320 && SFTP_FIND_DATA_SIZE == 320);
/* The two times sit 8 bytes apart, and the file size is split into a high and a low half at fixed
   offsets. */
LAYOUT_CHECK(record_times, offsetof(SftpFindData, lastAccessTime) == 12 && offsetof(SftpFindData, lastWriteTime) == 20);
LAYOUT_CHECK(record_size_halves, offsetof(SftpFindData, fileSizeHigh) == 28 && offsetof(SftpFindData, fileSizeLow) == 32);
/* 260 bytes separate fileName from alternateFileName. */
LAYOUT_CHECK(record_names, offsetof(SftpFindData, fileName) == 44 && offsetof(SftpFindData, alternateFileName) == 304);

/* Every CHECK adds to checks and each failing one to failures; main's summary and exit status come
   from these two counters. */
static int failures = 0;
static int checks = 0;

/* The macro logs the failing condition with file and line and carries on, so one run reports every
   failed check. The do/while(0) wrapper lets it stand as a single statement. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        ++checks;                                                          \
        if (!(cond)) {                                                     \
            ++failures;                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                  \
    } while (0)

/* Counted by OnStateChange; main requires it to be zero at the end, since nothing here connects. */
static int stateChanges = 0;
static void OnStateChange(CSftpClient* c, int32_t previous) {
    (void)c;
    (void)previous;
    ++stateChanges;
}

/* A BSTR from ASCII text, as a host would build one. */
static BSTR MakeText(const char* ascii) {
    /* Each ASCII byte is widened to one OLECHAR. The BSTR is allocated unfilled with n units, and
       the loop fills all of them. */
    size_t n = strlen(ascii);
    BSTR b = SysAllocStringLen(NULL, (uint32_t)n);
    for (size_t i = 0; i < n; ++i) b[i] = (OLECHAR)ascii[i];
    return b;
}

/* Compares a BSTR with ASCII text. */
static int TextIs(BSTR b, const char* ascii) {
    /* Lengths are compared first, so a BSTR that only starts with the text does not match. */
    size_t n = strlen(ascii);
    if (SysStringLen(b) != n) return 0;
    for (size_t i = 0; i < n; ++i)
        if (b[i] != (OLECHAR)ascii[i]) return 0;
    return 1;
}

int main(void) {
    SftpEvents events;
    /* Zeroing the event table leaves every callback except OnStateChange null. */
    memset(&events, 0, sizeof(events));
    events.OnStateChange = OnStateChange;

    CSftpClient* c = SFTP_Create(&events);
    CHECK(c != NULL);
    /* Stops before any slot is called through a null client. */
    if (c == NULL) return 1;
    const CSftpClientVtbl* t = c->vtbl;

    /* Defaults. */
    int32_t i32 = -1;
    /* The getters overwrite these sentinel values, so a getter that writes nothing fails its
       check. */
    int16_t i16 = -1;
    VARIANT_BOOL b = 1;
    CHECK(t->get_State(c, &i32) == 0 && i32 == 0);
    CHECK(t->get_Port(c, &i32) == 0 && i32 == 22);
    CHECK(t->get_Timeout(c, &i16) == 0 && i16 == 60);
    CHECK(t->get_LastError(c, &i16) == 0 && i16 == 0);
    CHECK(t->get_ProxyPort(c, &i32) == 0 && i32 == 1080);
    CHECK(t->get_AuthenticationType(c, &i32) == 0 && i32 == 1);
    CHECK(t->get_Blocking(c, &b) == 0 && b == VARIANT_FALSE);

    /* Integers, booleans and a 16-bit value. */
    CHECK(t->put_Port(c, 2222) == 0);
    CHECK(t->get_Port(c, &i32) == 0 && i32 == 2222);
    CHECK(t->put_Blocking(c, VARIANT_TRUE) == 0);
    CHECK(t->get_Blocking(c, &b) == 0 && b == VARIANT_TRUE);
    /* Level 10 is refused with 30039, the code whose text is checked below as the 0 to 9 range. */
    CHECK(t->put_CompressionLevel(c, 10) == 30039);
    CHECK(t->put_CompressionLevel(c, 6) == 0);
    CHECK(t->get_CompressionLevel(c, &i16) == 0 && i16 == 6);
    /* A null out pointer is rejected with E_POINTER rather than written through. */
    CHECK(t->get_Port(c, NULL) == E_POINTER);

    /* Texts: put, get, and an unset text comes back empty, not null. */
    BSTR text = MakeText("example.test");
    CHECK(t->put_Hostname(c, text) == 0);
    SysFreeString(text);
    BSTR got = NULL;
    CHECK(t->get_Hostname(c, &got) == 0 && TextIs(got, "example.test"));
    SysFreeString(got);
    got = NULL;
    CHECK(t->get_Username(c, &got) == 0 && got != NULL && SysStringLen(got) == 0);
    SysFreeString(got);
    got = NULL;
    CHECK(t->get_Version(c, &got) == 0 && TextIs(got, "2.2.0.7 (DLL)"));
    SysFreeString(got);

    /* Error and state texts. */
    got = NULL;
    CHECK(t->GetErrorText(c, 30039, &got) == 0 && TextIs(got, "Compression level should be between 0 and 9"));
    SysFreeString(got);
    /* The non-null sentinel proves that an unknown code makes GetErrorText write NULL rather than
       leave the pointer alone. */
    got = (BSTR)1;
    CHECK(t->GetErrorText(c, 12345, &got) == 0 && got == NULL);
    VARIANT state;
    VariantInit(&state);
    state.vt = VT_BSTR;
    /* The state is passed as text, so GetStateText must convert "4" to state 4 before looking up
       its text. */
    state.u.bstrVal = MakeText("4");
    got = NULL;
    CHECK(t->GetStateText(c, state, &got) == 0 && TextIs(got, "Receiving data from server"));
    SysFreeString(got);
    VariantClear(&state);

    /* The header's named codes: those it quotes a text for have that text, the rest none. */
    static const int32_t withText[] = {
        SFTP_OK, SFTP_ERROR_TYPE_MISMATCH, SFTP_ERROR_DATA_AREA_TOO_SMALL, SFTP_ERROR_INVALID_PROPERTY_VALUE,
        SFTP_ERROR_TIMEOUT, SFTP_ERROR_SOCKET_INTERRUPTED, SFTP_ERROR_SOCKET_BAD_FORMAT, SFTP_ERROR_SOCKET_ACCESS,
        SFTP_ERROR_SOCKET_FAULT, SFTP_ERROR_SOCKET_INVALID, SFTP_ERROR_SOCKET_TOO_MANY_FILES,
        SFTP_ERROR_SOCKET_BAD_ADDRESS, SFTP_ERROR_SOCKET_NOT_SOCKET, SFTP_ERROR_SOCKET_ADDRESS_IN_USE,
        SFTP_ERROR_SOCKET_ADDRESS_UNAVAILABLE, SFTP_ERROR_SOCKET_NETWORK_DOWN, SFTP_ERROR_SOCKET_NETWORK_UNREACHABLE,
        SFTP_ERROR_SOCKET_NETWORK_RESET, SFTP_ERROR_SOCKET_ABORTED, SFTP_ERROR_SOCKET_RESET,
        SFTP_ERROR_SOCKET_NOT_CONNECTED, SFTP_ERROR_SOCKET_SHUTDOWN, SFTP_ERROR_SOCKET_TIMED_OUT,
        SFTP_ERROR_SOCKET_REFUSED, SFTP_ERROR_SOCKET_NAME_TOO_LONG, SFTP_ERROR_SOCKET_HOST_DOWN,
        SFTP_ERROR_SOCKET_HOST_UNREACHABLE, SFTP_ERROR_SOCKET_SYSTEM_NOT_READY, SFTP_ERROR_SOCKET_VERSION,
        SFTP_ERROR_SOCKET_NOT_INITIALISED, SFTP_ERROR_SOCKET_DISCONNECTED, SFTP_ERROR_HOST_NOT_FOUND,
    };
    for (size_t i = 0; i < sizeof withText / sizeof withText[0]; ++i) {
        got = NULL;
        /* GetErrorText takes a 16-bit code, hence the cast of each 32-bit constant. */
        CHECK(t->GetErrorText(c, (int16_t)withText[i], &got) == 0 && got != NULL && SysStringLen(got) > 0);
        SysFreeString(got);
    }
    /* Every code in this contiguous range, ends included, must have a non-empty text. */
    for (int32_t code = SFTP_ERROR_CANNOT_CONNECT_NOW; code <= SFTP_ERROR_CANNOT_CHANGE_SETTING; ++code) {
        got = NULL;
        CHECK(t->GetErrorText(c, (int16_t)code, &got) == 0 && got != NULL && SysStringLen(got) > 0);
        SysFreeString(got);
    }
    static const int32_t withoutText[] = {SFTP_ERROR_SOCKET_WOULD_BLOCK, SFTP_ERROR_SOCKET_ALREADY,
                                          SFTP_ERROR_SOCKET_MESSAGE_SIZE, SFTP_ERROR_SOCKET_NOT_SUPPORTED,
                                          SFTP_ERROR_SOCKET_FAMILY, SFTP_ERROR_SOCKET_NO_BUFFERS,
                                          SFTP_ERROR_SOCKET_IS_CONNECTED};
    for (size_t i = 0; i < sizeof withoutText / sizeof withoutText[0]; ++i) {
        /* Each of these socket codes must produce NULL, not an empty text. */
        got = (BSTR)1;
        CHECK(t->GetErrorText(c, (int16_t)withoutText[i], &got) == 0 && got == NULL);
    }
    got = NULL;
    CHECK(t->GetErrorText(c, SFTP_ERROR_SERVER, &got) == 0 && TextIs(got, "Server error"));
    SysFreeString(got);
    got = NULL;
    CHECK(t->GetErrorText(c, SFTP_ERROR_UNRECOGNIZED, &got) == 0 && TextIs(got, "Unrecognized Error."));
    SysFreeString(got);
    /* Each state from disconnected through executing must have a real text, not the fallback. */
    for (int32_t s = SFTP_STATE_DISCONNECTED; s <= SFTP_STATE_EXECUTING; ++s) {
        VARIANT sv;
        VariantInit(&sv);
        sv.vt = VT_I4;
        sv.u.lVal = s;
        got = NULL;
        CHECK(t->GetStateText(c, sv, &got) == 0 && got != NULL && !TextIs(got, "Unknown state"));
        SysFreeString(got);
    }
    /* The named constants must equal the defaults read as plain numbers earlier, such as 1 for the
       authentication type. */
    CHECK(t->get_AuthenticationType(c, &i32) == 0 && i32 == SFTP_AUTH_PASSWORD);
    CHECK(t->get_ProxyType(c, &i32) == 0 && i32 == SFTP_PROXY_NONE);
    CHECK(t->get_CipherType(c, &i32) == 0 && i32 == SFTP_CIPHER_ANY);
    CHECK(t->get_TransferMode(c, &i32) == 0 && i32 == SFTP_TRANSFER_BINARY);
    CHECK(t->get_State(c, &i32) == 0 && i32 == SFTP_STATE_DISCONNECTED);

    /* VARIANTs: the host value is deep-copied both ways. */
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = MakeText("mine");
    CHECK(t->put_UserData(c, v) == 0);
    /* The host's BSTR is freed before the get, so the text that comes back proves the component
       kept its own copy. */
    VariantClear(&v);
    VARIANT back;
    VariantInit(&back);
    CHECK(t->get_UserData(c, &back) == 0 && back.vt == VT_BSTR && TextIs(back.u.bstrVal, "mine"));
    VariantClear(&back);

    /* The private key: empty, as text, then as a byte array (which it stays). */
    VARIANT key;
    /* key is never initialised; get_PrivateKey must write the whole VARIANT, and it reports
       VT_ERROR while no key is set. */
    CHECK(t->get_PrivateKey(c, &key) == 0 && key.vt == VT_ERROR);
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = MakeText("-----BEGIN KEY-----");
    CHECK(t->put_PrivateKey(c, v) == 0);
    VariantClear(&v);
    CHECK(t->get_PrivateKey(c, &key) == 0 && key.vt == VT_BSTR && TextIs(key.u.bstrVal, "-----BEGIN KEY-----"));
    VariantClear(&key);
    /* A zero byte and 0xFF are among the three, and all three must come back unchanged. */
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 3);
    unsigned char* data = NULL;
    SafeArrayAccessData(array, (void**)&data);
    data[0] = 1, data[1] = 0, data[2] = 0xFF;
    SafeArrayUnaccessData(array);
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.u.parray = array;
    CHECK(t->put_PrivateKey(c, v) == 0);
    /* The host array is destroyed here, so the array read back must be the component's own copy. */
    VariantClear(&v);
    CHECK(t->get_PrivateKey(c, &key) == 0 && key.vt == (VT_ARRAY | VT_UI1));
    if (key.vt == (VT_ARRAY | VT_UI1)) {
        CHECK(key.u.parray->rgsabound[0].cElements == 3);
        SafeArrayAccessData(key.u.parray, (void**)&data);
        CHECK(data[0] == 1 && data[1] == 0 && data[2] == 0xFF);
        SafeArrayUnaccessData(key.u.parray);
    }
    VariantClear(&key);
    VariantInit(&v);
    v.vt = VT_R8;
    /* A double is not a key form and is refused with 30034. VT_R8 holds no resource, so v needs no
       VariantClear. */
    CHECK(t->put_PrivateKey(c, v) == 30034);

    /* The no-op slots succeed and change nothing. */
    CHECK(t->Reserved13(c, 5) == 0 && t->Reserved76(c) == 0 && t->Reserved88(c, 7) == 0);
    /* Disconnecting a client that never connected succeeds and raises no state change. */
    CHECK(t->Disconnect(c) == 0);
    CHECK(stateChanges == 0);

    SFTP_Delete(c);
    /* Both delete entry points must accept NULL without harm. */
    SFTP_Delete(NULL);
    SFTP_Delete_Msg(NULL);

    /* The exit status is 0 only when every check passed. */
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
