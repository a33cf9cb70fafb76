// The settings file read without the profile functions (at long paths): the
// same value as they give for the library's keys.
#include <gtest/gtest.h>

#include <string>

#include "diag/profile_text.h"

namespace {

TEST(ProfileTextTest, FindsTheValueAsTheProfileFunctionsDo) {
    struct Case {
        const char* what;
        std::string text;
        const char* value;  // null: not found
    };
    const Case cases[] = {
        {"plain", "[Stub]\r\nIpAddress=.\r\n", "."},
        {"names in any case, blanks around", "  [ stub ]  \n  ipaddress  =  host 1  \n", "host 1"},
        {"quotes", "[Stub]\nIpAddress=\".\"\n", "."},
        {"single quotes", "[Stub]\nIpAddress='a b'\n", "a b"},
        {"unmatched quote stays", "[Stub]\nIpAddress=\"a\n", "\"a"},
        {"the first key wins", "[Stub]\nIpAddress=a\nIpAddress=b\n", "a"},
        {"another section's key", "[Other]\nIpAddress=a\n[Stub]\nHost=b\n", nullptr},
        {"a key before any section", "IpAddress=a\n[Stub]\n", nullptr},
        {"only the first section of the name", "[Stub]\nX=1\n[Other]\n[Stub]\nIpAddress=c", nullptr},
        {"text after the bracket", "[Stub] x\nIpAddress=a\n", "a"},
        {"a comment", "[Stub]\n;IpAddress=z\n", nullptr},
        {"no equals sign", "[Stub]\nIpAddress\n", nullptr},
        {"quotes inside blanks", "[Stub]\nIpAddress= \" a \" \n", " a "},
        {"a UTF-8 mark", "\xEF\xBB\xBF[Stub]\r\nIpAddress=m\r\n", "m"},
        {"no closing bracket: no header", "[Stub\nIpAddress=a\n", nullptr},
        {"the last bracket closes", "[Stub]]\nIpAddress=a\n", nullptr},
        {"an empty value", "[Stub]\nIpAddress=\n", ""},
        {"no file", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char value[256] = "x";
        const bool found = FindProfileValue(c.text.data(), c.text.size(), "Stub", "IpAddress", value,
                                            sizeof value);
        EXPECT_EQ(found, c.value != nullptr);
        EXPECT_STREQ(value, c.value != nullptr ? c.value : "");
    }
    // A value longer than the buffer is cut short to fit.
    const std::string text = "[Stub]\nIpAddress=" + std::string(300, 'h') + "\n";
    char small[8];
    EXPECT_TRUE(FindProfileValue(text.data(), text.size(), "Stub", "IpAddress", small, sizeof small));
    EXPECT_STREQ(small, "hhhhhhh");
}

}  // namespace
