// "tandrelo trace" on good, cut and foreign files: the lines, the messages and
// the exit codes, on bytes written by the library's own writer; and the
// program itself on a trace the library wrote.
#include <gtest/gtest.h>

#include <cstring>

#include "format.h"
#include "trace/pcapng.h"
#include "trace_print.h"

namespace {

using namespace trace;

std::string Section() {
    // Each builder sizes its string with the library's own size function and then lets the writer
    // fill it in place, so the lengths given to both calls must agree.
    std::string b(SectionBytes(8), '\0');
    WriteSection(reinterpret_cast<uint8_t*>(&b[0]), "Tandrelo", 8);
    return b;
}

std::string Interface(uint16_t linkType = kLinkTypeUsbPcap) {
    std::string b(InterfaceBytes(5, 4), '\0');
    WriteInterface(reinterpret_cast<uint8_t*>(&b[0]), "Trace", 5, "test", 4);
    // A pcapng interface block opens with a four-byte type and a four-byte length, which puts the
    // link type at offset 8. Patching two bytes there leaves the block's lengths valid.
    if (linkType != kLinkTypeUsbPcap) std::memcpy(&b[8], &linkType, 2);
    return b;
}

std::string Packet(uint64_t us, const UsbHeader& h, const std::string& data, const std::string& comment) {
    std::string b(PacketBytes(h, static_cast<uint32_t>(data.size()), comment.size()), '\0');
    WritePacket(reinterpret_cast<uint8_t*>(&b[0]), us, h, data.data(), static_cast<uint32_t>(data.size()),
                static_cast<uint32_t>(data.size()), comment.data(), comment.size());
    return b;
}

// A submission and its completion are tied together by the same irp number, so each transfer in a
// test trace needs a number of its own.
UsbHeader Header(uint64_t irp, uint16_t device, uint8_t endpoint, bool completion, uint32_t status = kUsbdSuccess) {
    UsbHeader h;
    h.irpId = irp;
    h.device = device;
    h.endpoint = endpoint;
    h.info = completion ? kInfoCompletion : 0;
    h.status = status;
    return h;
}

// Two devices: a send and a reply on device 1, a timed-out read on device 2.
std::string GoodTrace() {
    UsbHeader open;
    open.transfer = kTransferIrpInfo;
    open.device = 1;
    std::string b = Section() + Interface();
    b += Packet(1000, open, "", "open device 1: type 8 KT-4100, path \\\\.\\Kestrune0, transport kernel driver");
    // An OUT transfer has its bytes on the submission, an IN transfer on the completion. Times are
    // microseconds: 2000 to 2500 prints as 0.500 ms, and 3000 to 4250 as 1.250 ms.
    b += Packet(2000, Header(1, 1, 0x01, false), "\x02PING\x03", "");
    b += Packet(2500, Header(1, 1, 0x01, true), "", "moved 6 bytes");
    b += Packet(3000, Header(2, 1, 0x81, false), "", "room 64 bytes");
    b += Packet(4250, Header(2, 1, 0x81, true), "PONG", "moved 4 bytes");
    b += Packet(5000, Header(3, 2, 0x82, false), "", "room 8 bytes");
    b += Packet(55000, Header(3, 2, 0x82, true, kUsbdTimeout), "", "moved 0 bytes");
    return b;
}

TEST(TracePrinter, PrintsOneLinePerTransferAndFilters) {
    std::string out, error;
    ASSERT_EQ(cli::PrintTrace(GoodTrace(), false, 0, &out, &error), cli::kExitOk) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_NE(out.find("00:00:00.001000  dev 1   open   type 8 KT-4100, path \\\\.\\Kestrune0"), std::string::npos) << out;
    // The six bytes are STX, four letters and ETX, with the control bytes printed by name.
    // Endpoint 0x01 prints as pipe 0, and 0x82 further down as pipe 1.
    EXPECT_NE(out.find("dev 1   OUT pipe 0        6 of 6       ok           0.500 ms  [STX]PING[ETX]"),
              std::string::npos) << out;
    EXPECT_NE(out.find("dev 1   IN  pipe 0        4 of 64      ok           1.250 ms  PONG"), std::string::npos) << out;
    EXPECT_NE(out.find("dev 2   IN  pipe 1        0 of 8       timed out   50.000 ms"), std::string::npos) << out;

    ASSERT_EQ(cli::PrintTrace(GoodTrace(), true, 2, &out, &error), cli::kExitOk);
    // The first call left dev 1 lines in out, so this also needs PrintTrace to replace the string
    // rather than append to it.
    EXPECT_EQ(out.find("dev 1"), std::string::npos) << out;
    EXPECT_NE(out.find("dev 2"), std::string::npos);
    ASSERT_EQ(cli::PrintTrace(GoodTrace(), true, 1, &out, &error), cli::kExitOk);
    EXPECT_NE(out.find(cli::HexDump("PONG")), std::string::npos) << out;
}

TEST(TracePrinter, CutDamagedAndForeignFilesGetAMessageAndExitTwo) {
    const std::string good = GoodTrace();
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
        bool printsRecords;
    } cases[] = {
        {"cut inside a packet", good.substr(0, good.size() - 10), "cut short", true},
        {"cut inside a block header", good.substr(0, good.size() - good.size() % 4 - 2), "cut short", true},
        {"empty", "", "not a pcapng trace", false},
        {"text", "hello, this is not a trace at all", "not a pcapng trace", false},
        {"another link type", Section() + Interface(1), "without USB records", false},
        {"lengths that differ", [&] {
             // The last byte belongs to the trailing copy of the last packet's length, so flipping
             // a bit makes it disagree with the leading copy while the earlier blocks stay
             // readable.
             std::string b = good;
             b[b.size() - 1] ^= 0x40;
             return b;
         }(), "damaged", true},
        {"a packet of no interface", Section() + Packet(1, Header(1, 1, 1, false), "x", ""), "damaged", false},
    };
    for (const Case& c : cases) {
        std::string out, error;
        EXPECT_EQ(cli::PrintTrace(c.bytes, false, 0, &out, &error), cli::kExitFile) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // PING is in the first send, well ahead of the damage at the end, so it must still be
        // printed although the exit code reports a failure. The comparison works both ways: cases
        // without usable records must not print it.
        EXPECT_EQ(out.find("PING") != std::string::npos, c.printsRecords) << c.name << ": " << out;
    }
}

}  // namespace
