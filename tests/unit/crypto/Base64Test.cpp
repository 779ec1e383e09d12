#include "crypto/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/crypto/CryptoTestUtil.h"

namespace velunor {
namespace {

struct Base64Case {
    const char* name;
    const char* text;
    int expected;           // bytes, or -1
    const char* hex;        // the bytes when decoded into a large area
    bool field = false;     // through Base64DecodeField
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

const Base64Case kCases[] = {
    {"OneByte", "QQ==", 1, "41"},
    {"OnePadMissing", "QQ=", -1, ""},
    {"LeftOverBitsSet", "QR==", -1, ""},
    {"ThreeBytes", "QUJD", 3, "414243"},
    {"UnfinishedGroup", "QUJ", -1, ""},
    {"TwoBytesOnePad", "QUI=", 2, "4142"},
    {"PadAfterOneCharacter", "Q===", -1, ""},
    {"PadAtGroupStart", "QUJD=", -1, ""},
    {"BlanksBetweenPads", "QQ= \n=", 1, "41"},
    {"TextAfterPads", "QQ==QQ==", -1, ""},
    {"BlanksAfterPads", "QQ==\r\n \t", 1, "41"},
    {"LineBreaksInside", "QU\nJD\r\nQU JD", 6, "414243414243"},
    {"OutsideAlphabet", "QU-D", -1, ""},
    {"UrlAlphabetRefused", "QU_D", -1, ""},
    {"Empty", "", 0, ""},
    {"OnlyBlanks", " \n\t", 0, ""},
    {"LastTwoCharacters", "+/+/", 3, "fbffbf"},
    {"FieldFirstToken", " QUJD more words", 3, "414243", true},
    {"FieldAfterTab", "\tQUJD\tQUJD", 3, "414243", true},
    {"FieldEmpty", "   ", 0, "", true},
};

class Base64Decoding : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decoding, DecodesOrRefuses) {
    const Base64Case& c = GetParam();
    auto decode = [&](uint8_t* out, size_t size) {
        return c.field ? Base64DecodeField(c.text, out, size) : Base64Decode(c.text, out, size);
    };
    std::vector<uint8_t> area(64, 0);
    int n = decode(area.data(), area.size());
    EXPECT_EQ(n, c.expected);
    if (n >= 0) {
        EXPECT_EQ(test::ToHex(area.data(), size_t(n)), c.hex);
        // Counting alone agrees, except that it cannot see left-over bits.
        EXPECT_EQ(decode(nullptr, 0), n);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Base64Decoding, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64Decode, RefusesAnAreaTooSmallInsteadOfWritingPastIt) {
    // An open group writes one byte ahead, so three bytes need four of room until the group
    // closes; the last character then needs only the one it completes.
    std::vector<uint8_t> area(4, 0xEE);
    EXPECT_EQ(Base64Decode("QUJD", area.data(), 2), -1);
    EXPECT_EQ(area[2], 0xEE) << "nothing written past the area";
    EXPECT_EQ(Base64Decode("QUJD", area.data(), 3), 3);
    EXPECT_EQ(Base64Decode("QQ==", area.data(), 1), -1);
    EXPECT_EQ(Base64Decode(nullptr, area.data(), 4), -1);
    EXPECT_EQ(Base64DecodeField(nullptr, area.data(), 4), -1);
}

}  // namespace
}  // namespace velunor
