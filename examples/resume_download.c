/* Resume: a download into a local file that already holds the start of the remote file goes on
 * from where the local file ends, and OnProgress counts from there.
 *   resume_download HOST PORT USER PASSWORD HOSTKEY_SHA256 REMOTE_FILE LOCAL_FILE */
#include <stdio.h>

#include "example_host.h"

static void OnProgress(CSftpClient* c, uint32_t doneLow, uint32_t doneHigh, uint32_t totalLow, uint32_t totalHigh) {
    (void)c;
    unsigned long long done = ((unsigned long long)doneHigh << 32) | doneLow;
    unsigned long long total = ((unsigned long long)totalHigh << 32) | totalLow;
    printf("\r%llu of %llu bytes", done, total);
    if (done == total) printf("\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD HOSTKEY_SHA256 REMOTE_FILE LOCAL_FILE\n", argv[0]);
        return 2;
    }
    long have = 0;
    FILE* f = fopen(argv[7], "rb");
    if (f != NULL) {
        fseek(f, 0, SEEK_END);
        have = ftell(f);
        fclose(f);
    }
    printf("the local file holds %ld bytes\n", have);

    SftpEvents events = {0};
    events.OnHostKey = ExampleOnHostKey;
    events.OnProgress = OnProgress;
    CSftpClient* c = SFTP_Create(&events);
    if (c == NULL) return 1;
    int32_t code = ExampleLogin(c, argv[1], argv[2], argv[3], argv[4], argv[5]);
    if (code == 0) {
        c->vtbl->put_Resume(c, VARIANT_TRUE); /* continue the local file instead of starting over */
        VARIANT local = ExampleTextArg(argv[7]), remote = ExampleTextArg(argv[6]);
        code = c->vtbl->Download(c, local, remote);
        VariantClear(&local);
        VariantClear(&remote);
        if (code != 0) ExampleReport(c, "download", code);
        else printf("resumed download done\n");
    }
    SFTP_Delete(c);
    return code == 0 ? 0 : 1;
}
