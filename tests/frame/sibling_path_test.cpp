#include <gtest/gtest.h>

#include <string>

#include "diag/sibling_path.h"

namespace {

TEST(ReplaceExtensionTest, Cases) {
    struct Case {
        const char* path;
        const char* ext;
        const char* expected;  // null: does not fit
    };
    // Only a dot in the last path component starts an extension. "C:\a.b\Tandrelo" has its dot in
    // the directory, so ".ini" is appended, and "x.tar.dll" loses just ".dll".
    const Case cases[] = {
        {"C:\\Apps\\Tandrelo.dll", ".ini", "C:\\Apps\\Tandrelo.ini"},
        {"C:\\Apps\\Tandrelo.dll", ".log", "C:\\Apps\\Tandrelo.log"},
        {"C:\\Apps\\Tandrelo", ".ini", "C:\\Apps\\Tandrelo.ini"},
        {"C:\\a.b\\Tandrelo", ".ini", "C:\\a.b\\Tandrelo.ini"},
        {"C:\\a\\x.tar.dll", ".ini", "C:\\a\\x.tar.ini"},
        {"\\\\server\\share\\T.DLL", ".log", "\\\\server\\share\\T.log"},
        {"C:T.dll", ".ini", "C:T.ini"},
        {"C:/unix/style.dll", ".ini", "C:/unix/style.ini"},
    };
    for (const Case& c : cases) {
        char out[260];
        EXPECT_TRUE(ReplaceExtension(c.path, c.ext, out, sizeof out)) << c.path;
        EXPECT_STREQ(out, c.expected) << c.path;
    }
}

TEST(ReplaceExtensionTest, NeverWritesBeyondTheBuffer) {
    // 255 characters of directory and name, then ".dll": 259, fits as it is,
    // and ".ini" fits too; ".json" needs one character more than 260 holds.
    const std::string path = "C:\\" + std::string(252, 'd') + ".dll";
    ASSERT_EQ(path.size(), 259u);
    char out[261];
    // The array is one byte longer than the size passed in, and this mark in the extra byte shows
    // a write past the end.
    out[260] = '@';
    EXPECT_TRUE(ReplaceExtension(path.c_str(), ".ini", out, 260));
    EXPECT_EQ(std::string(out), path.substr(0, 255) + ".ini");
    EXPECT_FALSE(ReplaceExtension(path.c_str(), ".json", out, 260));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[260], '@');
    // With a size of 0 there is no room even for the NUL, so the call must fail.
    EXPECT_FALSE(ReplaceExtension("C:\\a.dll", ".ini", out, 0));
}

}  // namespace

namespace {

TEST(LongPathFormTest, PrefixesOnlyLongPaths) {
    // 3 + 250 + 6 = 260 characters, one more than MAX_PATH allows beside the NUL.
    const std::wstring longDir = L"C:\\" + std::wstring(250, L'd') + L"\\T.log";
    const std::wstring longShare = L"\\\\server\\share\\" + std::wstring(250, L's');
    struct Case {
        std::wstring path, expected;
    };
    // A share's two leading backslashes give way to \\?\UNC\, hence substr(2). A path that already
    // has the prefix must not get a second one.
    const Case cases[] = {
        {L"C:\\Apps\\Tandrelo.log", L"C:\\Apps\\Tandrelo.log"},
        {longDir, L"\\\\?\\" + longDir},
        {longShare, L"\\\\?\\UNC\\" + longShare.substr(2)},
        {L"\\\\?\\" + longDir, L"\\\\?\\" + longDir},
    };
    for (const Case& c : cases) {
        wchar_t out[600];
        ASSERT_TRUE(LongPathForm(c.path.c_str(), out, 600));
        EXPECT_EQ(std::wstring(out), c.expected);
    }
    wchar_t small[8] = L"x";
    EXPECT_FALSE(LongPathForm(longDir.c_str(), small, 8));
    EXPECT_EQ(small[0], L'\0');
}

}  // namespace
