/*
 * Turns the argument list into one Invocation that names a command and its settings, or into an
 * error sentence, and holds the help texts. Parsing goes in passes: the words are first split into
 * arguments and options, then the first argument picks the command from kCommands, then the
 * options write their values into the Invocation, and last the remaining arguments are matched
 * against the list that the command wants. The options must be applied before that match, because
 * a file given with --raw removes TEXT from the list. kCommands and kOptions are constant tables,
 * so the parser keeps no state between calls.
 */
#include "command_line.h"

#include <cctype>
#include <cstdlib>

namespace cli {

namespace {

constexpr uint32_t kMaxTail = 1000000;

// The exit codes 10 to 17 listed in this text are positions in kStatusOrder of format.cpp plus 10,
// so the two have to change together. The TYPE range of -2 to 14 is likewise repeated in ParseType
// and in TypeTable.
const char kToolHelp[] =
    "tandrelo: try a device from the terminal, through Tandrelo.dll.\n"
    "\n"
    "Usage: tandrelo COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  types                  every device type code and its name\n"
    "  list                   the devices attached, and whether another program\n"
    "                         holds each (nothing is opened)\n"
    "  send TYPE TEXT         open a device of TYPE, send TEXT, close it\n"
    "  recv TYPE COUNT        open a device, receive up to COUNT bytes and print them\n"
    "                         in strcode ([02][41]...), close it\n"
    "  xfer TYPE TEXT COUNT   send TEXT, then receive up to COUNT bytes; print the\n"
    "                         reply decoded and as a hex dump\n"
    "  stream TYPE            print what the device sends, in strcode, until Ctrl+C\n"
    "  watch TYPE             print each arrival and removal of a device of TYPE,\n"
    "                         with a time stamp, until interrupted (Ctrl+C)\n"
    "  log                    the error log beside the DLL, newest line last\n"
    "  trace FILE             a trace file of the library, one line per transfer\n"
    "  help [COMMAND]         this text, or a command's (also: COMMAND --help)\n"
    "\n"
    "TYPE is a device type code from -2 to 14 (\"tandrelo types\" lists them): -2 is\n"
    "the stub device, -1 any type, 0 and 10 families of types. The first device of\n"
    "the type that no other program holds is opened.\n"
    "\n"
    "TEXT is strcode: characters stand for themselves, and a byte in brackets is\n"
    "given by its control-character name ([STX], [CR], [LF], [FF*] for form feed)\n"
    "or in hexadecimal ([1B], [FF]). Quote it for the shell: \"[STX]PING[ETX]\".\n"
    "\n"
    "Options (each command takes those its help names):\n"
    "  --timeout MS   how long one transfer may take, in milliseconds (default\n"
    "                 2000; \"infinite\" waits without limit)\n"
    "  --pipe N       the pipe a reply is read from, 0 or 1 (default 0); the\n"
    "                 library always sends on pipe 0\n"
    "  --raw FILE     send, xfer: send the bytes of FILE instead of TEXT;\n"
    "                 recv: save the bytes received to FILE\n"
    "  --chunked      recv: receive in 512-byte chunks (Tandrelo_RecvDataEx), with\n"
    "                 a progress bar on standard error\n"
    "  --tail N       log: only the last N lines (0: none)\n"
    "  --path PATH    send, recv, xfer: open the device at PATH (as \"tandrelo list\"\n"
    "                 shows it) as TYPE, rather than the first free one\n"
    "  --for MS       watch: stop after MS milliseconds\n"
    "  --help, -h     help of the tool or of the command\n"
    "  --version      the DLL's name and version\n"
    "Options go anywhere after the command; \"--\" ends them (for a TEXT that\n"
    "starts with '-').\n"
    "\n"
    "Exit codes:\n"
    "   0  done\n"
    "   1  the command line is wrong, or empty (the usage is shown)\n"
    "   2  a file could not be read or written\n"
    "   3  Tandrelo.dll could not be loaded (it lies beside tandrelo.exe)\n"
    "  10  IoError        11  NoDevice       12  BadHandle      13  BadParameter\n"
    "  14  NoMemory       15  NoEvent        16  DeviceBusy     17  Timeout\n"
    "  19  a status this tool does not know\n"
    "A failed call is shown on standard error with its status by name and value\n"
    "and, for IoError and NoEvent (a failed Windows call), the Windows error.\n"
    "\n"
    "The DLL is the Tandrelo.dll beside tandrelo.exe. Its settings file\n"
    "Tandrelo.ini and its error log Tandrelo.log lie beside it. To use the stub\n"
    "device program on this machine, start \"tandrelo-stub --echo\" and write\n"
    "Tandrelo.ini with\n"
    "    [Stub]\n"
    "    IpAddress=.\n"
    "then: tandrelo xfer -2 \"[STX]PING[ETX]\" 16\n";

const char kTypesHelp[] =
    "Usage: tandrelo types\n"
    "\n"
    "Lists every device type code from -2 to 14 with the name the library gives\n"
    "it (Tandrelo_GetDriverIdName) and how a device of the type is reached. The\n"
    "codes -1, 0 and 10 are requests that try other types in turn; 7 finds no\n"
    "device.\n";

const char kListHelp[] =
    "Usage: tandrelo list\n"
    "\n"
    "Lists every device found for each type that stands for devices: its type,\n"
    "instance number, state, vendor and product id and serial number where its\n"
    "path carries them (Tandrelo_GetDeviceInfo), and path. Nothing is opened:\n"
    "devices that other programs use are not disturbed. Two devices of one type\n"
    "are told apart by serial; \"--path PATH\" opens the one meant.\n"
    "\n"
    "State: \"free\" (an open of the type can take it), \"held\" (another open, in\n"
    "any program, has claimed it; an open of the type skips it), or \"unknown\".\n"
    "\n"
    "Type 8 devices are listed when the driver's name \\\\.\\Kestrune<n> exists. The\n"
    "stub device (-2) has one fixed path; its row says whether a stub device\n"
    "program answers on the host that Tandrelo.ini names. Its state is \"no host\"\n"
    "when Tandrelo.ini names no usable stub host, and \"absent\" when no stub\n"
    "device program answers there. A device of type 14 is also listed under\n"
    "type 9, which takes every device of its class.\n";

const char kSendHelp[] =
    "Usage: tandrelo send TYPE TEXT [--timeout MS] [--path PATH]\n"
    "       tandrelo send TYPE --raw FILE [--timeout MS] [--path PATH]\n"
    "\n"
    "Opens the first free device of TYPE, sends TEXT (strcode, through\n"
    "Tandrelo_SendStrcode) or the bytes of FILE (Tandrelo_SendData), and closes\n"
    "the device. Sends always go on pipe 0.\n"
    "\n"
    "Example: tandrelo send 8 \"[STX]STATUS?[ETX][CR][LF]\"\n";

// The limit 1048576 is kMaxCount (1 << 20) written out, so the text does not follow when the
// constant changes. --chunked together with --pipe 1 is refused at the end of ParseCommandLine.
const char kRecvHelp[] =
    "Usage: tandrelo recv TYPE COUNT [--timeout MS] [--pipe N] [--raw FILE] [--chunked]\n"
    "                     [--path PATH]\n"
    "\n"
    "Opens the first free device of TYPE, receives up to COUNT bytes (1 to\n"
    "1048576) and closes the device. The reply is printed in strcode, as\n"
    "Tandrelo_RecvStrcodePipe gives it: [02][41][03], and as a hex dump. With\n"
    "--raw FILE the bytes are saved to FILE instead (Tandrelo_RecvDataPipe).\n"
    "\n"
    "--chunked receives through Tandrelo_RecvDataEx: 512-byte chunks on pipe 0,\n"
    "until a chunk is shorter or COUNT bytes have come, with a progress bar on\n"
    "standard error; the time-out then applies to each chunk.\n"
    "\n"
    "Example: tandrelo recv 8 64 --timeout 5000\n";

// With --raw, COUNT moves up into the second place, so "xfer -2 --raw ping.bin 16" reads 16 as
// COUNT and not as TEXT.
const char kXferHelp[] =
    "Usage: tandrelo xfer TYPE TEXT COUNT [--timeout MS] [--pipe N] [--path PATH]\n"
    "       tandrelo xfer TYPE --raw FILE COUNT [--timeout MS] [--pipe N] [--path PATH]\n"
    "\n"
    "Opens the first free device of TYPE, sends TEXT (strcode) or the bytes of\n"
    "FILE, receives up to COUNT bytes on the pipe (--pipe, default 0), and closes\n"
    "the device. The reply is printed decoded (written as strcode that would send\n"
    "the same bytes) and as a hex dump.\n"
    "\n"
    "Example, against the stub device program (tandrelo-stub --echo):\n"
    "    tandrelo xfer -2 \"[STX]PING[ETX]\" 16\n";

const char kLogHelp[] =
    "Usage: tandrelo log [--tail N]\n"
    "\n"
    "Prints the error log that lies beside the DLL (Tandrelo.log), oldest line\n"
    "first and newest last; with --tail N only the last N lines (--tail 0 prints\n"
    "nothing). Reading the log never keeps the library from writing it. Each line is a\n"
    "time stamp, the call that failed, its status and the operating system's\n"
    "error. [ErrorLog] Enable=0 in Tandrelo.ini switches the log off.\n";

const char kTraceHelp[] =
    "Usage: tandrelo trace FILE [--hex] [--device N]\n"
    "\n"
    "Prints a trace file that the library wrote ([Trace] File= in Tandrelo.ini,\n"
    "or TANDRELO_TRACE), one line per transfer: the time it was submitted, the\n"
    "device number, the direction and pipe, the bytes moved (of the bytes asked\n"
    "for), the status, how long it took and its first bytes as strcode. Opens\n"
    "and closes of devices have lines of their own. --hex adds a hex dump of all\n"
    "the bytes of each transfer; --device N shows only device N.\n"
    "\n"
    "A file that is not a trace, or one cut short, is reported (what was read\n"
    "before the cut is printed) and the exit code is 2.\n"
    "\n"
    "Example: tandrelo trace session.pcapng --device 1\n";

const char kStreamHelp[] =
    "Usage: tandrelo stream TYPE [--pipe N]\n"
    "\n"
    "Opens the first free device of TYPE and prints what it sends on the pipe\n"
    "(--pipe, default 0), in strcode, one line per transfer, with four receives\n"
    "in flight (Tandrelo_SubmitRecv), until Ctrl+C; then closes the device.\n"
    "\n"
    "Example: tandrelo stream 8\n";
const char kWatchHelp[] =
    "Usage: tandrelo watch TYPE [--for MS]\n"
    "\n"
    "Watches TYPE (a type, a request -1, 0 or 10, or -2 for the stub device) with\n"
    "Tandrelo_WatchDevices: first the devices already there, as arrivals, then\n"
    "one line per arrival or removal, with the local time, until Ctrl+C (or MS ms\n"
    "with --for). The stub device is looked for every 100 ms.\n"
    "\n"
    "Example: tandrelo watch -1\n"
    "    12:00:01.250  arrived  8  \\\\.\\Kestrune0\n";

// Shown for "help help". The form "help --help" leads to an empty topic and so to the tool's own
// text instead.
const char kHelpHelp[] =
    "Usage: tandrelo help [COMMAND]\n"
    "\n"
    "The help of the tool, or of one command.\n";

struct CommandInfo {
    const char* name;
    Command command;
    const char* help;
};

// A typed command is known only through a row here: FindCommand looks up the word, CommandName
// goes the other way and HelpText takes the last field. Command::Version has no row since it is
// asked for with an option, and CommandName relies on that for its fallback.
const CommandInfo kCommands[] = {
    {"types", Command::Types, kTypesHelp}, {"list", Command::List, kListHelp},
    {"send", Command::Send, kSendHelp},    {"recv", Command::Recv, kRecvHelp},
    {"xfer", Command::Xfer, kXferHelp},    {"log", Command::Log, kLogHelp},
    {"trace", Command::Trace, kTraceHelp},
    {"stream", Command::Stream, kStreamHelp},

    {"watch", Command::Watch, kWatchHelp},
    {"help", Command::Help, kHelpHelp},
};

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& info : kCommands) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

// Looks at the characters from position from onward, and is false when there are none, so a lone
// "-" checked from 1 is not a number.
bool IsDigits(const std::string& s, std::size_t from = 0) {
    if (s.size() <= from) return false;
    for (std::size_t i = from; i < s.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative values other than EOF,
        // which a byte above 127 becomes where char is signed.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// A negative number such as a TYPE of -2 is an argument, not an option.
bool LooksLikeOption(const std::string& word) {
    // A lone "-" is too short and stays an argument, while "--" passes as an option so that the
    // scan can see it end the options. "-2" fails on its digit.
    return word.size() >= 2 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// Decimal, or hexadecimal after 0x; no sign.
bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* value) {
    // A bare "0x" is not taken as a prefix: it is read as decimal and fails at the x. A leading
    // zero does not mean octal, so "010" is 10 and "0x10" is 16.
    std::size_t from = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        from = 2;
        base = 16;
    }
    if (text.size() <= from) return false;
    uint64_t result = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c)) {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            digit = std::tolower(c) - 'a' + 10;
        } else {
            return false;
        }
        // The check after each digit keeps result at or below max, so the next step stays below
        // 2^36 and cannot overflow 64 bits however long the text is. With max 1, "12" is refused
        // at its second digit, and *value is left untouched.
        result = result * base + digit;
        if (result > max) return false;
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

// Accepts -2 to 14 in decimal only, with a minus sign but no plus sign. *type is written only on
// success.
bool ParseType(const std::string& text, int32_t* type) {
    const bool negative = !text.empty() && text[0] == '-';
    // Four characters at most keep strtol far from its overflow, and still allow leading zeros:
    // "0008" gives 8, "00008" is refused.
    if (!IsDigits(text, negative ? 1 : 0) || text.size() > 4) return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < -2 || value > 14) return false;
    *type = static_cast<int32_t>(value);
    return true;
}

// The largest number accepted, 4294967295, equals kWaitWithoutLimit, so typing it means the same
// as "infinite".
bool ParseTimeout(const std::string& text, uint32_t* timeout) {
    if (text == "infinite" || text == "inf") {
        *timeout = kWaitWithoutLimit;
        return true;
    }
    return ParseUnsigned(text, 0xFFFFFFFFu, timeout);
}

// One bit for each command, so that an option can carry its commands in one unsigned: Send, Recv
// and Xfer are 4, 5 and 6, which gives 16 + 32 + 64 = 112. An enumerator value of 32 would shift
// past the end of a 32-bit unsigned.
constexpr unsigned Of(Command command) { return 1u << static_cast<int>(command); }

// Takes an option's value into the invocation; the error text without the
// command's name in front, or empty.
using ApplyOption = std::string (*)(const std::string& value, Invocation& inv);

// Describes one option to both passes: the scan needs name and takesValue to know whether the next
// word belongs to it, and commands and apply are used once the command is known.
struct OptionInfo {
    const char* name;  // with its dashes
    bool takesValue;
    unsigned commands;  // the commands that accept it, as Of() bits
    ApplyOption apply;
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in
// ApplyOption. Those that take a value check it themselves, and the caller puts the command's name
// before the text they return.
const OptionInfo kOptions[] = {
    {"--timeout", true, Of(Command::Send) | Of(Command::Recv) | Of(Command::Xfer),
     [](const std::string& value, Invocation& inv) -> std::string {
         if (ParseTimeout(value, &inv.timeoutMs)) return "";
         return "--timeout takes milliseconds (0 to 4294967295) or \"infinite\", not '" + value + "'";
     }},
    {"--pipe", true, Of(Command::Recv) | Of(Command::Xfer) | Of(Command::Stream),
     [](const std::string& value, Invocation& inv) -> std::string {
         if (ParseUnsigned(value, 1, &inv.pipe)) return "";
         return "--pipe takes 0 or 1, not '" + value + "'";
     }},
    {"--raw", true, Of(Command::Send) | Of(Command::Recv) | Of(Command::Xfer),
     [](const std::string& value, Invocation& inv) -> std::string {
         // An empty value has to be refused because an empty rawFile means that the bytes come
         // from TEXT; "--raw=" would otherwise count as not given.
         if (value.empty()) return "--raw needs a file name";
         inv.rawFile = value;
         return "";
     }},
    {"--chunked", false, Of(Command::Recv),
     [](const std::string&, Invocation& inv) -> std::string {
         inv.chunked = true;
         return "";
     }},
    {"--hex", false, Of(Command::Trace),
     [](const std::string&, Invocation& inv) -> std::string {
         inv.hex = true;
         return "";
     }},
    {"--device", true, Of(Command::Trace),
     [](const std::string& value, Invocation& inv) -> std::string {
         if (ParseUnsigned(value, 65535, &inv.device) && inv.device != 0) return "";
         return "--device takes a device number from 1 to 65535, not '" + value + "'";
     }},
    {"--path", true, Of(Command::Send) | Of(Command::Recv) | Of(Command::Xfer),
     [](const std::string& value, Invocation& inv) -> std::string {
         if (value.empty()) return "--path needs a device path";
         inv.path = value;
         return "";
     }},
    {"--for", true, Of(Command::Watch),
     [](const std::string& value, Invocation& inv) -> std::string {
         // The maximum stops one short of kWaitWithoutLimit, so no number typed can be mistaken
         // for watching without end.
         if (ParseUnsigned(value, 0xFFFFFFFEu, &inv.watchMs)) return "";
         return "--for takes milliseconds, not '" + value + "'";
     }},
    {"--tail", true, Of(Command::Log),
     [](const std::string& value, Invocation& inv) -> std::string {
         // Set apart from tail because 0 is a valid value: "--tail 0" and no --tail both leave
         // tail at 0 and differ only in this flag.
         inv.tailGiven = true;
         if (ParseUnsigned(value, kMaxTail, &inv.tail)) return "";
         return "--tail takes a number of lines, not '" + value + "'";
     }},
};

const OptionInfo* FindOption(const std::string& name) {
    for (const OptionInfo& info : kOptions) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

// An option as found in the scan, kept until the command is known. info points into kOptions and
// is not null once stored; value stays empty for an option that takes none.
struct Option {
    const OptionInfo* info;
    std::string name;  // with its dashes
    std::string value;
};

// ok keeps its default of false and the Invocation its defaults, so what was parsed before the
// error does not reach the caller.
ParseResult Fail(const std::string& error) {
    ParseResult result;
    result.error = error;
    return result;
}

}  // namespace

const char* CommandName(Command command) {
    for (const CommandInfo& info : kCommands) {
        if (info.command == command) return info.name;
    }
    return "--version";
}

std::string HelpText(const std::string& topic) {
    if (topic.empty()) return kToolHelp;
    const CommandInfo* info = FindCommand(topic);
    return info != nullptr ? info->help : "";
}

// Stops at the first error, and scan errors come before those of the command, its options and its
// arguments. An unknown option therefore hides --help, while a bad value does not: "send --pipe 7
// --help" shows the help, since values are checked only after help has been dealt with.
ParseResult ParseCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::vector<Option> options;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (optionsEnded || !LooksLikeOption(word)) {
            words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            help = true;
            continue;
        }
        if (word == "--version") {
            version = true;
            continue;
        }
        Option option;
        // Only the first '=' splits, so "--path=a=b" has the value "a=b". Without one, find gives
        // npos and substr returns the whole word.
        const std::size_t equals = word.find('=');
        option.name = word.substr(0, equals);
        option.info = FindOption(option.name);
        if (option.info == nullptr) return Fail("unknown option " + option.name);
        if (equals != std::string::npos) {
            if (!option.info->takesValue) return Fail(option.name + " takes no value");
            option.value = word.substr(equals + 1);
        } else if (option.info->takesValue) {
            if (i + 1 >= args.size()) return Fail(option.name + " needs a value");
            // The next word is taken as it stands, even when it starts with '-' or is "--", and
            // ++i keeps the loop from reading it again.
            option.value = args[++i];
        }
        options.push_back(option);
    }

    ParseResult result;
    Invocation& inv = result.invocation;
    if (words.empty()) {
        // Without a command, --version counts only on its own. "--help" alone, or with --version,
        // falls through to ok with Command::Help and an empty topic, the defaults of Invocation,
        // which stand for the tool's help.
        if (version && !help && options.empty()) {
            inv.command = Command::Version;
        } else if (!options.empty()) {
            return Fail("no command given before " + options.front().name);
        } else if (!help) {
            result = Fail("no command given");
            // Set when there is neither an argument nor an option to complain about; errors that
            // come straight from Fail leave it false.
            result.showUsage = true;
            return result;
        }
        result.ok = true;
        return result;
    }

    const CommandInfo* info = FindCommand(words[0]);
    if (info == nullptr) return Fail("unknown command '" + words[0] + "'");
    const std::string name = info->name;
    // Handled before the arguments and option values are looked at, so "xfer --help" works without
    // TYPE or TEXT. It also wins over --version.
    if (help) {
        inv.command = Command::Help;
        inv.topic = name == "help" ? "" : name;
        result.ok = true;
        return result;
    }
    if (version) return Fail("--version takes no command");
    inv.command = info->command;

    if (inv.command == Command::Help) {
        if (!options.empty()) return Fail("help takes no options");
        if (words.size() > 2) return Fail("help: too many arguments");
        if (words.size() == 2) {
            if (FindCommand(words[1]) == nullptr) return Fail("help: no command '" + words[1] + "'");
            inv.topic = words[1] == "help" ? "help" : words[1];
        }
        result.ok = true;
        return result;
    }

    // Runs in the order typed, so of a repeated option the last value stays: "--timeout 5
    // --timeout 9" leaves 9.
    for (const Option& option : options) {
        if ((option.info->commands & Of(inv.command)) == 0) {
            if (inv.command == Command::Send && option.name == "--pipe") {
                return Fail("send: --pipe would change nothing: the library sends on pipe 0 "
                            "whatever pipe it is given");
            }
            return Fail(name + ": " + option.name + " is not an option of " + name);
        }
        const std::string error = option.info->apply(option.value, inv);
        if (!error.empty()) return Fail(name + ": " + error);
    }

    // The words after the command, in the order the command's usage names them.
    std::vector<std::string> wanted;
    switch (inv.command) {
    case Command::Send:
        wanted = inv.rawFile.empty() ? std::vector<std::string>{"TYPE", "TEXT"}
                                     : std::vector<std::string>{"TYPE"};
        break;
    case Command::Recv:
        wanted = {"TYPE", "COUNT"};
        break;
    case Command::Stream:
    case Command::Watch:
        wanted = {"TYPE"};
        break;
    case Command::Xfer:
        wanted = inv.rawFile.empty() ? std::vector<std::string>{"TYPE", "TEXT", "COUNT"}
                                     : std::vector<std::string>{"TYPE", "COUNT"};
        break;
    case Command::Trace:
        wanted = {"FILE"};
        break;
    // types, list and log take no arguments, so wanted stays empty and one word more is an error.
    default:
        break;
    }
    const std::size_t given = words.size() - 1;
    // The index given is the first place not filled: "xfer 8 PING" has two arguments, and
    // wanted[2] is COUNT.
    if (given < wanted.size()) return Fail(name + ": " + wanted[given] + " is missing");
    if (given > wanted.size()) {
        if (!inv.rawFile.empty() && (inv.command == Command::Send || inv.command == Command::Xfer)) {
            return Fail(name + ": give TEXT or --raw FILE, not both");
        }
        // words also holds the command, so this is the first surplus argument: for "recv 8 64 9"
        // it is words[3], the 9.
        return Fail(name + ": too many arguments (from '" + words[wanted.size() + 1] + "')");
    }
    // The entries of wanted also choose the branch here. A new kind of argument needs a branch
    // before the last one, as everything that is not TYPE, TEXT or FILE is read as COUNT.
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const std::string& word = words[k + 1];
        if (wanted[k] == "TYPE") {
            if (!ParseType(word, &inv.type)) {
                return Fail(name + ": TYPE must be a number from -2 to 14, not '" + word + "'");
            }
        } else if (wanted[k] == "TEXT") {
            inv.text = word;
        } else if (wanted[k] == "FILE") {
            inv.traceFile = word;
        } else if (!ParseUnsigned(word, kMaxCount, &inv.count) || inv.count == 0) {
            return Fail(name + ": COUNT must be a number of bytes from 1 to " +
                        std::to_string(kMaxCount) + ", not '" + word + "'");
        }
    }
    // Only --pipe moves the pipe off 0.
    if (inv.chunked && inv.pipe != 0) {
        return Fail("recv: --chunked receives on pipe 0 only");
    }
    result.ok = true;
    return result;
}

}  // namespace cli
