// libFuzzer entry for the UTF-8 and UTF-16 conversions; scripts/fuzz.sh runs it.
#include "fuzz/TextFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::TextCodecFuzzOne(data, size);
    return 0;
}
