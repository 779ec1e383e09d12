/* The component in a GLib main loop: the thread's descriptor is one more source of the loop
 * (g_unix_fd_add), whose callback pumps the component. Connect, list a directory, quit. Usage:
 *   glib_loop HOST PORT USER PASSWORD REMOTE_DIR */
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velunor/sftp.h"

/* The loop that main runs; OnConnected, OnResult and GiveUp each quit it, which is how every run
   ends. */
static GMainLoop* loop;
static const char* remoteDir;
/* Starts at 1 and only OnResult sets it, so a failed or refused Connect, a failed ListNames start
   or a time-out all exit with 1. */
static int status = 1;

/* Each byte becomes one UTF-16 unit, so only ASCII arguments arrive as written; a failed
   allocation leaves a null BSTR, which the header treats as empty text. */
static VARIANT TextArg(const char* ascii) {
    size_t n = strlen(ascii);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = SysAllocStringLen(NULL, (uint32_t)n);
    for (size_t i = 0; v.u.bstrVal != NULL && i < n; ++i) v.u.bstrVal[i] = (OLECHAR)(unsigned char)ascii[i];
    return v;
}

/* Runs when the thread's descriptor is readable; SFTP_PumpMessages(0) dispatches what is due
   without waiting, so the component's callbacks fire from inside this call, and G_SOURCE_CONTINUE
   keeps the source for the whole run. */
static gboolean Pump(gint fd, GIOCondition condition, gpointer data) {
    (void)fd;
    (void)condition;
    (void)data;
    SFTP_PumpMessages(0);
    return G_SOURCE_CONTINUE;
}

static void OnConnected(CSftpClient* c, int32_t code, const char* text) {
    if (code != 0) {
        fprintf(stderr, "connect failed: %d %s\n", (int)code, text);
        g_main_loop_quit(loop);
        return;
    }
    VARIANT dir = TextArg(remoteDir);
    /* With Blocking off a non-zero code means the listing never started and no OnResult will come,
       so the loop has to be quit here. */
    if (c->vtbl->ListNames(c, dir) != 0) g_main_loop_quit(loop);
    VariantClear(&dir);
}

static void OnText(CSftpClient* c, const char* text) {
    (void)c;
    printf("%s", text);
}

static void OnResult(CSftpClient* c, int32_t code, const char* text) {
    (void)c;
    if (code != 0) fprintf(stderr, "listing failed: %d %s\n", (int)code, text);
    status = code == 0 ? 0 : 1;
    g_main_loop_quit(loop);
}

/* A one-shot timer: after 30 seconds it ends the loop at whatever stage, leaving status at 1. */
static gboolean GiveUp(gpointer data) {
    (void)data;
    fprintf(stderr, "no answer in time\n");
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE_DIR\n", argv[0]);
        return 2;
    }
    remoteDir = argv[5];
    SftpEvents events;
    /* Zeroing leaves every other callback null, including OnHostKey, whose default the header
       gives as acceptance. */
    memset(&events, 0, sizeof events);
    events.OnConnected = OnConnected;
    events.OnText = OnText;
    events.OnResult = OnResult;
    CSftpClient* c = SFTP_Create(&events);
    if (c == NULL) return 1;
    VARIANT user = TextArg(argv[3]), password = TextArg(argv[4]);
    /* A text put stores its own copy, so the VARIANTs can be cleared right after. */
    c->vtbl->put_Username(c, user.u.bstrVal);
    c->vtbl->put_Password(c, password.u.bstrVal);
    VariantClear(&user);
    VariantClear(&password);
    c->vtbl->put_Blocking(c, VARIANT_FALSE);

    loop = g_main_loop_new(NULL, FALSE);
    /* The descriptor joins the loop before Connect, so the first events of the attempt are already
       pumped. */
    g_unix_fd_add(SFTP_GetPollFd(), G_IO_IN, Pump, NULL);
    g_timeout_add_seconds(30, GiveUp, NULL);

    VARIANT host = TextArg(argv[1]), port;
    VariantInit(&port);
    port.vt = VT_I4;
    port.u.lVal = atoi(argv[2]);
    /* The loop runs only if Connect started; otherwise the program ends with status 1. */
    if (c->vtbl->Connect(c, host, port) == 0) g_main_loop_run(loop);
    VariantClear(&host);
    /* Disconnect returns 0 also when the connection is already closed, so this holds on every
       path. */
    c->vtbl->Disconnect(c);
    SFTP_Delete(c);
    g_main_loop_unref(loop);
    return status;
}
