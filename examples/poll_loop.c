#define _POSIX_C_SOURCE 200809L
/* A host that drives the component from its own event loop: Blocking stays off, the loop waits
 * in poll(2) on the descriptor SFTP_GetPollFd gives, and calls SFTP_PumpMessages(0) whenever it
 * is readable. The work goes on in the callbacks: connect, then list a directory, then say
 * goodbye. Usage:
 *   poll_loop HOST PORT USER PASSWORD REMOTE_DIR */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velunor/sftp.h"

static BSTR Text(const char* ascii) {
    size_t n = strlen(ascii);
    BSTR b = SysAllocStringLen(NULL, (uint32_t)n);
    for (size_t i = 0; b != NULL && i < n; ++i) b[i] = (OLECHAR)(unsigned char)ascii[i];
    return b;
}

static VARIANT TextArg(const char* ascii) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = Text(ascii);
    return v;
}

static const char* remoteDir;
static int finished = 0;  /* 1 done, -1 failed */

static void OnConnected(CSftpClient* c, int32_t code, const char* text) {
    if (code != 0) {
        fprintf(stderr, "connect failed: %d %s\n", (int)code, text);
        finished = -1;
        return;
    }
    printf("connected\n");
    VARIANT dir = TextArg(remoteDir);
    /* Without Blocking the method returns at once; OnText and OnResult follow on the loop. */
    int32_t rc = c->vtbl->ListNames(c, dir);
    VariantClear(&dir);
    if (rc != 0) finished = -1;
}

static void OnText(CSftpClient* c, const char* text) {
    (void)c;
    printf("%s", text);
}

static void OnResult(CSftpClient* c, int32_t code, const char* text) {
    (void)c;
    if (code != 0) fprintf(stderr, "listing failed: %d %s\n", (int)code, text);
    finished = code == 0 ? 1 : -1;
}

static void OnHostKey(CSftpClient* c, const char* fingerprint, int32_t* accept) {
    (void)c;
    printf("host key %s\n", fingerprint);
    *accept = 1;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE_DIR\n", argv[0]);
        return 2;
    }
    remoteDir = argv[5];
    SftpEvents events;
    memset(&events, 0, sizeof events);
    events.OnConnected = OnConnected;
    events.OnText = OnText;
    events.OnResult = OnResult;
    events.OnHostKey = OnHostKey;
    CSftpClient* c = SFTP_Create(&events);
    if (c == NULL) return 1;
    BSTR user = Text(argv[3]), password = Text(argv[4]);
    c->vtbl->put_Username(c, user);
    c->vtbl->put_Password(c, password);
    SysFreeString(user);
    SysFreeString(password);
    c->vtbl->put_Blocking(c, VARIANT_FALSE);

    VARIANT host = TextArg(argv[1]), port;
    VariantInit(&port);
    port.vt = VT_I4;
    port.u.lVal = atoi(argv[2]);
    int32_t rc = c->vtbl->Connect(c, host, port);
    VariantClear(&host);
    if (rc != 0) {
        fprintf(stderr, "Connect refused: %d\n", (int)rc);
        SFTP_Delete(c);
        return 1;
    }

    /* The whole event loop. A real host adds the descriptor to the loop it already has. */
    struct pollfd p;
    p.fd = SFTP_GetPollFd();
    p.events = POLLIN;
    int idle = 0;
    while (finished == 0 && p.fd >= 0 && idle < 300) {
        int n = poll(&p, 1, 100);
        if (n > 0) {
            SFTP_PumpMessages(0);
            idle = 0;
        } else {
            ++idle; /* 30 s without a sound: give up */
        }
    }
    c->vtbl->Disconnect(c);
    SFTP_Delete(c);
    return finished == 1 ? 0 : 1;
}
