#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/ProxyReplyFuzzTarget.h"

namespace velunor::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Expected {
    int32_t state;
    int32_t failure;
    size_t serverBytes;
};

// The corpus the fuzzer grows: every file must run clean, and the hand-made seeds must still end
// as they did when they were written.
TEST(ProxyReplyFuzzCorpus, ReplaysClean) {
    const std::filesystem::path dir = std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus/proxy_reply";
    const std::map<std::string, Expected> seeds = {
        {"socks4_granted", {4, 0, 11}},     {"socks4_refused", {1, 30041, 0}},
        {"socks4a_granted", {4, 0, 0}},     {"socks5_none_ipv4", {4, 0, 11}},
        {"socks5_login_name", {4, 0, 0}},   {"socks5_ipv6_bound", {4, 0, 11}},
        {"socks5_gssapi", {1, 30040, 0}},   {"socks5_bad_login", {2, 30041, 0}},
        {"http_200_with_ident", {4, 0, 19}}, {"http_407", {1, 30041, 0}},
    };
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        Bytes input = ReadFile(entry.path());
        fuzz::ProxyFuzzResult result = fuzz::ProxyReplyFuzzOne(input.data(), input.size());
        auto seed = seeds.find(entry.path().filename().string());
        if (seed == seeds.end()) continue;
        EXPECT_EQ(result.state, seed->second.state) << entry.path();
        EXPECT_EQ(result.failure, seed->second.failure) << entry.path();
        EXPECT_EQ(result.serverBytes, seed->second.serverBytes) << entry.path();
        ++seen;
    }
    EXPECT_EQ(seen, int(seeds.size()));
}

// Every single-bit flip and every cut of each seed, in pieces of one byte and of many: a finding
// of the sanitizers or of the target's own checks here is a failure.
TEST(ProxyReplyFuzzCorpus, MutationSweepRunsClean) {
    const std::filesystem::path dir = std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus/proxy_reply";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const Bytes seed = ReadFile(entry.path());
        if (seed.size() < 2) continue;
        for (uint8_t piece : {uint8_t(0), uint8_t(63)}) {
            Bytes input = seed;
            input[1] = piece;
            for (size_t i = 2; i < input.size(); ++i) {
                for (int bit = 0; bit < 8; ++bit) {
                    Bytes flipped = input;
                    flipped[i] ^= uint8_t(1u << bit);
                    fuzz::ProxyReplyFuzzOne(flipped.data(), flipped.size());
                }
                fuzz::ProxyReplyFuzzOne(input.data(), i);
            }
        }
    }
}

}  // namespace
}  // namespace velunor::test
