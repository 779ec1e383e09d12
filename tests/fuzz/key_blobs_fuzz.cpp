// libFuzzer entry for host key and signature blobs; built by scripts/fuzz.sh (see
// KeyBlobFuzzTarget.h for the input layout).
#include "fuzz/KeyBlobFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::KeyBlobFuzzOne(data, size);
    return 0;
}
