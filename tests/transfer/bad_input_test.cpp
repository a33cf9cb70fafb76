// Every exported call against every kind of bad argument that applies to it:
// the status, what is stored in the device, the lines logged; no crash, and
// every call returns within a bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transfer_fixture.h"

namespace transfer {
namespace {

// Run writes this value into the open device's LastStatus before each row. A row that lists it in
// its stored column therefore demands that the call left that field alone.
constexpr StatusCode kUnchanged = 0xA5A5A5A5;  // LastStatus is left as it was

// The rows take these as an argument when they are called, so a table holds no handle itself.
// SetUp fills them in for the fixture.
struct Handles {
    TandreloDevice open;
    TandreloDevice closed;   // an address that held a device once
    TandreloDevice garbage;  // would fault if it were read
};

// One call and what it must leave behind. The Windows booleans are cast to uint32_t, so FALSE
// compares as 0 beside the status codes. The lines field counts what this call adds to the log,
// not the log's total.
struct Row {
    std::string what;
    std::function<uint32_t(const Handles&)> call;
    uint32_t result;           // the status, or the Windows boolean
    size_t lines;
    StatusCode stored;         // the open device's LastStatus afterwards
};

using Calls = std::vector<Row>;

// These targets have static storage so that the captureless lambdas in the tables can name them.
// The rows share them, and Run never checks their content, so a row must not depend on what an
// earlier one left here.
char g_buffer[64];
uint32_t g_length;
int32_t g_signed;
StatusCode g_statusA, g_statusB;
OVERLAPPED g_overlapped;
// This gives the ControlTransfer rows on bad handles a setup pointer that is not null, so the
// null-setup case stays a row of its own in ArgumentRows.
const unsigned char kSetup[8] = {0xC0, 6, 0, 1, 0, 0, 8, 0};

// Sets the shared length anew each time a row runs, since a call may write its length back: a
// receive that times out, for instance, leaves 0. There is one variable behind it, so a call can
// use it for one length argument.
uint32_t* Len(uint32_t n) {
    g_length = n;
    return &g_length;
}

// Two uses in one call return the same address. The RecvDualPipe rows pass SLen(8) for both sides,
// which works because both uses store 8. With two different numbers, the order in which the
// arguments are evaluated would decide what both sides see.
int32_t* SLen(int32_t n) {
    g_signed = n;
    return &g_signed;
}

// Fixes the time-out at 50 ms so that the many RecvDualPipe rows spell out just the arguments that
// differ.
StatusCode Dual(TandreloDevice h, uint32_t pipeA, void* bufA, int32_t* lenA, StatusCode* stA,
                uint32_t pipeB, void* bufB, int32_t* lenB, StatusCode* stB) {
    return Tandrelo_RecvDualPipe(h, pipeA, bufA, lenA, stA, pipeB, bufB, lenB, stB, 50);
}

// Builds the cross product of 18 calls and 3 kinds of bad handle, 54 rows in all. The stored
// column is kUnchanged throughout, because a call on some other handle has no business writing to
// the open device's record.
Calls HandleRows() {
    Calls rows;
    // Every call that takes a device, with each kind of handle that is not one.
    using Pick = TandreloDevice (*)(const Handles&);
    // Each pick is a captureless lambda, which converts to a plain function pointer. It reads the
    // handle out of Handles when the row runs, not when the table is built.
    const std::pair<const char*, Pick> handles[] = {
        {"null", [](const Handles&) -> TandreloDevice { return nullptr; }},
        {"garbage", [](const Handles& h) { return h.garbage; }},
        {"closed", [](const Handles& h) { return h.closed; }},
    };
    for (const auto& [kind, pick] : handles) {
        // The init captures copy kind and pick because C++17 does not let a lambda capture
        // structured bindings directly. The remaining names are taken by reference, which is
        // enough here, as this helper is used within the same pass of the loop.
        auto row = [&, kind = kind, pick = pick](const char* call,
                                                 std::function<uint32_t(TandreloDevice)> f,
                                                 uint32_t result, size_t lines) {
            // The stored lambda copies f and pick, since it is called after this function has
            // returned and references would dangle by then. The texts come out as "SendData on a
            // null handle", so a failed check names both the call and the handle.
            rows.push_back({std::string(call) + " on a " + kind + " handle",
                            [f, pick](const Handles& h) { return f(pick(h)); }, result, lines,
                            kUnchanged});
        };
        // The one call here that answers a bad handle with Ok and logs nothing.
        row("GetLastError", [](TandreloDevice d) { return Tandrelo_GetLastError(d); }, Ok, 0);
        // On the closed handle this is a second close of the same device: it must be refused with
        // one line, not free the record again.
        row("CloseDevice", [](TandreloDevice d) { return Tandrelo_CloseDevice(d); }, BadHandle, 1);
        // A refused send logs two lines where a refused receive logs one. The same holds for the
        // string forms and for the bad arguments below.
        row("SendData", [](TandreloDevice d) { return Tandrelo_SendData(d, "ab", Len(2), 50); },
            BadHandle, 2);
        row("SendDataPipe",
            [](TandreloDevice d) { return Tandrelo_SendDataPipe(d, 0, "ab", Len(2), 50); }, BadHandle, 2);
        row("RecvData", [](TandreloDevice d) { return Tandrelo_RecvData(d, g_buffer, Len(8), 50); },
            BadHandle, 1);
        row("RecvDataPipe",
            [](TandreloDevice d) { return Tandrelo_RecvDataPipe(d, 0, g_buffer, Len(8), 50); }, BadHandle,
            1);
        row("RecvDammy", [](TandreloDevice d) { return Tandrelo_RecvDammy(d, g_buffer, Len(8), 50); },
            BadHandle, 1);
        row("RecvDammyPipe",
            [](TandreloDevice d) { return Tandrelo_RecvDammyPipe(d, 1, g_buffer, Len(8), 50); },
            BadHandle, 1);
        row("RecvDualPipe",
            [](TandreloDevice d) {
                // The two sides get different pipes and separate 8-byte parts of g_buffer, which
                // leaves the handle as the argument under test.
                return Dual(d, 0, g_buffer, SLen(8), &g_statusA, 1, g_buffer + 8, SLen(8), &g_statusB);
            },
            BadHandle, 1);
        row("RecvDataEx",
            [](TandreloDevice d) { return Tandrelo_RecvDataEx(d, g_buffer, Len(8), 50, nullptr, 0); },
            BadHandle, 1);
        row("RecvPipe",
            [](TandreloDevice d) {
                return static_cast<uint32_t>(
                    Tandrelo_RecvPipe(d, 0, g_buffer, 8, &g_length, &g_overlapped));
            },
            FALSE, 1);
        row("GetRecvOverlappedResult",
            [](TandreloDevice d) {
                return static_cast<uint32_t>(
                    Tandrelo_GetRecvOverlappedResult(d, 0, &g_overlapped, &g_length, TRUE));
            },
            FALSE, 1);
        row("GetRecvCancel",
            [](TandreloDevice d) { return static_cast<uint32_t>(Tandrelo_GetRecvCancel(d, 0)); }, FALSE,
            1);
        row("ControlTransfer",
            [](TandreloDevice d) {
                return static_cast<uint32_t>(
                    Tandrelo_ControlTransfer(d, kSetup, g_buffer, 8, &g_length, &g_overlapped));
            },
            FALSE, 1);
        row("SendStrcode", [](TandreloDevice d) { return Tandrelo_SendStrcode(d, "[STX]", 50); },
            BadHandle, 2);
        row("SendStrcodePipe",
            [](TandreloDevice d) { return Tandrelo_SendStrcodePipe(d, 3, "[STX]", 50); }, BadHandle, 2);
        row("RecvStrcode",
            [](TandreloDevice d) {
                static const uint32_t count = 4;
                return Tandrelo_RecvStrcode(d, g_buffer, &count, 50);
            },
            BadHandle, 1);
        row("RecvStrcodePipe",
            [](TandreloDevice d) {
                static const uint32_t count = 4;
                return Tandrelo_RecvStrcodePipe(d, 1, g_buffer, &count, 50);
            },
            BadHandle, 1);
    }
    return rows;
}

// Bad arguments on an open device.
Calls ArgumentRows() {
    // Static, because the rows pass their addresses when they run, after this function has
    // returned, and because a captureless lambda can use a static local without capturing it.
    static const uint32_t four = 4, zero = 0;
    // The stored column follows the kind of call. Calls that return a status and take the open
    // device must record BadParameter in it. Those that return a Windows boolean, and those that
    // take no device handle, must leave LastStatus as it was. A new row has to choose its column
    // by the same rule.
    return {
        {"GetModuleInfo(null)", [](const Handles&) { Tandrelo_GetModuleInfo(nullptr); return 0u; }, 0, 1,
         kUnchanged},
        {"GetDriverIdName type 15",
         [](const Handles&) { return Tandrelo_GetDriverIdName(15, g_buffer, SLen(64)); }, BadParameter,
         0, kUnchanged},
        {"GetDriverIdName type -2",
         [](const Handles&) { return Tandrelo_GetDriverIdName(-2, g_buffer, nullptr); }, BadParameter, 0,
         kUnchanged},
        {"GetDriverIdName type INT_MIN",
         [](const Handles&) { return Tandrelo_GetDriverIdName(INT32_MIN, nullptr, SLen(64)); },
         BadParameter, 0, kUnchanged},
        {"GetDriverIdName both null",
         [](const Handles&) { return Tandrelo_GetDriverIdName(3, nullptr, nullptr); }, Ok, 0, kUnchanged},
        {"OpenDevice null device",
         [](const Handles&) {
             DeviceType t = 8;
             return Tandrelo_OpenDevice(nullptr, &t);
         },
         BadParameter, 1, kUnchanged},
        {"OpenDevice null type",
         [](const Handles&) {
             TandreloDevice d;
             return Tandrelo_OpenDevice(&d, nullptr);
         },
         BadParameter, 1, kUnchanged},
        {"OpenDevice type -3",
         [](const Handles&) {
             TandreloDevice d;
             DeviceType t = -3;
             return Tandrelo_OpenDevice(&d, &t);
         },
         BadParameter, 1, kUnchanged},
        {"OpenDevice type 15",
         [](const Handles&) {
             TandreloDevice d;
             DeviceType t = 15;
             return Tandrelo_OpenDevice(&d, &t);
         },
         BadParameter, 1, kUnchanged},
        {"OpenDevice type 7",
         [](const Handles&) {
             // Unlike -3 and 15, type 7 passes the argument check. The answer is then that there
             // is no such device, which is an ordinary outcome and logs no line.
             TandreloDevice d;
             DeviceType t = 7;
             return Tandrelo_OpenDevice(&d, &t);
         },
         NoDevice, 0, kUnchanged},
        {"OpenDeviceSingle null device, time-out 0",
         [](const Handles&) {
             DeviceType t = 8;
             return Tandrelo_OpenDeviceSingle(nullptr, &t, 0);
         },
         BadParameter, 1, kUnchanged},
        {"OpenDeviceSingle type INT_MAX, time-out 0xFFFFFFFF",
         [](const Handles&) {
             // 0xFFFFFFFF is INFINITE in Windows. The row can finish within Run's bound only if
             // the type is refused before any wait of that length begins.
             TandreloDevice d;
             DeviceType t = INT32_MAX;
             return Tandrelo_OpenDeviceSingle(&d, &t, 0xFFFFFFFF);
         },
         BadParameter, 1, kUnchanged},
        {"SendData null data",
         [](const Handles& h) { return Tandrelo_SendData(h.open, nullptr, Len(4), 50); }, BadParameter, 2,
         BadParameter},
        {"SendData null length",
         [](const Handles& h) { return Tandrelo_SendData(h.open, "abcd", nullptr, 50); }, BadParameter, 2,
         BadParameter},
        {"SendDataPipe length 0",
         [](const Handles& h) { return Tandrelo_SendDataPipe(h.open, 1, "abcd", Len(0), 50); },
         BadParameter, 2, BadParameter},
        {"RecvData null buffer",
         [](const Handles& h) { return Tandrelo_RecvData(h.open, nullptr, Len(4), 50); }, BadParameter, 1,
         BadParameter},
        {"RecvData null length",
         [](const Handles& h) { return Tandrelo_RecvData(h.open, g_buffer, nullptr, 50); }, BadParameter,
         1, BadParameter},
        {"RecvDataPipe pipe 2",
         [](const Handles& h) { return Tandrelo_RecvDataPipe(h.open, 2, g_buffer, Len(8), 50); },
         BadParameter, 1, BadParameter},
        {"RecvDataPipe pipe 255",
         [](const Handles& h) { return Tandrelo_RecvDataPipe(h.open, 255, g_buffer, Len(8), 50); },
         BadParameter, 1, BadParameter},
        {"RecvDammy length 0",
         [](const Handles& h) { return Tandrelo_RecvDammy(h.open, g_buffer, Len(0), 50); }, BadParameter,
         1, BadParameter},
        {"RecvDammyPipe pipe 2",
         [](const Handles& h) { return Tandrelo_RecvDammyPipe(h.open, 2, g_buffer, Len(8), 50); },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe null buffer A",
         [](const Handles& h) {
             // This row and the five after it null one argument at a time, first on side A, then
             // on side B. Both sides name pipe 0, g_buffer and the same length variable, which is
             // acceptable because the call is expected to refuse before a read could fill them.
             return Dual(h.open, 0, nullptr, SLen(8), &g_statusA, 0, g_buffer, SLen(8), &g_statusB);
         },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe null length A",
         [](const Handles& h) {
             return Dual(h.open, 0, g_buffer, nullptr, &g_statusA, 0, g_buffer, SLen(8), &g_statusB);
         },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe null status A",
         [](const Handles& h) {
             return Dual(h.open, 0, g_buffer, SLen(8), nullptr, 0, g_buffer, SLen(8), &g_statusB);
         },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe null buffer B",
         [](const Handles& h) {
             return Dual(h.open, 0, g_buffer, SLen(8), &g_statusA, 0, nullptr, SLen(8), &g_statusB);
         },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe null length B",
         [](const Handles& h) {
             return Dual(h.open, 0, g_buffer, SLen(8), &g_statusA, 0, g_buffer, nullptr, &g_statusB);
         },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe null status B",
         [](const Handles& h) {
             return Dual(h.open, 0, g_buffer, SLen(8), &g_statusA, 0, g_buffer, SLen(8), nullptr);
         },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe capacity 0",
         [](const Handles& h) {
             // Side A needs a variable of its own. SLen(0) beside SLen(8) would point both sides
             // at g_signed, and if the 8 were stored last, neither side would see a capacity of 0.
             int32_t zeroA = 0;
             return Dual(h.open, 0, g_buffer, &zeroA, &g_statusA, 0, g_buffer, SLen(8), &g_statusB);
         },
         BadParameter, 1, BadParameter},
        {"RecvDualPipe pipe 255",
         [](const Handles& h) {
             return Dual(h.open, 255, g_buffer, SLen(8), &g_statusA, 0, g_buffer, SLen(8), &g_statusB);
         },
         BadParameter, 1, BadParameter},
        {"RecvDataEx null buffer",
         [](const Handles& h) { return Tandrelo_RecvDataEx(h.open, nullptr, Len(8), 50, nullptr, 0); },
         BadParameter, 1, BadParameter},
        {"RecvDataEx null length",
         [](const Handles& h) { return Tandrelo_RecvDataEx(h.open, g_buffer, nullptr, 50, nullptr, 0); },
         BadParameter, 1, BadParameter},
        {"RecvDataEx length 0",
         [](const Handles& h) { return Tandrelo_RecvDataEx(h.open, g_buffer, Len(0), 50, nullptr, 0); },
         BadParameter, 1, BadParameter},
        // A read without a record is bad input only where the transport cannot
        // serve it: see the pass-through tests.
        {"RecvPipe pipe 2",
         [](const Handles& h) {
             // The read pipes are 0 and 1, so 2 is the first index past them. The refusal shows as
             // FALSE and a log line, not in LastStatus.
             return static_cast<uint32_t>(
                 Tandrelo_RecvPipe(h.open, 2, g_buffer, 8, &g_length, &g_overlapped));
         },
         FALSE, 1, kUnchanged},
        {"RecvPipe pipe 255",
         [](const Handles& h) {
             return static_cast<uint32_t>(
                 Tandrelo_RecvPipe(h.open, 255, g_buffer, 8, &g_length, &g_overlapped));
         },
         FALSE, 1, kUnchanged},
        {"GetRecvOverlappedResult null overlapped",
         [](const Handles& h) {
             return static_cast<uint32_t>(
                 Tandrelo_GetRecvOverlappedResult(h.open, 0, nullptr, &g_length, TRUE));
         },
         FALSE, 1, kUnchanged},
        {"GetRecvOverlappedResult null transferred",
         [](const Handles& h) {
             // No read was ever started on g_overlapped. The wait flag is FALSE here, so the row
             // does not ask the call to wait for one.
             return static_cast<uint32_t>(
                 Tandrelo_GetRecvOverlappedResult(h.open, 0, &g_overlapped, nullptr, FALSE));
         },
         FALSE, 1, kUnchanged},
        {"GetRecvCancel pipe 2",
         [](const Handles& h) { return static_cast<uint32_t>(Tandrelo_GetRecvCancel(h.open, 2)); }, FALSE,
         1, kUnchanged},
        {"ControlTransfer null setup",
         [](const Handles& h) {
             return static_cast<uint32_t>(
                 Tandrelo_ControlTransfer(h.open, nullptr, g_buffer, 8, &g_length, &g_overlapped));
         },
         FALSE, 1, kUnchanged},
        {"SendStrcode null text", [](const Handles& h) { return Tandrelo_SendStrcode(h.open, nullptr, 50); },
         BadParameter, 2, BadParameter},
        {"SendStrcodePipe empty text",
         [](const Handles& h) { return Tandrelo_SendStrcodePipe(h.open, 255, "", 50); }, BadParameter, 2,
         BadParameter},
        {"RecvStrcode null text",
         [](const Handles& h) { return Tandrelo_RecvStrcode(h.open, nullptr, &four, 50); }, BadParameter,
         1, BadParameter},
        {"RecvStrcode null count",
         [](const Handles& h) { return Tandrelo_RecvStrcode(h.open, g_buffer, nullptr, 50); },
         BadParameter, 1, BadParameter},
        {"RecvStrcode count 0",
         [](const Handles& h) { return Tandrelo_RecvStrcode(h.open, g_buffer, &zero, 50); }, BadParameter,
         1, BadParameter},
        {"RecvStrcodePipe pipe 2",
         [](const Handles& h) { return Tandrelo_RecvStrcodePipe(h.open, 2, g_buffer, &four, 50); },
         BadParameter, 1, BadParameter},
    };
}

// Runs a table of rows against a live device, once for each transport kind. SetUp provides the
// three handles, Run performs the rows and finally proves that the device still works.
class BadInputTest : public TransferTest {
protected:
    // The base fixture has to be set up before Attach, and handle() is read after Attach has given
    // the test its device.
    void SetUp() override {
        TransferTest::SetUp();
        // An address that held a device once: open one more and close it.
        Attach(1);
        // The extra device is made while the attached one exists, so the two addresses differ.
        // Were it freed before the attached one was made, the allocator could hand the same
        // address out again, and the closed handle would then name an open device.
        IoDevice* extra = CreateDevice();
        handles.closed = extra->handle;
        FreeDevice(extra);
        handles.open = handle();
        // Windows keeps the lowest 64 KB of a process's address space unmapped, so a call that
        // read a record at this address would fault at once instead of finding stray bytes.
        handles.garbage = reinterpret_cast<void*>(0x00000010);
    }

    // Takes the log count and plants kUnchanged before each row, then compares the differences
    // afterwards. The checks are EXPECT, so one wrong row does not hide the rows after it, and
    // each message carries the row's text.
    void Run(const Calls& rows) {
        for (const Row& row : rows) {
            const size_t before = log().Count();
            device()->LastStatus = kUnchanged;
            const DWORD start = GetTickCount();
            const uint32_t result = row.call(handles);
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x00000010 gives 0x20, that is 32 ms.
            const DWORD elapsed = GetTickCount() - start;
            EXPECT_EQ(result, row.result) << row.what;
            EXPECT_EQ(log().Count() - before, row.lines) << row.what;
            EXPECT_EQ(device()->LastStatus, row.stored) << row.what;
            // The time-outs in the tables are mostly 50 ms, so 2000 ms leaves ample room for a
            // slow machine while still showing a call that waited for something it should have
            // refused.
            EXPECT_LT(elapsed, 2000u) << row.what;
        }
        // None of it broke the device: it still answers.
        EXPECT_EQ(device()->Broken, 0u);
        // A read that one of the rows had left running would take these bytes, and the receive
        // below would time out. The length goes in as the capacity, 8, and comes back as the 5
        // bytes of the reply.
        sim().Send(0, "alive");
        char reply[8];
        uint32_t length = sizeof reply;
        EXPECT_EQ(Tandrelo_RecvData(handle(), reply, &length, 3000), Ok);
        EXPECT_EQ(std::string(reply, length), "alive");
    }

    Handles handles = {};
};

TEST_P(BadInputTest, HandlesThatAreNotOpenDevices) { Run(HandleRows()); }

TEST_P(BadInputTest, BadArgumentsOnAnOpenDevice) { Run(ArgumentRows()); }

TEST_P(BadInputTest, LimitTimeoutsWhereTheDeviceAnswers) {
    // Waiting without limit returns as soon as the device has answered.
    sim().Send(0, "forever");
    char reply[16];
    uint32_t length = sizeof reply;
    EXPECT_EQ(Tandrelo_RecvData(handle(), reply, &length, 0xFFFFFFFF), Ok);
    EXPECT_EQ(std::string(reply, length), "forever");
    length = 3;
    EXPECT_EQ(Tandrelo_SendData(handle(), "abc", &length, 0xFFFFFFFF), Ok);
    EXPECT_EQ(sim().Receive(3, 3000), "abc");

    // A time-out of 0 either finds the answer done or gives it up cleanly:
    // then nothing of it is lost and the next receive gets it.
    sim().Send(0, "zero");
    // Gives the answer time to arrive, so that both outcomes below are judged with the data
    // already sent. Which of the two occurs depends on the transport and on timing, and the test
    // accepts either.
    Sleep(100);
    length = sizeof reply;
    const StatusCode status = Tandrelo_RecvData(handle(), reply, &length, 0);
    if (status == Timeout) {
        EXPECT_EQ(length, 0u);
        // The time-out left the length at 0, and a receive with length 0 is refused as a bad
        // parameter, so the capacity has to be set again.
        length = sizeof reply;
        EXPECT_EQ(Tandrelo_RecvData(handle(), reply, &length, 3000), Ok);
    } else {
        EXPECT_EQ(status, Ok);
    }
    // Either branch must end with the 4 bytes in reply, received once and whole.
    EXPECT_EQ(std::string(reply, length), "zero");
    EXPECT_EQ(device()->Broken, 0u);

    // A capacity far beyond the reply: the reply, zeros behind it.
    std::string big(4096, '\x55');
    sim().Send(0, "small");
    length = static_cast<uint32_t>(big.size());
    EXPECT_EQ(Tandrelo_RecvData(handle(), &big[0], &length, 3000), Ok);
    // Compares the whole buffer: 5 bytes of reply and 4091 zeros. As it was filled with 0x55
    // beforehand, the zeros can only have been written by the call.
    EXPECT_EQ(big, "small" + std::string(4096 - 5, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Transports, BadInputTest, ::testing::ValuesIn(AllKinds()), KindName);

}  // namespace
}  // namespace transfer
