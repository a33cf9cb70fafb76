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
    out[260] = '@';
    EXPECT_TRUE(ReplaceExtension(path.c_str(), ".ini", out, 260));
    EXPECT_EQ(std::string(out), path.substr(0, 255) + ".ini");
    EXPECT_FALSE(ReplaceExtension(path.c_str(), ".json", out, 260));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[260], '@');
    EXPECT_FALSE(ReplaceExtension("C:\\a.dll", ".ini", out, 0));
}

}  // namespace
