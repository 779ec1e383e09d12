// libFuzzer entry for VariantChangeType over any text and any value; scripts/fuzz.sh runs it.
#include "fuzz/TextFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::VariantTextFuzzOne(data, size);
    return 0;
}
