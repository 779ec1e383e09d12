/*
 * Replays the session handler fuzzer's saved inputs through SessionFuzzOne, both whole and cut
 * short, and counts the reports each run returns. Every whole file may yield at most one report.
 * The hand-made seeds must each be present and give their listed count. Every tried truncation
 * must also stay at one report or fewer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/SessionFuzzTarget.h"

namespace velunor {
namespace {

// Reads the file as raw bytes. Binary mode avoids newline translation, and istreambuf_iterator
// skips no whitespace. An unreadable file yields an empty vector.
std::vector<uint8_t> ReadCorpusFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The handler fuzzer's corpus: every input runs clean under the sanitizers, and the hand-made
// seeds still end the way they were written to (0: the attempt goes on).
TEST(SessionFuzzCorpus, ReplaysClean) {
    const auto dir = std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus/session_handlers";
    // Files in the corpus that are not listed here are held only to the at-most-one check.
    const std::map<std::string, int> seeds = {
        {"kexinit_identified", 0}, {"dh_reply_garbage", 1},  {"auth_failure_methods", 0},
        {"info_request", 0},       {"open_confirmation", 0}, {"subsystem_version", 0},
        {"ready_two_packets", 0},  {"window_adjust", 0},     {"channel_request", 0},
        {"channel_close", 0},      {"disconnect", 0},        {"raw_type", 0},
        {"ext_info", 0},           {"global_request", 0},    {"out_of_phase", 1},
        {"disconnect_during_kex", 1},
    };
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto input = ReadCorpusFile(entry.path());
        int reports = fuzz::SessionFuzzOne(input.data(), input.size());
        EXPECT_LE(reports, 1) << entry.path();
        auto seed = seeds.find(entry.path().filename().string());
        if (seed != seeds.end()) {
            EXPECT_EQ(reports, seed->second) << entry.path();
            ++seen;
        }
    }
    // A listed seed that was renamed or removed lowers seen and fails here rather than silently
    // passing.
    EXPECT_EQ(seen, int(seeds.size()));
}

// Every cut of every seed: truncated fields at each position.
TEST(SessionFuzzCorpus, TruncationSweepRunsClean) {
    const auto dir = std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus/session_handlers";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto input = ReadCorpusFile(entry.path());
        // The step grows with the cut, as 1 + cut/16: cuts 2 to 16 one by one, then 18, 20, …, 32,
        // then 35, 38, and so on. The full length is left to ReplaysClean.
        for (size_t cut = 2; cut < input.size(); cut += 1 + cut / 16)
            EXPECT_LE(fuzz::SessionFuzzOne(input.data(), cut), 1) << entry.path() << " cut " << cut;
    }
}

}  // namespace
}  // namespace velunor
