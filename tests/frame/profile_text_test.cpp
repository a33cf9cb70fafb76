// The settings file read without the profile functions (at long paths): the
// same value as they give for the library's keys.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "diag/profile_text.h"
#include "support/library_dir.h"

namespace {

// Each text is read twice, by FindProfileValue from memory and by GetPrivateProfileStringA from a
// file with the same bytes. The table's value must match the first reading and the first must
// match the second, so a wrong expectation in the table fails as well.
TEST(ProfileTextTest, FindsTheValueAsTheProfileFunctionsDo) {
    struct Case {
        const char* what;
        std::string text;
        const char* value;  // null: not found
    };
    // Rows that end in null mostly turn on what counts as the section. In "[Stub]]" the last
    // bracket closes the header, so the name is "Stub]" and its key is not found. A second [Stub]
    // is not searched once the first has ended without the key.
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
    // The system's own reading of the same file, for comparison.
    const std::string dir = testkit::MakeTempDir("profile");
    // The profile functions look for a bare file name in the Windows directory, so the name must
    // carry the directory.
    const std::string ini = dir + "p.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as "x" so that a lookup that finds nothing must itself empty the buffer to pass
        // the comparison with "".
        char value[256] = "x";
        const bool found = FindProfileValue(c.text.data(), c.text.size(), "Stub", "IpAddress", value,
                                            sizeof value);
        EXPECT_EQ(found, c.value != nullptr);
        EXPECT_STREQ(value, c.value != nullptr ? c.value : "");

        testkit::WriteFileBytes(ini, c.text);
        char system[256];
        GetPrivateProfileStringA("Stub", "IpAddress", "<none>", system, sizeof system, ini.c_str());
        EXPECT_STREQ(found ? value : "<none>", system);
    }
    testkit::RemoveTree(dir);
    // A value longer than the buffer is cut short to fit.
    const std::string text = "[Stub]\nIpAddress=" + std::string(300, 'h') + "\n";
    // Eight bytes hold seven characters and the NUL. The lookup still returns true for the value
    // of 300, so its result does not tell a caller that text was lost.
    char small[8];
    EXPECT_TRUE(FindProfileValue(text.data(), text.size(), "Stub", "IpAddress", small, sizeof small));
    EXPECT_STREQ(small, "hhhhhhh");
}

}  // namespace

namespace {

// Within 32 bits, the switch reads a number as the system's own profile
// functions do; beyond, only a zero is off (the system's reading wraps).
TEST(ProfileTextTest, SwitchesOffWhereTheSystemReadsZero) {
    const std::string dir = testkit::MakeTempDir("enable");
    const std::string ini = dir + "e.ini";
    // These values mix signs, prefixes, blanks and trailing letters. No verdict is written beside
    // them, since the system's own reading decides each one.
    const char* const values[] = {"0",  "00",  "-0",    "+0",    "0x0", "abc", "0x", " 0 ",
                                  "1",  "-1",  "0x1",   "0b1",   "0o7", "0X1", "12abc", "- 1",
                                  "0b", "0o0", "0x1F",  "\"0\"", "''"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        testkit::WriteFileBytes(ini, std::string("[ErrorLog]\r\nEnable=") + value + "\r\n");
        char read[256];
        // SwitchesOff gets the text as the profile function returns it, with blanks and a pair of
        // quotes already removed: "\"0\"" arrives as 0, and "''" as an empty string.
        GetPrivateProfileStringA("ErrorLog", "Enable", "", read, sizeof read, ini.c_str());
        // The default is 1, so a key that is not found cannot pass for a zero.
        const bool systemOff = GetPrivateProfileIntA("ErrorLog", "Enable", 1, ini.c_str()) == 0;
        EXPECT_EQ(SwitchesOff(read), systemOff) << read;
    }
    // This value and the next are both 2 to the power 32, whose low 32 bits are all zero. A
    // reading that kept only those bits would switch the log off.
    EXPECT_FALSE(SwitchesOff("4294967296"));
    EXPECT_FALSE(SwitchesOff("0x100000000"));
    // More digits than a 64-bit number can have, yet still zero: the length of the text must not
    // matter.
    EXPECT_TRUE(SwitchesOff("0000000000000000000000000000000000"));
    EXPECT_FALSE(SwitchesOff(""));
    testkit::RemoveTree(dir);
}

}  // namespace
