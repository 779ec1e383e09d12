// libFuzzer entry for one family of key file readers; built by scripts/fuzz.sh (see
// KeyFileFuzzTargets.h for what it checks).
#include "fuzz/KeyFileFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::KeyFileFuzzOne(velunor::fuzz::KeyFileFamily::Library, data, size);
    return 0;
}
