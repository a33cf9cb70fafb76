// The strcode codec against its table of examples, and the limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/strcode.h"
#include "support/library_dir.h"

namespace {

struct Example {
    std::string text;
    std::vector<uint8_t> bytes;
};

std::vector<Example> LoadExamples() {
    std::ifstream in(testkit::SourcePath("tests/data/strcode_examples.tsv"));
    std::vector<Example> examples;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        Example e{line.substr(0, tab), {}};
        std::istringstream hex(line.substr(tab + 1));
        unsigned byte;
        while (hex >> std::hex >> byte) e.bytes.push_back(static_cast<uint8_t>(byte));
        examples.push_back(e);
    }
    return examples;
}

std::vector<uint8_t> Encode(const std::string& text, size_t n) {
    std::vector<uint8_t> bytes(n + 1, 0xEE);
    const size_t written = EncodeStrcode(text.c_str(), n, bytes.data());
    EXPECT_EQ(bytes[n], 0xEE) << "wrote beyond n for " << text;
    bytes.resize(written);
    return bytes;
}

TEST(StrcodeTest, EveryExampleEncodesToItsBytes) {
    const auto examples = LoadExamples();
    ASSERT_GE(examples.size(), 20u) << "examples file not found";
    for (const Example& e : examples) {
        EXPECT_EQ(Encode(e.text, e.text.size()), e.bytes) << e.text;
    }
}

// Hexadecimal tokens read as far as they go, past blanks, a sign and a "0x";
// a token with no digit there is 0.
TEST(StrcodeTest, HexTokensReadSignsPrefixesAndBlanks) {
    const struct {
        const char* text;
        uint8_t byte;
    } cases[] = {
        {"[-1]", 0xFF}, {"[+F]", 0x0F}, {"[-f]", 0xF1}, {"[0x]", 0x00}, {"[0xA]", 0x0A},
        {"[0Xb]", 0x0B}, {"[x1]", 0x00}, {"[-]", 0x00}, {"[ -2]", 0xFE}, {"[  ]", 0x00},
        {"[\t7]", 0x07}, {"[9g]", 0x09}, {"[ag]", 0x0A}, {"[0xf]", 0x0F},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.text, std::strlen(c.text)), std::vector<uint8_t>{c.byte}) << c.text;
    }
}

// A token that names no control character reads as scanf's %x reads it:
// blanks, a sign, a 0x prefix, the digits as far as they go. Every token of up
// to three characters over those that matter is checked against the runtime.
TEST(StrcodeTest, TokensReadAsScanfHexReadsThem) {
    const std::string alphabet = " \t\v+-0xX19afAFgG";
    for (size_t length = 1; length <= 3; ++length) {
        size_t count = 1;
        for (size_t i = 0; i < length; ++i) count *= alphabet.size();
        for (size_t k = 0; k < count; ++k) {
            std::string token;
            for (size_t i = 0, c = k; i < length; ++i, c /= alphabet.size()) token += alphabet[c % alphabet.size()];
            unsigned value = 0;
            const uint8_t want = std::sscanf(token.c_str(), "%x", &value) == 1 ? static_cast<uint8_t>(value) : 0;
            const std::string text = "[" + token + "]";
            EXPECT_EQ(Encode(text, text.size()), std::vector<uint8_t>{want}) << '"' << token << '"';
        }
    }
}

TEST(StrcodeTest, TokenNearTheEndReadsBeyondN) {
    // Only "[C" is to be encoded, but the token takes the "R" behind it.
    EXPECT_EQ(Encode("[CR]", 2), std::vector<uint8_t>{0x0D});
}

TEST(StrcodeTest, DecodeWritesBracketedLowerCaseHex) {
    const uint8_t bytes[] = {0x02, 0x41, 0x03, 0xAF};
    char text[4 * 4 + 2];
    std::memset(text, '#', sizeof text);
    DecodeStrcode(bytes, 3, text);
    EXPECT_STREQ(text, "[02][41][03]");
    EXPECT_EQ(text[13], '#');
    DecodeStrcode(bytes + 3, 1, text);
    EXPECT_STREQ(text, "[af]");
    DecodeStrcode(bytes, 0, text);
    EXPECT_STREQ(text, "");
}

TEST(StrcodeTest, DecodedTextEncodesBackToTheBytes) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::string text(4 * all.size() + 1, '\0');
    DecodeStrcode(all.data(), all.size(), &text[0]);
    text.resize(4 * all.size());
    EXPECT_EQ(Encode(text, text.size()), all);
}

}  // namespace
