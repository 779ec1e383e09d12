/* A C99 host built against the installed header and library: makes a component, reads a default
 * and an error text, and checks the listing record's layout. */
#include <stddef.h>
#include <stdio.h>

#include <velunor/sftp.h>

typedef char record_is_320_bytes[sizeof(SftpFindData) == SFTP_FIND_DATA_SIZE ? 1 : -1];
typedef char name_at_44[offsetof(SftpFindData, fileName) == 44 ? 1 : -1];

int main(void) {
    SftpEvents events = {0};
    CSftpClient* c = SFTP_Create(&events);
    if (c == NULL) return 1;
    int32_t port = 0;
    BSTR text = NULL;
    int ok = c->vtbl->get_Port(c, &port) == SFTP_OK && port == 22 &&
             c->vtbl->GetErrorText(c, SFTP_ERROR_SERVER, &text) == SFTP_OK && SysStringLen(text) == 12;
    SysFreeString(text);
    SFTP_Delete(c);
    printf("consumer_c: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
