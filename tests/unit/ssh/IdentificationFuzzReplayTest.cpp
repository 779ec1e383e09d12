#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/IdentificationFuzzTarget.h"

namespace velunor {
namespace {

std::vector<uint8_t> ReadCorpusFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Servers' first bytes in pieces of every size the seeds ask for: the accepted ones go on, the
// refused ones end with one report.
TEST(IdentificationFuzzCorpus, ReplaysClean) {
    const auto dir = std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus/identification";
    const std::map<std::string, int> seeds = {
        {"sshd_line", 0},    {"asyncssh_split", 0}, {"lines_before_and_packet", 0},
        {"protocol_199", 0}, {"protocol_15", 1},    {"not_ssh", 0},
    };
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto input = ReadCorpusFile(entry.path());
        int reports = fuzz::IdentificationFuzzOne(input.data(), input.size());
        EXPECT_LE(reports, 1) << entry.path();
        auto seed = seeds.find(entry.path().filename().string());
        if (seed == seeds.end()) continue;
        EXPECT_EQ(reports, seed->second) << entry.path();
        ++seen;
        // The same bytes in pieces of every size end the same way.
        for (uint8_t piece = 0; piece < 97; piece += 7) {
            input[0] = piece;
            EXPECT_EQ(fuzz::IdentificationFuzzOne(input.data(), input.size()), seed->second)
                << entry.path() << " piece " << int(piece) + 1;
        }
    }
    EXPECT_EQ(seen, int(seeds.size()));
}

}  // namespace
}  // namespace velunor
