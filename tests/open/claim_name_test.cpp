// Names of the claims: every path gives one name that fits its buffer, and
// different paths give different names.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "device/claim_name.h"

namespace {

constexpr char kGuard = '\x5A';

std::string Name(const std::string& subject) {
    char buffer[kClaimNameChars + 32];
    std::memset(buffer, kGuard, sizeof buffer);
    BuildClaimName(subject.c_str(), buffer);
    const size_t length = strnlen(buffer, kClaimNameChars);
    EXPECT_LT(length, kClaimNameChars) << "no NUL within the buffer";
    for (size_t i = kClaimNameChars; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], kGuard) << i;
    return std::string(buffer, length);
}

TEST(ClaimNameTest, ShortSubjectsAreBracketedWithBackslashesReplaced) {
    EXPECT_EQ(Name("\\\\.\\Kestrune0"), "Mervalun[@@.@Kestrune0]");
    EXPECT_EQ(Name("KT-4100 Series (Kestrune)"), "Mervalun[KT-4100 Series (Kestrune)]");
    EXPECT_EQ(Name(""), "Mervalun[]");
    // The longest subject that fits as it is: 9 + 249 + 1 characters and the NUL.
    const std::string longest = "\\\\?\\" + std::string(245, 'a');
    EXPECT_EQ(Name(longest), "Mervalun[@@?@" + std::string(245, 'a') + "]");
}

TEST(ClaimNameTest, LongSubjectsGiveOneShortenedNameEach) {
    std::set<std::string> names;
    for (size_t length : {250u, 251u, 255u, 300u, 1000u}) {
        SCOPED_TRACE(length);
        const std::string subject = "\\\\?\\" + std::string(length - 4, 'b');
        const std::string name = Name(subject);
        EXPECT_EQ(name, Name(subject));
        EXPECT_EQ(name.compare(0, 13, "Mervalun[@@?@"), 0);
        EXPECT_EQ(name.back(), ']');
        EXPECT_EQ(name.find('\\'), std::string::npos);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 5u);

    // Alike in the first 249 characters, or in all but the last.
    const std::string stem(249, 'c');
    const std::string pairs[][2] = {{stem + "x", stem + "y"},
                                    {stem + std::string(5, 'd') + "x", stem + std::string(5, 'd') + "y"}};
    for (const auto& pair : pairs) EXPECT_NE(Name(pair[0]), Name(pair[1]));
    // A long subject never gives the name of a short one.
    EXPECT_NE(Name(stem + "x"), Name(stem));
}

}  // namespace
