#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/KeyBlobFuzzTarget.h"
#include "fuzz/KeyFileFuzzTargets.h"

namespace velunor {
namespace {

using fuzz::KeyFileFamily;
using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Family {
    const char* corpus;
    KeyFileFamily family;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.corpus; }

const Family kFamilies[] = {
    {"library_keys", KeyFileFamily::Library}, {"ssh1_keys", KeyFileFamily::Ssh1},
    {"putty_keys", KeyFileFamily::Putty},     {"vandyke_keys", KeyFileFamily::VanDyke},
    {"openssh_keys", KeyFileFamily::OpenSsh},
};

std::vector<std::filesystem::path> Corpus(const char* name) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus" / name))
        files.push_back(entry.path());
    return files;
}

class KeyFileFuzzCorpus : public ::testing::TestWithParam<Family> {};

// Every file of the corpus runs clean; the seeds named key_ still give a key that loads, those
// named unknown_ a key of a type the component cannot use.
TEST_P(KeyFileFuzzCorpus, ReplaysClean) {
    int seeds = 0;
    for (const auto& path : Corpus(GetParam().corpus)) {
        Bytes input = ReadFile(path);
        int outcome = fuzz::KeyFileFuzzOne(GetParam().family, input.data(), input.size());
        std::string name = path.filename().string();
        if (name.rfind("key_", 0) == 0) {
            EXPECT_EQ(outcome, 2) << name;
            ++seeds;
        } else if (name.rfind("unknown_", 0) == 0) {
            EXPECT_EQ(outcome, 1) << name;
        }
    }
    EXPECT_GT(seeds, 0);
}

// Bit flips and cuts through each seed that gives a key; a finding of the sanitizers is a failure.
TEST_P(KeyFileFuzzCorpus, MutationSweepRunsClean) {
    for (const auto& path : Corpus(GetParam().corpus)) {
        if (path.filename().string().rfind("key_", 0) != 0) continue;
        Bytes seed = ReadFile(path);
        for (size_t i = 1; i < seed.size(); i += 1 + i / 16) {
            Bytes flipped = seed;
            flipped[i] ^= uint8_t(1u << (i % 8));
            EXPECT_LE(fuzz::KeyFileFuzzOne(GetParam().family, flipped.data(), flipped.size()), 2);
            EXPECT_LE(fuzz::KeyFileFuzzOne(GetParam().family, seed.data(), i), 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, KeyFileFuzzCorpus, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.corpus); });

TEST(Base64FuzzCorpus, ReplaysClean) {
    for (const auto& path : Corpus("base64")) {
        Bytes input = ReadFile(path);
        fuzz::Base64FuzzOne(input.data(), input.size());
        for (size_t cut = 0; cut < input.size(); ++cut) fuzz::Base64FuzzOne(input.data(), cut);
    }
    Bytes three = ReadFile(std::filesystem::path(VELUNOR_SOURCE_DIR) / "tests/fuzz/corpus/base64/three_bytes");
    EXPECT_EQ(fuzz::Base64FuzzOne(three.data(), three.size()), 3);
}

// The valid_ seeds are a host key and its signature over the data; flips and cuts may break
// them but must not get past the checks as valid.
TEST(KeyBlobFuzzCorpus, ValidSeedsVerifyAndMutationsRunClean) {
    int seeds = 0;
    for (const auto& path : Corpus("key_blobs")) {
        Bytes seed = ReadFile(path);
        int valid = fuzz::KeyBlobFuzzOne(seed.data(), seed.size());
        if (path.filename().string().rfind("valid_", 0) != 0) continue;
        ++seeds;
        EXPECT_EQ(valid, 4 + 1 + 1) << path.filename() << ": parsed and verified";
        for (size_t i = 1; i < seed.size(); i += 1 + i / 32) {
            Bytes flipped = seed;
            flipped[i] ^= uint8_t(1u << (i % 8));
            EXPECT_NE(fuzz::KeyBlobFuzzOne(flipped.data(), flipped.size()), valid) << path.filename() << " flip " << i;
            EXPECT_NE(fuzz::KeyBlobFuzzOne(seed.data(), i), valid) << path.filename() << " cut " << i;
        }
    }
    EXPECT_EQ(seeds, 5);
}

}  // namespace
}  // namespace velunor
