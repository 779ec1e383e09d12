/* What the C examples share: UTF-8 texts to and from BSTRs and VARIANTs, and a blocking login
 * that accepts only the host key the caller names (as "SHA256:..." from `ssh-keygen -l`). */
#ifndef EXAMPLE_HOST_H
#define EXAMPLE_HOST_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velunor/sftp.h"

/* A new BSTR from UTF-8 text; invalid bytes become U+FFFD. */
static inline BSTR ExampleText(const char* utf8) {
    size_t n = strlen(utf8), units = 0;
    OLECHAR* wide = malloc((n + 1) * 2 * sizeof(OLECHAR));
    if (wide == NULL) return NULL;
    for (size_t i = 0; i < n;) {
        unsigned char b = (unsigned char)utf8[i];
        uint32_t cp = 0xFFFD;
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (len == 1) {
            cp = b < 0x80 ? b : 0xFFFD;
        } else if (i + len <= n) {
            cp = b & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) {
                unsigned char c = (unsigned char)utf8[i + k];
                if ((c & 0xC0) != 0x80) {
                    cp = 0xFFFD;
                    len = 1;
                    break;
                }
                cp = (cp << 6) | (c & 0x3F);
            }
        } else {
            len = 1;
        }
        i += len;
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            wide[units++] = (OLECHAR)(0xD800 + (cp >> 10));
            wide[units++] = (OLECHAR)(0xDC00 + (cp & 0x3FF));
        } else {
            wide[units++] = (OLECHAR)(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    BSTR b = SysAllocStringLen(wide, (uint32_t)units);
    free(wide);
    return b;
}

/* A new UTF-8 copy of a BSTR (freed by the caller); the BSTR is freed. */
static inline char* ExampleUtf8(BSTR text) {
    uint32_t n = SysStringLen(text);
    char* out = malloc((size_t)n * 3 + 1);
    size_t k = 0;
    for (uint32_t i = 0; out != NULL && i < n; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out[k++] = (char)cp;
        } else if (cp < 0x800) {
            out[k++] = (char)(0xC0 | (cp >> 6));
            out[k++] = (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[k++] = (char)(0xE0 | (cp >> 12));
            out[k++] = (char)(0x80 | ((cp >> 6) & 0x3F));
            out[k++] = (char)(0x80 | (cp & 0x3F));
        } else {
            out[k++] = (char)(0xF0 | (cp >> 18));
            out[k++] = (char)(0x80 | ((cp >> 12) & 0x3F));
            out[k++] = (char)(0x80 | ((cp >> 6) & 0x3F));
            out[k++] = (char)(0x80 | (cp & 0x3F));
        }
    }
    if (out != NULL) out[k] = 0;
    SysFreeString(text);
    return out;
}

/* A VT_BSTR VARIANT owning a copy of the text; VariantClear frees it. */
static inline VARIANT ExampleTextArg(const char* utf8) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = ExampleText(utf8);
    return v;
}

/* Prints what went wrong: the code, its table text, and the server's status if it gave one. */
static inline void ExampleReport(CSftpClient* c, const char* what, int32_t code) {
    BSTR table = NULL, status = NULL;
    int16_t statusCode = 0;
    c->vtbl->GetErrorText(c, (int16_t)code, &table);
    c->vtbl->get_ServerStatusCode(c, &statusCode);
    c->vtbl->get_ServerStatusText(c, &status);
    char* tableText = ExampleUtf8(table);
    char* statusText = ExampleUtf8(status);
    fprintf(stderr, "%s failed: %d %s", what, code, tableText ? tableText : "");
    if (statusCode != 0) fprintf(stderr, " (server: %s)", statusText ? statusText : "");
    fprintf(stderr, "\n");
    free(tableText);
    free(statusText);
}

/* The host key the login accepts; OnHostKey compares the server's with it. */
static const char* exampleHostKey = "";

static inline void ExampleOnHostKey(CSftpClient* c, const char* md5, int32_t* accept) {
    (void)md5;
    BSTR key = NULL;
    c->vtbl->get_HostKeySha256(c, &key);
    char* sha256 = ExampleUtf8(key);
    *accept = sha256 != NULL && strcmp(sha256, exampleHostKey) == 0;
    if (!*accept) fprintf(stderr, "refusing the server: its host key is %s, expected %s\n", sha256, exampleHostKey);
    free(sha256);
}

/* Blocking mode, credentials, connect. Returns the Connect code. */
static inline int32_t ExampleLogin(CSftpClient* c, const char* host, const char* port, const char* user,
                            const char* password, const char* hostKeySha256) {
    exampleHostKey = hostKeySha256;
    c->vtbl->put_Blocking(c, VARIANT_TRUE);
    c->vtbl->put_UtcTimes(c, 1); /* times in UTC rather than local wall-clock time */
    BSTR u = ExampleText(user), p = ExampleText(password);
    c->vtbl->put_Username(c, u);
    c->vtbl->put_Password(c, p);
    SysFreeString(u);
    SysFreeString(p);
    VARIANT h = ExampleTextArg(host), portArg;
    VariantInit(&portArg);
    portArg.vt = VT_I4;
    portArg.u.lVal = atoi(port);
    int32_t code = c->vtbl->Connect(c, h, portArg);
    VariantClear(&h);
    if (code != 0) ExampleReport(c, "connect", code);
    return code;
}

#endif /* EXAMPLE_HOST_H */
