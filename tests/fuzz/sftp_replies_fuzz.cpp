// libFuzzer entry for SFTP reassembly and reply dispatch; scripts/fuzz.sh builds and runs it.
#include "fuzz/SftpReplyFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::SftpReplyFuzzOne(data, size);
    return 0;
}
