/* A listing as records: ListFindData delivers each directory entry as a 320-byte SftpFindData.
 *   list_records HOST PORT USER PASSWORD HOSTKEY_SHA256 DIRECTORY */
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "example_host.h"

/* Counts across all OnListData batches, since one listing may arrive in several calls. */
static unsigned long entries = 0;

/* FILETIME (100 ns since 1601) to seconds since 1970; UtcTimes is set, so these are UTC. */
static time_t Seconds(SftpFileTime t) {
    uint64_t ticks = ((uint64_t)t.high << 32) | t.low;
    /* The constant is the 100 ns count from 1601 to 1970; e.g. ticks 116444736010000000 give 1
       second, and a zero time stays 0. */
    return ticks == 0 ? 0 : (time_t)((ticks - 116444736000000000ull) / 10000000ull);
}

static void OnListData(CSftpClient* c, uint32_t count, const void* data) {
    (void)c;
    const SftpFindData* records = data;
    for (uint32_t i = 0; i < count; ++i) {
        const SftpFindData* r = &records[i];
        /* Joins the halves: high 1, low 5 gives 4294967301 bytes. */
        uint64_t size = ((uint64_t)r->fileSizeHigh << 32) | r->fileSizeLow;
        time_t modified = Seconds(r->lastWriteTime);
        char when[32] = "-";
        /* gmtime because ExampleLogin sets UtcTimes; a zero time keeps the "-" placeholder. */
        if (modified != 0) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", gmtime(&modified));
        printf("%c %12llu %s %s\n", (r->fileAttributes & SFTP_FILE_ATTRIBUTE_DIRECTORY) ? 'd' : '-',
               (unsigned long long)size, when, r->fileName);
        ++entries;
    }
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD HOSTKEY_SHA256 DIRECTORY\n", argv[0]);
        return 2;
    }
    SftpEvents events = {0};
    events.OnHostKey = ExampleOnHostKey;
    events.OnListData = OnListData;
    CSftpClient* c = SFTP_Create(&events);
    if (c == NULL) return 1;
    /* ExampleLogin sets Blocking, so ListFindData below returns only after every OnListData batch
       has run. */
    int32_t code = ExampleLogin(c, argv[1], argv[2], argv[3], argv[4], argv[5]);
    if (code == 0) {
        VARIANT dir = ExampleTextArg(argv[6]);
        code = c->vtbl->ListFindData(c, dir);
        VariantClear(&dir);
        if (code != 0) ExampleReport(c, "listing", code);
        else printf("%lu entries\n", entries);
    }
    /* Closes the connection without callbacks. */
    SFTP_Delete(c);
    return code == 0 ? 0 : 1;
}
