// The API guide checked against what the DLL exports: every export of
// api/exports.def has its section, its C prototype in the header, and a C# and
// a Python declaration with the standard calling convention, whose arguments
// are, one by one, as wide as the prototype's on both architectures (pointer
// wide, or 32 bits) and whose result has the prototype's type; on x86 the
// prototype's arguments fill exactly the export's stack bytes (the @N of its
// decorated name). The VB.NET and 64-bit VBA declarations are held to the same
// for the calls they declare, the 32-bit-only VB6 ones to the x86 stack bytes.
// The guide's C example is the file that the build compiles, and its strcode
// table holds the worked examples. The C# calls that take an OVERLAPPED record
// take their buffer as an address; the Python ones are shown with a null
// progress callback and the buffers each accepts.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/library_dir.h"

namespace {

std::string Source(const std::string& relative) {
    return testkit::ReadFileBytes(testkit::SourcePath(relative));
}

std::string WithoutCarriageReturns(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Splits at the commas that are not inside parentheses or brackets.
std::vector<std::string> SplitArguments(const std::string& list) {
    std::vector<std::string> parts;
    if (Trim(list).empty()) return parts;
    int depth = 0;
    std::string current;
    for (char c : list) {
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(Trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(Trim(current));
    return parts;
}

// name -> the bytes its arguments take on the stack.
std::map<std::string, int> Exports() {
    std::map<std::string, int> exports;
    const std::string def = Source("api/exports.def");
    const std::regex entry(R"((Tandrelo_\w+)@(\d+))");
    for (auto it = std::sregex_iterator(def.begin(), def.end(), entry); it != std::sregex_iterator(); ++it) {
        exports[(*it)[1]] = std::stoi((*it)[2]);
    }
    return exports;
}

// The fenced blocks of the guide in one language.
std::vector<std::string> Blocks(const std::string& guide, const std::string& language) {
    std::vector<std::string> blocks;
    const std::string open = "```" + language + "\n";
    for (std::size_t at = guide.find(open); at != std::string::npos; at = guide.find(open, at)) {
        at += open.size();
        const std::size_t end = guide.find("\n```", at);
        blocks.push_back(guide.substr(at, end - at + 1));
        at = end;
    }
    return blocks;
}

// How wide an argument is: as a pointer (4 bytes on x86, 8 on x64), or 32 or 64
// bits on both.
enum class Width { Pointer, Bits32, Bits64 };

int X86Bytes(const std::vector<Width>& widths) {
    int bytes = 0;
    for (Width w : widths) bytes += w == Width::Bits64 ? 8 : 4;
    return bytes;
}

std::string Describe(const std::vector<Width>& widths) {
    std::string text;
    for (Width w : widths) {
        text += w == Width::Pointer ? " pointer" : w == Width::Bits32 ? " 32" : " 64";
    }
    return "(" + text + " )";
}

// Which architectures a language's declarations are for.
enum class Serves { BothArchitectures, X86Only };

struct Declaration {
    std::vector<Width> widths;
    std::string result;
    std::string problem;  // set when a part of it is not understood
    int count = 0;        // how often the export is declared
};

class GuideTest : public ::testing::Test {
protected:
    void SetUp() override {
        exports_ = Exports();
        guide_ = WithoutCarriageReturns(Source("docs/api.md"));
        header_ = WithoutCarriageReturns(Source("include/tandrelo.h"));
        ASSERT_EQ(exports_.size(), 33u);
        ASSERT_FALSE(guide_.empty());
    }

    // The widths of each prototype's arguments, by export; an argument of a type
    // not known here fails the test.
    std::map<std::string, std::vector<Width>> HeaderWidths() const {
        const std::set<std::string> pointers = {"TandreloDevice", "TandreloProgress", "uintptr_t",
                                                "TandreloTransfer", "TandreloTransferProc",
                                                "TandreloDeviceEventProc"};
        const std::set<std::string> bits32 = {"uint32_t", "int32_t", "TandreloDeviceType", "TandreloStatusCode", "int"};
        std::map<std::string, std::vector<Width>> widths;
        const std::regex parameters(R"(TANDRELO_CALL\s+(Tandrelo_\w+)\s*\(([^)]*)\))");
        for (auto it = std::sregex_iterator(header_.begin(), header_.end(), parameters);
             it != std::sregex_iterator(); ++it) {
            std::vector<Width>& w = widths[(*it)[1]];
            for (const std::string& p : SplitArguments((*it)[2])) {
                if (p == "void") continue;
                const std::string type = Trim(p.substr(0, p.find_last_of(" *") + 1));
                if (type.find('*') != std::string::npos || pointers.count(type)) {
                    w.push_back(Width::Pointer);
                } else {
                    EXPECT_TRUE(bits32.count(type)) << (*it)[1] << ": unknown type " << type;
                    w.push_back(Width::Bits32);
                }
            }
        }
        return widths;
    }

    // What each prototype of the header returns, by export.
    std::map<std::string, std::string> HeaderResults() const {
        std::map<std::string, std::string> results;
        const std::regex prototype(R"(TANDRELO_API\s+([\w\s\*]+?)\s*TANDRELO_CALL\s+(Tandrelo_\w+)\s*\(([^)]*)\))");
        for (auto it = std::sregex_iterator(header_.begin(), header_.end(), prototype);
             it != std::sregex_iterator(); ++it) {
            results[(*it)[2]] = Trim((*it)[1]);
        }
        return results;
    }

    // Checks each declaration of a language against the exports; all: every
    // export must be declared.
    void Check(const char* language, const std::map<std::string, Declaration>& declared,
               const std::map<std::string, std::string>& resultFor, bool all, Serves serves) {
        const std::map<std::string, std::string> header = HeaderResults();
        const std::map<std::string, std::vector<Width>> widths = HeaderWidths();
        for (const auto& [name, bytes] : exports_) {
            const auto found = declared.find(name);
            if (found == declared.end()) {
                EXPECT_FALSE(all) << language << " does not declare " << name;
                continue;
            }
            const Declaration& d = found->second;
            EXPECT_EQ(d.problem, "") << language << " " << name;
            EXPECT_EQ(d.count, 1) << language << " declares " << name << " more than once";
            ASSERT_TRUE(header.count(name)) << name;
            if (serves == Serves::BothArchitectures) {
                EXPECT_EQ(Describe(d.widths), Describe(widths.at(name)))
                    << language << " " << name << ": the arguments' widths differ from the prototype's";
            } else {
                EXPECT_EQ(X86Bytes(d.widths), bytes) << language << " " << name << ": the arguments take "
                                                     << X86Bytes(d.widths) << " bytes, the export " << bytes;
            }
            const auto expected = resultFor.find(header.at(name));
            ASSERT_NE(expected, resultFor.end()) << header.at(name);
            EXPECT_EQ(d.result, expected->second) << language << " " << name;
        }
        for (const auto& [name, d] : declared) {
            EXPECT_TRUE(exports_.count(name)) << language << " declares " << name << ", which is no export";
        }
    }

    std::map<std::string, int> exports_;
    std::string guide_;
    std::string header_;
};

TEST_F(GuideTest, EveryExportHasItsSectionAndItsPrototype) {
    const std::map<std::string, std::vector<Width>> widths = HeaderWidths();
    for (const auto& [name, bytes] : exports_) {
        EXPECT_NE(guide_.find("### `" + name + "`\n"), std::string::npos) << "no section for " << name;
        ASSERT_TRUE(widths.count(name)) << name << " has no prototype in tandrelo.h";
        EXPECT_EQ(X86Bytes(widths.at(name)), bytes) << name << " in tandrelo.h";
    }
    EXPECT_EQ(widths.size(), exports_.size());
}

TEST_F(GuideTest, CSharpDeclaresEveryExportWithStdCall) {
    std::map<std::string, Declaration> declared;
    const std::regex import(R"re(\[DllImport\(([^\]]*)\)\]\s*public static extern\s+(\w+)\s+\w+\s*\(([^)]*)\);)re");
    const std::regex entryPoint(R"re(EntryPoint\s*=\s*"(\w+)")re");
    // [Out], [In, Out]; not the [] of an array type.
    const std::regex attribute(R"(\[\s*[A-Za-z][^\]]*\])");
    const std::map<std::string, Width> widths = {
        {"int", Width::Bits32},      {"uint", Width::Bits32},          {"IntPtr", Width::Pointer},
        {"UIntPtr", Width::Pointer}, {"byte[]", Width::Pointer},       {"StringBuilder", Width::Pointer},
        {"string", Width::Pointer},  {"Progress", Width::Pointer},     {"long", Width::Bits64},
        {"TransferProc", Width::Pointer},
        {"DeviceEvent", Width::Pointer}, {"DeviceInfo", Width::Pointer},
        {"ulong", Width::Bits64}};
    const std::vector<std::string> blocks = Blocks(guide_, "csharp");
    ASSERT_FALSE(blocks.empty());
    for (const std::string& block : blocks) {
        for (auto it = std::sregex_iterator(block.begin(), block.end(), import); it != std::sregex_iterator(); ++it) {
            const std::string attributes = (*it)[1];
            std::smatch name;
            ASSERT_TRUE(std::regex_search(attributes, name, entryPoint)) << attributes;
            Declaration& d = declared[name[1]];
            ++d.count;
            if (attributes.find("CallingConvention = CallingConvention.StdCall") == std::string::npos) {
                d.problem = "not StdCall";
            }
            d.result = (*it)[2];
            for (std::string p : SplitArguments((*it)[3])) {
                std::istringstream words(std::regex_replace(p, attribute, ""));
                std::string type;
                words >> type;
                const bool byReference = type == "ref" || type == "out";
                if (byReference) words >> type;
                if (!widths.count(type)) d.problem = "unknown type " + type;
                d.widths.push_back(byReference || !widths.count(type) ? Width::Pointer : widths.at(type));
            }
        }
    }
    // A string result would be freed by the marshaller: the static text is an IntPtr.
    Check("C#", declared, {{"TandreloStatusCode", "uint"}, {"int", "int"}, {"void", "void"}, {"const char*", "IntPtr"}},
          true, Serves::BothArchitectures);
    EXPECT_NE(guide_.find("[UnmanagedFunctionPointer(CallingConvention.StdCall)]\n"
                          "    public delegate void Progress(UIntPtr user, uint total);"),
              std::string::npos);
}

// A call given an OVERLAPPED record may write into its buffer after it returns,
// when the marshaller has unpinned a managed array: such a buffer is an IntPtr,
// and the guide shows it pinned.
TEST_F(GuideTest, CSharpOverlappedCallsTakeTheirBufferAsAnAddress) {
    const std::regex import(R"re(EntryPoint\s*=\s*"(\w+)"[^\]]*\]\s*public static extern\s+\w+\s+\w+\s*\(([^)]*)\);)re");
    const std::regex parameter(R"(^(?:\[[^\]]*\]\s*)?(?:(?:ref|out)\s+)?(\S+)\s+(\w+)$)");
    std::set<std::string> overlapped;
    for (const std::string& block : Blocks(guide_, "csharp")) {
        for (auto it = std::sregex_iterator(block.begin(), block.end(), import); it != std::sregex_iterator(); ++it) {
            std::map<std::string, std::string> types;  // name -> type
            for (const std::string& p : SplitArguments((*it)[2])) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(p, m, parameter)) << (*it)[1] << ": " << p;
                types[m[2]] = m[1];
            }
            if (!types.count("overlapped") || !types.count("buffer")) continue;
            overlapped.insert((*it)[1]);
            for (const auto& [name, type] : types) {
                if (name == "setup") continue;  // copied before the call returns
                EXPECT_NE(type, "byte[]") << (*it)[1] << ": " << name;
            }
            EXPECT_EQ(types["buffer"], "IntPtr") << (*it)[1];
        }
    }
    EXPECT_EQ(overlapped, (std::set<std::string>{"Tandrelo_ControlTransfer", "Tandrelo_RecvPipe"}));
    EXPECT_NE(guide_.find("GCHandle pin = GCHandle.Alloc(data, GCHandleType.Pinned);"), std::string::npos);
    EXPECT_NE(guide_.find("Tandrelo.ControlTransfer(device, setup, pin.AddrOfPinnedObject(),"), std::string::npos);
}

TEST_F(GuideTest, PythonDeclaresEveryExportThroughWinDll) {
    std::map<std::string, Declaration> declared;
    const std::regex argtypes(R"((Tandrelo_\w+)\.argtypes\s*=\s*\[([^\]]*)\])");
    const std::regex restype(R"((Tandrelo_\w+)\.restype\s*=\s*(\w+))");
    const std::regex pointer(R"(POINTER\(\w+\))");
    const std::map<std::string, Width> words = {
        {"Device", Width::Pointer},   {"Status", Width::Bits32},   {"c_int32", Width::Bits32},
        {"c_uint32", Width::Bits32},  {"c_int", Width::Bits32},    {"c_void_p", Width::Pointer},
        {"c_char_p", Width::Pointer}, {"c_size_t", Width::Pointer}, {"PROGRESS", Width::Pointer},
        {"TRANSFER_PROC", Width::Pointer},
        {"DEVICE_EVENT", Width::Pointer},
        {"POINTER", Width::Pointer}};
    const std::vector<std::string> blocks = Blocks(guide_, "python");
    ASSERT_FALSE(blocks.empty());
    const std::string& block = blocks.front();
    EXPECT_NE(block.find("lib = ctypes.WinDLL(\"Tandrelo.dll\""), std::string::npos);
    EXPECT_EQ(block.find("CDLL"), std::string::npos);
    EXPECT_NE(block.find("PROGRESS = WINFUNCTYPE(None, c_size_t, c_uint32)"), std::string::npos);
    for (auto it = std::sregex_iterator(block.begin(), block.end(), argtypes); it != std::sregex_iterator(); ++it) {
        Declaration& d = declared[(*it)[1]];
        ++d.count;
        for (const std::string& p : SplitArguments((*it)[2])) {
            const std::string word = std::regex_match(p, pointer) ? "POINTER" : p;
            if (!words.count(word)) d.problem = "unknown type " + p;
            d.widths.push_back(words.count(word) ? words.at(word) : Width::Pointer);
        }
    }
    for (auto it = std::sregex_iterator(block.begin(), block.end(), restype); it != std::sregex_iterator(); ++it) {
        auto found = declared.find((*it)[1]);
        ASSERT_NE(found, declared.end()) << (*it)[1] << " has a restype but no argtypes";
        EXPECT_EQ(found->second.result, "") << (*it)[1] << " has two restypes";
        found->second.result = (*it)[2];
    }
    Check("Python", declared,
          {{"TandreloStatusCode", "Status"}, {"int", "c_int"}, {"void", "None"}, {"const char*", "c_char_p"}}, true,
          Serves::BothArchitectures);
}

// ctypes refuses None for a WINFUNCTYPE argument, and takes bytes where the
// library writes: the guide passes a null PROGRESS, and its table of buffers
// names every call that takes one.
TEST_F(GuideTest, PythonPassesANullProgressAndSaysWhichBuffersEachCallTakes) {
    const std::vector<std::string> blocks = Blocks(guide_, "python");
    ASSERT_FALSE(blocks.empty());
    const std::regex call(R"(lib\.Tandrelo_RecvDataEx\(((?:[^()]|\([^()]*\))*)\))");
    int calls = 0;
    for (const std::string& block : blocks) {
        for (auto it = std::sregex_iterator(block.begin(), block.end(), call); it != std::sregex_iterator(); ++it) {
            const std::vector<std::string> arguments = SplitArguments((*it)[1]);
            ASSERT_EQ(arguments.size(), 6u) << (*it)[0];
            EXPECT_NE(arguments[4], "None") << (*it)[0];
            ++calls;
        }
    }
    EXPECT_GE(calls, 1) << "no Python call of Tandrelo_RecvDataEx";
    EXPECT_NE(guide_.find("`PROGRESS()`"), std::string::npos);
    EXPECT_NE(guide_.find("`cast(None, PROGRESS)`"), std::string::npos);

    const std::size_t at = guide_.find("**Buffers.**", guide_.find("## Python"));
    ASSERT_NE(at, std::string::npos);
    const std::string table = guide_.substr(at, guide_.find("\n\n", guide_.find("\n|", at) + 1) - at);
    const std::regex argtypes(R"((Tandrelo_\w+)\.argtypes\s*=\s*\[([^\]]*)\])");
    const std::regex buffer(R"(\bc_void_p\b|\bc_char_p\b|POINTER\(c_char\))");
    int buffered = 0;
    for (auto it = std::sregex_iterator(blocks.front().begin(), blocks.front().end(), argtypes);
         it != std::sregex_iterator(); ++it) {
        const std::string types = (*it)[2];
        if (!std::regex_search(types, buffer)) continue;
        ++buffered;
        EXPECT_NE(table.find("`" + std::string((*it)[1]) + "`"), std::string::npos)
            << (*it)[1] << " takes a buffer but the table of buffers does not name it";
    }
    EXPECT_GE(buffered, 18);
}

// Declare statements of classic VB and VBA: whatever goes ByRef is an address;
// ByVal, the types' widths.
std::map<std::string, Declaration> ClassicDeclarations(const std::string& block, const std::regex& declare,
                                                       const std::map<std::string, Width>& byValue) {
    std::map<std::string, Declaration> declared;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), declare); it != std::sregex_iterator(); ++it) {
        Declaration& d = declared[(*it)[1]];
        ++d.count;
        d.result = (*it)[3];
        for (const std::string& p : SplitArguments((*it)[2])) {
            const std::string type = Trim(p.substr(p.rfind(" As ") + 4));
            if (p.rfind("ByRef ", 0) == 0) {
                d.widths.push_back(Width::Pointer);
            } else if (p.rfind("ByVal ", 0) != 0) {
                d.problem = "neither ByVal nor ByRef: " + p;
            } else if (!byValue.count(type)) {
                d.problem = "ByVal " + type;
            } else {
                d.widths.push_back(byValue.at(type));
            }
        }
    }
    return declared;
}

TEST_F(GuideTest, VisualBasicDeclarationsMatchTheExportsTheyName) {
    // VB.NET: Integer is 32 bits and Long 64; IntPtr and ByRef are pointers.
    std::map<std::string, Declaration> net;
    const std::regex import(R"re(<DllImport\("Tandrelo.dll", EntryPoint:="(\w+)"([^>]*)>\s*Public Function \w+\((.*)\) As (\w+)\n)re");
    const std::map<std::string, Width> netWidths = {
        {"Integer", Width::Bits32}, {"UInteger", Width::Bits32},     {"IntPtr", Width::Pointer},
        {"Byte()", Width::Pointer}, {"StringBuilder", Width::Pointer}, {"String", Width::Pointer},
        {"Long", Width::Bits64},    {"ULong", Width::Bits64}};
    const std::vector<std::string> netBlocks = Blocks(guide_, "vbnet");
    ASSERT_EQ(netBlocks.size(), 1u);
    for (auto it = std::sregex_iterator(netBlocks[0].begin(), netBlocks[0].end(), import);
         it != std::sregex_iterator(); ++it) {
        Declaration& d = net[(*it)[1]];
        ++d.count;
        if (std::string((*it)[2]).find("CallingConvention:=CallingConvention.StdCall") == std::string::npos) {
            d.problem = "not StdCall";
        }
        d.result = (*it)[4];
        for (const std::string& p : SplitArguments((*it)[3])) {
            const std::string type = Trim(p.substr(p.rfind(" As ") + 4));
            if (!netWidths.count(type)) d.problem = "unknown type " + type;
            const bool byReference = p.find("ByRef ") != std::string::npos;
            d.widths.push_back(byReference || !netWidths.count(type) ? Width::Pointer : netWidths.at(type));
        }
    }
    EXPECT_GE(net.size(), 8u);
    Check("VB.NET", net, {{"TandreloStatusCode", "UInteger"}, {"int", "Integer"}, {"const char*", "IntPtr"}}, false,
          Serves::BothArchitectures);

    // VB6 and 32-bit VBA, 32-bit only: Long is 32 bits, and so is a handle.
    const std::vector<std::string> vb6Blocks = Blocks(guide_, "vb6");
    ASSERT_EQ(vb6Blocks.size(), 1u);
    const std::map<std::string, Declaration> vb6 = ClassicDeclarations(
        vb6Blocks[0], std::regex(R"re(Declare Function (Tandrelo_\w+) Lib "Tandrelo.dll" \((.*)\) As (\w+)\n)re"),
        {{"Long", Width::Bits32}, {"String", Width::Pointer}});
    EXPECT_GE(vb6.size(), 5u);
    Check("VB6", vb6, {{"TandreloStatusCode", "Long"}, {"int", "Long"}}, false, Serves::X86Only);

    // VBA 7 (64-bit Office too): PtrSafe, and a handle is a LongPtr.
    const std::vector<std::string> vbaBlocks = Blocks(guide_, "vba");
    ASSERT_EQ(vbaBlocks.size(), 1u);
    const std::map<std::string, Declaration> vba = ClassicDeclarations(
        vbaBlocks[0],
        std::regex(R"re(Declare PtrSafe Function (Tandrelo_\w+) Lib "Tandrelo.dll" \((.*)\) As (\w+)\n)re"),
        {{"Long", Width::Bits32}, {"LongPtr", Width::Pointer}, {"String", Width::Pointer}});
    EXPECT_EQ(vba.size(), vb6.size()) << "64-bit VBA declares other calls than VB6";
    Check("VBA", vba, {{"TandreloStatusCode", "Long"}, {"int", "Long"}}, false, Serves::BothArchitectures);
}

TEST_F(GuideTest, TheCExampleIsTheFileTheBuildCompiles) {
    const std::string example = WithoutCarriageReturns(Source("docs/examples/send_receive.c"));
    ASSERT_FALSE(example.empty());
    bool found = false;
    for (const std::string& block : Blocks(guide_, "c")) found = found || block == example;
    EXPECT_TRUE(found) << "the guide's example differs from docs/examples/send_receive.c";
}

TEST_F(GuideTest, TheStrcodeTableHoldsEveryWorkedExample) {
    std::istringstream examples(WithoutCarriageReturns(Source("tests/data/strcode_examples.tsv")));
    std::string line;
    int rows = 0;
    while (std::getline(examples, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string row = "| `" + line.substr(0, tab) + "` | " + line.substr(tab + 1) + " |\n";
        EXPECT_NE(guide_.find(row), std::string::npos) << "missing: " << row;
        ++rows;
    }
    EXPECT_GE(rows, 20);
}

}  // namespace
