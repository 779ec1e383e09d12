// libFuzzer entry for the proxy replies; built by scripts/fuzz.sh, or by hand with clang:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -IComponent -Iinclude -Itests \
//     tests/fuzz/proxy_reply_fuzz.cpp $(find Component -name '*.cpp') -lcrypto -lz -o proxy_reply_fuzz
//   ./proxy_reply_fuzz tests/fuzz/corpus/proxy_reply
#include "fuzz/ProxyReplyFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velunor::fuzz::ProxyReplyFuzzOne(data, size);
    return 0;
}
