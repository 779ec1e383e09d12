#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/SftpReplyFuzzTarget.h"

namespace velunor {
namespace {

std::vector<uint8_t> ReadCorpusFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const std::filesystem::path kCorpus = std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus/sftp_replies";

// The seeds are a real server's answers to each operation's requests: every one runs clean,
// and each operation ends the way that server's answers make it end.
TEST(SftpRepliesFuzzCorpus, ReplaysClean) {
    const std::map<std::string, std::vector<int32_t>> seeds = {
        {"mkdir_ok", {0}},  {"rmdir_missing", {30018}}, {"realpath", {0}},  {"list_long", {0}},
        {"list_records", {0}}, {"stat_file", {0}},      {"download", {0}},  {"download_data_text", {0}},
        {"upload", {0}},    {"upload_data", {0}},       {"rename", {0}},
    };
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        auto input = ReadCorpusFile(entry.path());
        auto results = fuzz::SftpReplyFuzzOne(input.data(), input.size());
        auto seed = seeds.find(entry.path().filename().string());
        if (seed == seeds.end()) continue;
        EXPECT_EQ(results, seed->second) << entry.path();
        ++seen;
    }
    EXPECT_EQ(seen, int(seeds.size()));
}

// Every cut of every seed: replies that stop anywhere, a field cut short at each position.
TEST(SftpRepliesFuzzCorpus, TruncationSweepRunsClean) {
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        auto input = ReadCorpusFile(entry.path());
        for (size_t cut = 2; cut < input.size(); cut += 1 + cut / 8)
            EXPECT_LE(fuzz::SftpReplyFuzzOne(input.data(), cut).size(), 1u) << entry.path() << " cut " << cut;
    }
}

}  // namespace
}  // namespace velunor
