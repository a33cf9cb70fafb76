// Tandrelo_RecvDualPipe: two reads in flight at once, each slot with its own
// outcome, so that neither input holds up the other.
#include "diag/report.h"
#include "transfer.h"

namespace {

constexpr char kDualName[] = "Tandrelo_RecvDual";
// Slot B is waited for this long after slot A is done.
constexpr DWORD kSecondSlotWaitMs = 100;

struct Slot {
    uint8_t pipe;
    void* buffer;
    int32_t* length;
    StatusCode* status;
    DWORD limit;
    Transfer transfer;
};

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_RecvDualPipe(TandreloDevice handle, uint32_t pipeA, void* bufferA,
                                               int32_t* lengthA, StatusCode* statusA,
                                               uint32_t pipeB, void* bufferB, int32_t* lengthB,
                                               StatusCode* statusB, uint32_t timeout) {
    // Both read Ok after every early return; a null one is never written.
    if (statusA != nullptr) *statusA = Ok;
    if (statusB != nullptr) *statusB = Ok;
    DeviceCall call(handle);
    IoDevice* device = call.device();
    StatusCode checked = CheckRequest(device, Direction::Read, [&] {
        return bufferA != nullptr && bufferB != nullptr && lengthA != nullptr && lengthB != nullptr &&
               statusA != nullptr && statusB != nullptr && *lengthA > 0 && *lengthB > 0 &&
               IsPipeIndex(pipeA) && IsPipeIndex(pipeB);
    });
    // A dual receive is a receive: it waits for the read side.
    if (checked == Ok) checked = call.Begin(Side::Read, timeout);
    if (checked != Ok) {
        // Waited out for the read side: nothing was read.
        if (checked == Timeout) {
            *lengthA = 0;
            *lengthB = 0;
        }
        return ReportCall(kDualName, call.End(checked));
    }

    Slot slots[2] = {
        {static_cast<uint8_t>(pipeA), bufferA, lengthA, statusA, call.Left(timeout), {}},
        {static_cast<uint8_t>(pipeB), bufferB, lengthB, statusB, kSecondSlotWaitMs, {}},
    };
    bool opened = OpenTransfer(slots[0].transfer, device, 0, Direction::Read, slots[0].pipe);
    opened = opened && OpenTransfer(slots[1].transfer, device, 1, Direction::Read, slots[1].pipe);
    if (!opened) {
        for (Slot& slot : slots) CloseTransfer(slot.transfer);
        *lengthA = 0;
        *lengthB = 0;
        return ReportCall(kDualName, StatusOf(device, Direction::Read, Outcome::NoEvent, 0));
    }

    for (Slot& slot : slots) {
        *slot.status = BeginRequest(slot.transfer, slot.buffer, static_cast<DWORD>(*slot.length));
    }
    for (Slot& slot : slots) {
        if (*slot.status == Ok) *slot.status = FinishRequest(slot.transfer, slot.limit);
    }
    // Every read started here has ended; nothing outlives the events.
    for (Slot& slot : slots) {
        LetFinish(slot.transfer);
        *slot.length = static_cast<int32_t>(slot.transfer.count());
        *slot.status = call.End(*slot.status);
        CloseTransfer(slot.transfer);
    }
    const StatusCode result = *statusA != Ok ? *statusA : *statusB;
    return ReportCall(kDualName, result);
}
