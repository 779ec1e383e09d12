// libFuzzer entry for the base64 decoder; built by scripts/fuzz.sh.
#include "fuzz/KeyFileFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::Base64FuzzOne(data, size);
    return 0;
}
