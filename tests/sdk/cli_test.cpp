// tandrelo.exe run as a user runs it, against simulated devices and the stub
// device program, and the guide's example program the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "device_notice.h"
#include "sim_device.h"
#include "support/library_dir.h"
#include "tandrelo.h"

namespace {

using testkit::Output;

using OpenDeviceFn = StatusCode(TANDRELO_CALL*)(TandreloDevice*, DeviceType*);
using CloseDeviceFn = StatusCode(TANDRELO_CALL*)(TandreloDevice);
using SendDataFn = StatusCode(TANDRELO_CALL*)(TandreloDevice, const void*, uint32_t*, uint32_t);

// The fixture object is built anew for each test, and cli_ with it, so an ini file, log or raw
// file written by one test is not seen by the next. Devices belong to the test that attaches them
// and go with their unique_ptr.
class CliTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Tests here count output lines and expect
    // fixed instance numbers, so a device left attached from elsewhere would upset them.
    static void SetUpTestSuite() { devsim::RemoveLeftoverDevices(); }

    Output Run(const std::vector<std::string>& args) const { return cli_.Run(args); }

    // A type-8 device: \\.\Kestrune<n>, one handle for both directions.
    static std::unique_ptr<devsim::SimDevice> Kestrune(devsim::Refusal refusal = devsim::Refusal::None) {
        devsim::AttachOptions options;
        options.refusal = refusal;
        return devsim::SimDevice::Attach(TypeKT4100Kestrune, options);
    }

    // Takes the same bare file name that is passed to the tool, which works because the tool
    // resolves relative names against its own test directory. Inside the fixture this name hides
    // the Win32 ReadFile.
    std::string ReadFile(const std::string& name) const {
        return testkit::ReadFileBytes(cli_.Path(name));
    }

    testkit::ProgramDir cli_{"tandrelo.exe"};
};

// Streamed into failed checks, so that an unexpected exit code comes with what the program
// printed.
std::string Describe(const Output& output) {
    return "exit " + std::to_string(output.exitCode) + "\nstdout:\n" + output.out + "stderr:\n" + output.err;
}

// The line of the output that contains the text; empty when none does.
std::string LineWith(const std::string& output, const std::string& text) {
    // Only the first occurrence counts, so the text must be specific enough to hit the wanted
    // line. An empty result makes a following find() fail, which is how a missing line shows up in
    // the tests.
    const std::size_t at = output.find(text);
    if (at == std::string::npos) return "";
    const std::size_t start = output.rfind('\n', at);
    const std::size_t end = output.find('\n', at);
    // On the first line start is npos and start + 1 wraps to 0, so the length is right there too.
    // Looking for "c" in "a\nbc\nd": at is 3, start 1, end 4, which gives substr(2, 2), "bc".
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end == std::string::npos ? std::string::npos : end - (start + 1));
}

// The help of a command must be the same text whether asked for as "send --help" or "help send",
// and the general help must list that command indented by two spaces. rfind(text, 0) == 0 is a
// starts-with test, used throughout these tests.
TEST_F(CliTest, HelpNamesEveryCommandAndTheExitCodes) {
    const Output tool = Run({"--help"});
    ASSERT_EQ(tool.exitCode, 0u) << Describe(tool);
    EXPECT_NE(tool.out.find("Exit codes:"), std::string::npos);
    EXPECT_NE(tool.out.find("17  Timeout"), std::string::npos);
    for (const char* command : {"types", "list", "send", "recv", "xfer", "log", "stream"}) {
        const Output help = Run({command, "--help"});
        EXPECT_EQ(help.exitCode, 0u) << command;
        EXPECT_EQ(help.out.rfind(std::string("Usage: tandrelo ") + command, 0), 0u) << help.out;
        EXPECT_EQ(Run({"help", command}).out, help.out) << command;
        EXPECT_NE(tool.out.find(std::string("  ") + command), std::string::npos) << command;
    }
}

// Usage shown because of a mistake goes to standard error and standard output stays empty, so a
// script reading the output doesn't take it for data.
TEST_F(CliTest, NoArgumentsShowTheUsageAndFail) {
    const Output output = Run({});
    EXPECT_EQ(output.exitCode, 1u) << Describe(output);
    EXPECT_EQ(output.err.rfind("tandrelo: try a device from the terminal", 0), 0u) << output.err;
    EXPECT_NE(output.err.find("Usage: tandrelo COMMAND"), std::string::npos);
    EXPECT_EQ(output.out, "");
}

TEST_F(CliTest, CommandLineMistakesExitWithOneAndSayWhatIsWrong) {
    // Each case stops at a different check: the command name, the number of arguments, the range
    // of TYPE (15 is one past the last code) and an option's value. The second also shows that -2
    // is read as a TYPE and not as an option, since the complaint is about COUNT.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"bogus"}, "unknown command 'bogus'"},
        {{"xfer", "-2", "[STX]PING[ETX]"}, "xfer: COUNT is missing"},
        {{"recv", "15", "4"}, "TYPE must be a number from -2 to 14, not '15'"},
        {{"send", "8", "x", "--pipe", "1"}, "the library sends on pipe 0"},
    };
    for (const auto& c : cases) {
        const Output output = Run(c.args);
        EXPECT_EQ(output.exitCode, 1u) << c.message;
        EXPECT_NE(output.err.find(c.message), std::string::npos) << Describe(output);
        EXPECT_EQ(output.out, "");
    }
}

TEST_F(CliTest, TypesListsEveryCodeWithTheLibrarysName) {
    const Output output = Run({"types"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    // The spaces are part of the check: codes are right-aligned, so a code and name are matched as
    // columns. If the pair is missing, LineWith returns an empty string and the inner find fails.
    EXPECT_NE(LineWith(output.out, "  -2  -").find("stub device program"), std::string::npos);
    EXPECT_NE(LineWith(output.out, "   8  KT-4100 Series (Kestrune)").find("Kestrune0"),
              std::string::npos);
    EXPECT_NE(LineWith(output.out, "  14  KT-9400 PLEX").find("WinUSB"), std::string::npos);
    // A heading and the 17 codes from -2 to 14.
    EXPECT_EQ(std::count(output.out.begin(), output.out.end(), '\n'), 18);
}

TEST_F(CliTest, ListShowsWhoHoldsEachDeviceWithoutOpeningAny) {
    auto heldDevice = devsim::SimDevice::Attach(TypeKN2700);
    auto freeDevice = devsim::SimDevice::Attach(TypeKN2700);
    auto kestrune = Kestrune();

    // This process opens the first KN-2700: another program holds it for the tool.
    testkit::LibraryDir lib("holder");
    // This copy of the DLL is loaded into the test process itself, so its open device is held by a
    // process other than the tool's.
    lib.Load();
    TandreloDevice held = nullptr;
    DeviceType type = TypeKN2700;
    ASSERT_EQ(lib.Proc<OpenDeviceFn>("Tandrelo_OpenDevice")(&held, &type), Ok);

    const Output output = Run({"list"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    // The text covers type, instance number and state together. A held device keeps its instance
    // number, so the free one is still number 1.
    EXPECT_NE(LineWith(output.out, heldDevice->path()).find("   2         0  held"), std::string::npos)
        << output.out;
    EXPECT_NE(LineWith(output.out, freeDevice->path()).find("   2         1  free"), std::string::npos)
        << output.out;
    EXPECT_NE(LineWith(output.out, kestrune->path()).find("   8  "), std::string::npos) << output.out;
    // No stub host in the settings: the stub is not offered as free.
    EXPECT_NE(LineWith(output.out, "DALVORN Stub Device").find("  -2         0  no host"),
              std::string::npos)
        << output.out;
    EXPECT_NE(output.out.find("no [Stub] IpAddress in"), std::string::npos);
    // Of the sixteen Kestrune names only the attached one exists.
    EXPECT_EQ(std::count(output.out.begin(), output.out.end(), '\n'), 6) << output.out;

    // Nothing was opened: each device saw only the holder's open, which still works.
    EXPECT_EQ(heldDevice->connects(), 1);
    EXPECT_EQ(freeDevice->connects(), 0);
    EXPECT_EQ(kestrune->connects(), 0);
    uint32_t length = 2;
    // Sending through the holder's handle after the listing shows that the tool did not disturb an
    // open device. The length is passed by pointer and must be set to the byte count first.
    EXPECT_EQ(lib.Proc<SendDataFn>("Tandrelo_SendData")(held, "OK", &length, 2000), Ok);
    EXPECT_EQ(heldDevice->Receive(2, 2000), "OK");
    EXPECT_EQ(lib.Proc<CloseDeviceFn>("Tandrelo_CloseDevice")(held), Ok);
}

// COUNT is an upper limit: the six bytes echoed back end the receive although 16 were allowed.
// [STX] and [ETX] are one byte each, 02 and 03 in the dump, and appear there as dots.
TEST_F(CliTest, XferPrintsTheReplyDecodedAndAsAHexDump) {
    auto device = Kestrune();
    device->SetResponder(devsim::SimDevice::Echo());
    const Output output = Run({"xfer", "8", "[STX]PING[ETX]", "16"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out,
              "sent: [STX]PING[ETX]\n"
              "received 6 bytes: [STX]PING[ETX]\n"
              "0000  02 50 49 4e 47 03                                 |.PING.|\n");
    EXPECT_EQ(output.err, "");
}

// Two devices of one type told apart by serial, the one meant opened by its
// path, and their comings and goings watched.
TEST_F(CliTest, ListTellsDevicesApartPathOpensTheOneMeantAndWatchPrintsEvents) {
    devsim::AttachOptions a, b;
    a.serial = "TDSIMFIRST";
    b.serial = "TDSIMSECOND";
    auto first = devsim::SimDevice::Attach(TypeKN2700, a);
    auto second = devsim::SimDevice::Attach(TypeKN2700, b);
    Output output = Run({"list"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    // The serial was attached in capitals and is listed in lower case, as it stands in the device
    // path.
    EXPECT_NE(LineWith(output.out, second->path()).find("free     3b5d:7a10  tdsimsecond"), std::string::npos)
        << output.out;

    second->SetResponder(devsim::SimDevice::Echo());
    output = Run({"xfer", "2", "[STX]B[ETX]", "8", "--path", second->path()});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    // Both devices are of type 2, so the connection counts are what prove that the path, and not
    // the type alone, chose the device.
    EXPECT_EQ(first->connects(), 0);
    EXPECT_EQ(second->connects(), 1);
    // A path that is no device of the given type must give NoDevice; the tool may not fall back on
    // one of the two type 2 devices that are attached.
    output = Run({"send", "2", "x", "--path", "\\\\.\\Kestrune9"});
    EXPECT_EQ(output.exitCode, 11u) << Describe(output);  // NoDevice

    std::unique_ptr<devsim::SimDevice> plugged;
    // Run blocks until the tool ends, so the plugging has to happen on another thread. The first
    // sleep lets the watch get going, and the unplug comes about 1800 ms in, well inside the 4000
    // ms of watching.
    std::thread plugger([&] {
        Sleep(1500);
        plugged = devsim::SimDevice::Plug(8);
        Sleep(300);
        plugged->Unplug();
    });
    output = Run({"watch", "-1", "--for", "4000"});
    // The thread assigns plugged, so it may be read only after the join.
    plugger.join();
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    const std::string pathOf8 = plugged->path();
    // The two already there first, then the plug and the unplug, in order.
    const std::vector<std::string> wanted = {"arrived  2  " + first->path(),
                                             "arrived  8  " + pathOf8, "removed  8  " + pathOf8};
    std::size_t at = 0;
    for (const std::string& text : wanted) {
        const std::size_t found = output.out.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << "\n" << output.out;
        // The next search starts here, so the events must appear in this order. After a miss the
        // position stays, and the remaining texts are still looked for.
        if (found != std::string::npos) at = found;
    }
}

// The guide's life-cycle example: it waits for a device, uses it, hears it go
// and waits for the next, through two plugs and unplugs.
TEST_F(CliTest, TheGuidesLifeCycleExampleFollowsTwoPlugsAndUnplugs) {
    testkit::ProgramDir example(testkit::ExeDir() + "life_cycle.exe");
    Output output;
    // The example runs on its own thread because the loop below has to plug and unplug devices
    // while it is running. output is written by that thread and must not be read before the join.
    std::thread program([&] { output = example.Run({"8", "2"}, 60000); });
    for (int round = 0; round < 2; ++round) {
        // Gives the example time to start, or to notice the last removal, and to be waiting again
        // before the next device comes.
        Sleep(2500);
        devsim::AttachOptions options;
        options.kestruneNumber = 0;
        auto device = devsim::SimDevice::Attach(8, options);
        // Set before the arrival is announced, so that the device can already answer when the
        // example reacts to it.
        device->SetResponder(devsim::SimDevice::Echo());
        devsim::AnnounceDeviceChange(true, device->path(), nullptr);
        // Time for the open and the exchange; an earlier unplug would cut off the reply. A round
        // takes about 4 seconds, so two fit easily into the 60 second limit.
        Sleep(1500);
        device->Unplug();
    }
    program.join();
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out,
              "opened a device of type 8\nreply of 6 bytes\nremoved\n"
              "opened a device of type 8\nreply of 6 bytes\nremoved\n");
}

TEST_F(CliTest, SendAndRecvCarryStrcodeThroughTheLibrary) {
    auto device = Kestrune();
    Output output = Run({"send", "8", "AB[CR][LF][FF]"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out, "sent: AB[CR][LF][FF]\n");
    // Five bytes for AB[CR][LF][FF]: [FF] is the hexadecimal byte 0xff here, not a form feed.
    EXPECT_EQ(device->Receive(5, 2000), "AB\r\n\xff");

    // As the library's strcode receive gives it, and as xfer's hex dump.
    device->Send(0, "\x02OK\x03");
    output = Run({"recv", "8", "16"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    // The first line writes all four bytes in hexadecimal, even the printable O and K, unlike the
    // decoded line of xfer.
    EXPECT_EQ(output.out,
              "[02][4f][4b][03]\n"
              "0000  02 4f 4b 03                                       |.OK.|\n");
}

// Both wordings are covered, the decoded line of xfer and the file line of recv. The second reply
// is queued before recv runs, so it is there when the tool opens the device.
TEST_F(CliTest, OneByteIsCountedInTheSingular) {
    auto device = Kestrune();
    device->SetResponder(devsim::SimDevice::Echo());
    Output output = Run({"xfer", "8", "[ACK]", "16"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(LineWith(output.out, "received"), "received 1 byte: [ACK]") << output.out;

    device->Send(0, "\x06");
    output = Run({"recv", "8", "16", "--raw", "one.bin"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out, "received 1 byte into one.bin\n");
}

TEST_F(CliTest, RawFilesAreSentAndSavedByteForByte) {
    auto device = Kestrune();
    // The length is given because the string starts with a NUL. [ab] would be one byte in strcode;
    // in a raw file it must go out as its four characters.
    const std::string sent("\x00\xff[ab]\x02\r\n", 9);
    testkit::WriteFileBytes(cli_.Path("in.bin"), sent);
    Output output = Run({"send", "8", "--raw", "in.bin"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out, "sent 9 bytes from in.bin\n");
    EXPECT_EQ(device->Receive(sent.size(), 2000), sent);

    // Bytes that a file opened in text mode would spoil: LF would be written as CR LF, and 0x1a
    // can end reading. The name is given as --raw=out.bin here, the other spelling of the option.
    const std::string reply("\x1a\x00\n\x7f", 4);
    device->Send(0, reply);
    output = Run({"recv", "8", "64", "--raw=out.bin"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out, "received 4 bytes into out.bin\n");
    EXPECT_EQ(ReadFile("out.bin"), reply);
}

TEST_F(CliTest, ChunkedReceiveShowsItsProgressAndKeepsEveryChunk) {
    auto device = Kestrune();
    std::string reply;
    // 7 is odd, so i * 7 runs through all 256 byte values before repeating, and zeros and control
    // characters are among them.
    for (int i = 0; i < 1300; ++i) reply += static_cast<char>(i * 7);
    device->Send(0, reply);
    const Output output = Run({"recv", "8", "4096", "--chunked", "--raw", "reply.bin"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(ReadFile("reply.bin"), reply);
    // Redrawn after each chunk: 512, 1024, then the short one.
    const auto bar = [](int filled, const char* numbers) {
        return "[" + std::string(filled, '#') + std::string(30 - filled, '.') + "] " + numbers;
    };
    // The bar has 30 cells and is rounded down: 512 * 30 / 4096 is 3.75, giving 3, 1024 gives 7.5
    // and so 7, and 1300 gives 9.52 and so 9. The last chunk has 276 bytes; being short, it ends
    // the receive before 4096 is reached, and the line feed comes only then.
    EXPECT_EQ(output.err, "\r" + bar(3, "    512 / 4096 bytes") + "\r" + bar(7, "   1024 / 4096 bytes") +
                              "\r" + bar(9, "   1300 / 4096 bytes") + "\n");
}

TEST_F(CliTest, ATimeoutNamesTheCallAndStatusAndLandsInTheLog) {
    auto device = Kestrune();
    // Nothing is sent by the device, so the receive has to run into its 200 ms limit.
    const Output output = Run({"recv", "8", "4", "--timeout", "200"});
    // Exit codes are the tool's own numbers and not digits of the status: Timeout, 0x2021000f,
    // exits with 17 and IoError, 0x20210001, with 10.
    EXPECT_EQ(output.exitCode, 17u) << Describe(output);
    EXPECT_EQ(output.err, "tandrelo: Tandrelo_RecvStrcodePipe failed: Timeout (0x2021000f)\n");
    EXPECT_EQ(output.out, "");

    const Output log = Run({"log", "--tail", "1"});
    ASSERT_EQ(log.exitCode, 0u) << Describe(log);
    // One line of 100 characters and its LF. The name in it is padded to 32 characters, here 24
    // and eight spaces.
    EXPECT_EQ(log.out.size(), 101u) << log.out;
    EXPECT_NE(log.out.find("]Tandrelo_RecvStrcodePipe        :Status=0x2021000f:"), std::string::npos)
        << log.out;
}

TEST_F(CliTest, AnOpenRefusedByTheSystemShowsTheOsError) {
    auto device = Kestrune(devsim::Refusal::AccessDenied);
    const Output output = Run({"send", "8", "x"});
    EXPECT_EQ(output.exitCode, 10u) << Describe(output);
    // Only the beginning is compared, because the text after "OS error 5: " is the system's own
    // message and depends on its language.
    EXPECT_EQ(output.err.rfind("tandrelo: Tandrelo_OpenDevice(type 8) failed: IoError (0x20210001); "
                               "OS error 5: ",
                               0),
              0u)
        << output.err;
}

// A status that no OS call caused quotes no OS error, whatever an earlier call
// left in GetLastError() (the stub's open leaves ERROR_IO_PENDING, 997).
TEST_F(CliTest, AFailureNoOsCallCausedQuotesNoOsError) {
    // Must be written before the tool runs, since it names the host on which the stub is looked
    // for; the dot stands for this machine.
    cli_.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    testkit::StubProgram stub("--echo");
    ASSERT_TRUE(stub.serving());
    const Output output = Run({"send", "-2", ""});
    EXPECT_EQ(output.exitCode, 13u) << Describe(output);
    // The whole of standard error is compared, so an added OS error would fail the test. The open
    // has succeeded by then; it is the empty string that gives BadParameter.
    EXPECT_EQ(output.err, "tandrelo: Tandrelo_SendStrcode failed: BadParameter (0x20210004)\n");
}

// Without its DLL the tool starts all the same, and says what is missing and
// where it looked; its help needs no DLL.
TEST_F(CliTest, WithoutItsDllTheToolSaysWhatIsMissing) {
    // This works only if the tool loads the DLL at run time. If it were linked against the import
    // library, Windows would refuse to start the process and neither message nor help could
    // appear.
    ASSERT_TRUE(DeleteFileA(cli_.Path("Tandrelo.dll").c_str()));
    Output output = Run({"types"});
    EXPECT_EQ(output.exitCode, 3u) << Describe(output);
    // 126 is ERROR_MOD_NOT_FOUND. Exit code 3 keeps a missing DLL apart from a mistake on the
    // command line, which exits with 1.
    EXPECT_EQ(output.err.rfind("tandrelo: cannot load Tandrelo.dll (OS error 126", 0), 0u)
        << output.err;
    EXPECT_NE(output.err.find("beside it, in "), std::string::npos) << output.err;
    EXPECT_EQ(output.out, "");
    output = Run({"--help"});
    EXPECT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_NE(output.out.find("   3  Tandrelo.dll could not be loaded"), std::string::npos);
}

// The stub device program needs no DLL of the library at all.
TEST_F(CliTest, TheStubProgramRunsWithoutTheDll) {
    testkit::ProgramDir stub("tandrelo-stub.exe");
    // Only the copy in the stub's own directory is deleted, so other tests keep their DLL.
    ASSERT_TRUE(DeleteFileA(stub.Path("Tandrelo.dll").c_str()));
    const Output output = stub.Run({"--help"});
    EXPECT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_NE(output.out.find("tandrelo-stub"), std::string::npos) << Describe(output);
}

TEST_F(CliTest, NothingToOpenAndUnreadableFilesHaveTheirOwnExitCodes) {
    auto device = Kestrune();
    // The attached device is of type 8 and must not be taken for type 7.
    Output output = Run({"send", "7", "x"});
    EXPECT_EQ(output.exitCode, 11u) << Describe(output);
    EXPECT_NE(output.err.find("Tandrelo_OpenDevice(type 7) failed: NoDevice (0x20210002)"),
              std::string::npos);

    output = Run({"send", "8", "--raw", "missing.bin"});
    EXPECT_EQ(output.exitCode, 2u) << Describe(output);
    EXPECT_NE(output.err.find("cannot read missing.bin"), std::string::npos);
    // The file is read before the device is opened, so a wrong file name never reaches the device,
    // not even as a connection.
    EXPECT_EQ(device->connects(), 0);
}

TEST_F(CliTest, LogPrintsTheFileBesideTheDllNewestLast) {
    Output output = Run({"log"});
    // A missing log only means that nothing has failed yet: the notice goes to standard error and
    // the exit code is 0.
    EXPECT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_NE(output.err.find("there is no error log at"), std::string::npos);

    testkit::WriteFileBytes(cli_.LogPath(), "first\r\nsecond\r\nthird\r\n");
    output = Run({"log"});
    EXPECT_EQ(output.out, "first\nsecond\nthird\n");
    output = Run({"log", "--tail", "2"});
    EXPECT_EQ(output.out, "second\nthird\n");
    // Zero means no lines at all and must not be treated as if no limit had been given.
    output = Run({"log", "--tail", "0"});
    EXPECT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out, "");
}

TEST_F(CliTest, XferReachesTheStubDeviceProgram) {
    cli_.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    Output output = Run({"list"});
    // With a host set but no stub running the state is "absent"; without a host it is "no host",
    // and once the stub serves it becomes "free".
    EXPECT_NE(LineWith(output.out, "DALVORN Stub Device").find("  -2         0  absent"),
              std::string::npos)
        << Describe(output);

    testkit::StubProgram stub("--echo");
    ASSERT_TRUE(stub.serving());
    output = Run({"list"});
    EXPECT_NE(LineWith(output.out, "DALVORN Stub Device").find("  -2         0  free"),
              std::string::npos)
        << Describe(output);
    EXPECT_NE(output.out.find("a stub device program answers on \".\""), std::string::npos)
        << Describe(output);

    // Comes after a listing that has already looked at the stub, so this also shows that listing
    // leaves it able to serve a client.
    output = Run({"xfer", "-2", "[STX]PING[ETX]", "16"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_NE(output.out.find("received 6 bytes: [STX]PING[ETX]\n"), std::string::npos) << output.out;
}

// The demo writes the reply as the tool does: control characters as [STX].
TEST_F(CliTest, TheDemoDecodesTheReplyAsTheToolDoes) {
    testkit::ProgramDir demo("tandrelo-demo.exe");
    demo.WriteIni("[Stub]\r\nIpAddress=.\r\n");
    testkit::StubProgram stub("--echo");
    ASSERT_TRUE(stub.serving());
    const Output output = demo.Run({});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    // The 11 bytes are STX, the seven characters of STATUS?, ETX, CR and LF.
    EXPECT_NE(LineWith(output.out, "reply decoded:").find("reply decoded:    [STX]STATUS?[ETX][CR][LF]  (11 bytes"),
              std::string::npos)
        << output.out;
}

// Each program carries the library's version in its version resource.
TEST_F(CliTest, TheProgramsCarryTheLibrarysVersion) {
    for (const char* program : {"tandrelo.exe", "tandrelo-stub.exe", "tandrelo-demo.exe", "Tandrelo.dll"}) {
        const std::string file = testkit::BinDir() + program;
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
        ASSERT_NE(size, 0u) << program << " has no version resource";
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, info.data())) << program;
        for (const char* value : {"FileVersion", "ProductVersion"}) {
            char* text = nullptr;
            UINT length = 0;
            // The version strings are filed under language 0409 and code page 04b0, US English and
            // Unicode; a resource built with another pair would not be found under this key.
            const std::string key = std::string("\\StringFileInfo\\040904b0\\") + value;
            // VerQueryValueA returns a pointer into info and copies nothing, so text and fixed are
            // valid only as long as that buffer.
            ASSERT_TRUE(VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length))
                << program << " " << value;
            EXPECT_STREQ(text, TANDRELO_VERSION_TEXT) << program << " " << value;
        }
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length)) << program;
        // Each DWORD holds two parts, the higher one in the upper 16 bits: version 2.5 would be
        // 0x00020005. The fixed numbers are stored apart from the strings, so both have to be
        // checked.
        EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(TANDRELO_VERSION_MAJOR << 16 | TANDRELO_VERSION_MINOR))
            << program;
        EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(TANDRELO_VERSION_PATCH << 16 | TANDRELO_VERSION_BUILD))
            << program;
    }
}

// The guide's example, as built in this tree.
TEST_F(CliTest, TheGuidesExampleSendsAndReceives) {
    auto device = Kestrune();
    device->SetResponder(devsim::SimDevice::Echo());
    // The example is built beside the tests and not in the bin folder, hence the full path.
    testkit::ProgramDir example(testkit::ExeDir() + "send_receive.exe");
    Output output = example.Run({"8"});
    ASSERT_EQ(output.exitCode, 0u) << Describe(output);
    EXPECT_EQ(output.out, "sent 6 bytes\nreply of 6 bytes: 02 50 49 4e 47 03\n");
}

}  // namespace
