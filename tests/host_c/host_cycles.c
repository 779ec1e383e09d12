/* A C99 host that connects, moves a file both ways and disconnects again and again, as a
 * long-running program would, and checks that it leaves nothing behind: the same descriptors
 * open after the last cycle as after the first few, and memory that stays flat. Under
 * LeakSanitizer anything the component failed to free is reported when the program ends.
 *
 *   host_cycles HOST PORT USER PASSWORD CYCLES
 * Prints one summary line; exits 0 when every cycle succeeded and nothing grew. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velunor/sftp.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#ifndef UNDER_SANITIZER
#define UNDER_SANITIZER 0
#endif

/* Cycles run before the baseline is taken: caches, the thread's queue and the library's own
 * one-time state settle first. */
#define WARM_UP 20
/* Growth of the resident set allowed between the baseline and the end. */
#define RSS_SLACK_KB (16 * 1024)

static int OpenDescriptors(void) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == NULL) return -1;
    while (readdir(d) != NULL) ++n;
    closedir(d);
    return n;
}

static long ResidentKb(void) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, NULL, 10);
    fclose(f);
    return kb;
}

static BSTR Text(const char* ascii) {
    size_t n = strlen(ascii);
    BSTR b = SysAllocStringLen(NULL, (uint32_t)n);
    for (size_t i = 0; i < n; ++i) b[i] = (OLECHAR)ascii[i];
    return b;
}

static VARIANT TextVariant(const char* ascii) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = Text(ascii);
    return v;
}

static int SameText(BSTR b, const char* ascii, size_t n) {
    if (b == NULL || SysStringLen(b) != n) return 0;
    for (size_t i = 0; i < n; ++i)
        if (b[i] != (OLECHAR)ascii[i]) return 0;
    return 1;
}

/* One cycle: a new component, a connection, an upload and a download of the same bytes, the
 * end of the connection and of the component. 0 on success, else the step's code. */
static int32_t Cycle(const char* host, int32_t port, const char* user, const char* password, const char* payload,
                     size_t size) {
    SftpEvents events;
    memset(&events, 0, sizeof events);
    CSftpClient* c = SFTP_Create(&events);
    if (c == NULL) return -1;
    const CSftpClientVtbl* t = c->vtbl;
    int32_t rc;
    BSTR b;
    t->put_Blocking(c, VARIANT_TRUE);
    t->put_Timeout(c, 30);
    b = Text(user);
    t->put_Username(c, b);
    SysFreeString(b);
    b = Text(password);
    t->put_Password(c, b);
    SysFreeString(b);

    VARIANT h = TextVariant(host), p, remote = TextVariant("cycle.txt");
    VariantInit(&p);
    p.vt = VT_I4;
    p.u.lVal = port;
    rc = t->Connect(c, h, p);
    if (rc == 0) rc = t->UploadData(c, (const uint8_t*)payload, (int32_t)size, remote);
    if (rc == 0) rc = t->DownloadData(c, remote);
    if (rc == 0) {
        BSTR got = NULL;
        t->get_ResultText(c, &got);
        if (!SameText(got, payload, size)) rc = -2;
        SysFreeString(got);
    }
    int32_t closed = t->Disconnect(c);
    if (rc == 0) rc = closed;
    VariantClear(&h);
    VariantClear(&remote);
    SFTP_Delete(c);
    return rc;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: host_cycles HOST PORT USER PASSWORD CYCLES\n");
        return 2;
    }
    const int cycles = atoi(argv[5]);
    static char payload[65536];
    for (size_t i = 0; i < sizeof payload; ++i) payload[i] = (char)('a' + i % 26);
    payload[sizeof payload - 1] = '\n';

    int baseFds = -1;
    long baseKb = -1;
    for (int i = 0; i < cycles; ++i) {
        int32_t rc = Cycle(argv[1], atoi(argv[2]), argv[3], argv[4], payload, sizeof payload);
        if (rc != 0) {
            printf("cycle %d failed: %d\n", i + 1, rc);
            return 1;
        }
        if (i + 1 == WARM_UP || (cycles < WARM_UP && i == 0)) {
            baseFds = OpenDescriptors();
            baseKb = ResidentKb();
        }
    }
    const int fds = OpenDescriptors();
    const long kb = ResidentKb();
    printf("%d cycles; descriptors %d after warm-up, %d at the end; resident %ld kB after warm-up, %ld kB at the end\n",
           cycles, baseFds, fds, baseKb, kb);
    if (fds != baseFds) return 1;
    /* The sanitizer's quarantine holds freed memory back on purpose; there leaks are its job. */
    if (!UNDER_SANITIZER && kb > baseKb + RSS_SLACK_KB) return 1;
    return 0;
}
