/* Abort: OnProgress asks the component to stop once a quarter of the file has arrived; the
 * download then ends with SFTP_ERROR_METHOD_ABORTED and the bytes so far stay in the local file
 * (a later download with Resume set can continue it).
 *   abort_download HOST PORT USER PASSWORD HOSTKEY_SHA256 REMOTE_FILE LOCAL_FILE */
#include <stdio.h>

#include "example_host.h"

static void OnProgress(CSftpClient* c, uint32_t doneLow, uint32_t doneHigh, uint32_t totalLow, uint32_t totalHigh) {
    unsigned long long done = ((unsigned long long)doneHigh << 32) | doneLow;
    unsigned long long total = ((unsigned long long)totalHigh << 32) | totalLow;
    if (done * 4 >= total) c->vtbl->Abort(c); /* safe from inside a callback */
}

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD HOSTKEY_SHA256 REMOTE_FILE LOCAL_FILE\n", argv[0]);
        return 2;
    }
    SftpEvents events = {0};
    events.OnHostKey = ExampleOnHostKey;
    events.OnProgress = OnProgress;
    CSftpClient* c = SFTP_Create(&events);
    if (c == NULL) return 1;
    int32_t code = ExampleLogin(c, argv[1], argv[2], argv[3], argv[4], argv[5]);
    int aborted = 0;
    if (code == 0) {
        VARIANT local = ExampleTextArg(argv[7]), remote = ExampleTextArg(argv[6]);
        code = c->vtbl->Download(c, local, remote);
        VariantClear(&local);
        VariantClear(&remote);
        aborted = code == SFTP_ERROR_METHOD_ABORTED;
        if (aborted) printf("download aborted as asked (%d)\n", code);
        else if (code == 0) printf("the download finished before the abort took effect\n");
        else ExampleReport(c, "download", code);
    }
    SFTP_Delete(c);
    return aborted ? 0 : 1;
}
