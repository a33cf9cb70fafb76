// The command line of tandrelo.exe: what it asks for, and the help texts.
// Pure string work, so that it is tested without a device or the DLL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum class Command { Help, Version, Types, List, Send, Recv, Xfer, Log, Trace, Stream, Watch };

constexpr uint32_t kDefaultTimeoutMs = 2000;
constexpr uint32_t kWaitWithoutLimit = 0xFFFFFFFF;
// The most bytes one receive asks for; the strcode text of a reply takes four
// characters a byte.
constexpr uint32_t kMaxCount = 1u << 20;

struct Invocation {
    Command command = Command::Help;
    // Help: the command asked about; empty for the tool.
    std::string topic;
    int32_t type = 0;
    // send, xfer: the strcode text; empty when rawFile is the source.
    std::string text;
    // recv, xfer: the most bytes to receive.
    uint32_t count = 0;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    // recv, xfer: the pipe the reply is read from.
    uint32_t pipe = 0;
    // send, xfer: the bytes to send; recv: where the bytes received go.
    std::string rawFile;
    bool chunked = false;
    // log: with tailGiven, only the last tail lines (none for 0); else all.
    uint32_t tail = 0;
    bool tailGiven = false;
    // trace: the file, full hex dumps, and the one device to show (0: all).
    std::string traceFile;
    bool hex = false;
    uint32_t device = 0;
    // send, recv, xfer: the device path to open (Tandrelo_OpenDevicePath);
    // empty opens the first free device of the type.
    std::string path;
    // watch: how long to watch; kWaitWithoutLimit until interrupted.
    uint32_t watchMs = kWaitWithoutLimit;
};

struct ParseResult {
    bool ok = false;
    Invocation invocation;
    std::string error;  // when not ok: what is wrong, for "tandrelo: <error>"
    // When not ok: nothing was asked at all, and the tool's usage says what can be.
    bool showUsage = false;
};

// args: the arguments after the program's name. A word that starts with '-'
// and a digit is a number (a TYPE such as -2), not an option; "--" makes every
// later word an argument.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// The help of the tool (empty topic) or of one command; empty for a topic that
// is no command.
std::string HelpText(const std::string& topic);

// The command's name as typed ("xfer"); "help" for Help and "--version" for Version.
const char* CommandName(Command command);

}  // namespace cli
