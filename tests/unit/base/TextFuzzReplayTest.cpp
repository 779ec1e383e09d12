/*
 * Replays the fuzz corpora for the text targets as ordinary tests, feeding every seed file in a
 * target's directory whole to that target's one-input entry point. For the variant-text target, a
 * table of named seeds also pins whether each conversion returns S_OK. For the codec target, the
 * strict UTF-8 check it relies on is tested directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/TextFuzzTargets.h"

namespace velunor {
namespace {

// Reads the whole file as raw bytes. The default-constructed iterator is end of stream, so a file
// that cannot be opened yields an empty vector rather than an error.
std::vector<uint8_t> ReadCorpusFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path Corpus(const char* target) {
    return std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus" / target;
}

// The conversions' seeds: each runs clean, and the ones written to succeed or fail still do.
TEST(TextFuzzCorpus, VariantTextReplaysClean) {
    const std::map<std::string, bool> converts = {
        {"utf8_plain", true},      {"utf8_spaces_sign", true}, {"utf8_overflow", false},
        {"utf8_not_a_number", false}, {"utf16_digits", true},  {"utf16_lone_surrogate", false},
        {"r8_value", true},        {"r8_nan", false},          {"date_value", true},
        {"ui8_large", false},      {"bool_true", true},        {"date_negative", true},
    };
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Corpus("variant_text"))) {
        auto input = ReadCorpusFile(entry.path());
        HRESULT hr = fuzz::VariantTextFuzzOne(input.data(), input.size());
        auto seed = converts.find(entry.path().filename().string());
        // Files not in the table are still run above; only named seeds have their outcome checked.
        if (seed == converts.end()) continue;
        EXPECT_EQ(hr == S_OK, seed->second) << entry.path() << " hr " << hr;
        ++seen;
    }
    // Requiring every named seed to be seen makes a renamed or removed seed fail instead of
    // passing silently.
    EXPECT_EQ(seen, int(converts.size()));
}

TEST(TextFuzzCorpus, TextCodecReplaysClean) {
    for (const auto& entry : std::filesystem::directory_iterator(Corpus("text_codec"))) {
        auto input = ReadCorpusFile(entry.path());
        fuzz::TextCodecFuzzOne(input.data(), input.size());
    }
    // The strict reading the codec target judges by.
    EXPECT_TRUE(fuzz::IsValidUtf8("pâth 日本語 😀"));
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe6\x97", "\xf4\x90\x80\x80", "\x80"})
        EXPECT_FALSE(fuzz::IsValidUtf8(bad)) << bad;
}

}  // namespace
}  // namespace velunor
