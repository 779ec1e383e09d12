// libFuzzer entry for the identification line reader; scripts/fuzz.sh builds and runs it.
#include "fuzz/IdentificationFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::IdentificationFuzzOne(data, size);
    return 0;
}
