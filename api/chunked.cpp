// Tandrelo_RecvDataEx: a long reply in 512-byte chunks with the next chunk
// already requested while the last one is collected and reported.
#include <cstring>

#include "diag/report.h"
#include "progress_guard.h"
#include "transfer.h"

namespace {

constexpr char kChunkedName[] = "Tandrelo_RecvDataEx";
constexpr DWORD kChunkSize = 512;

struct ChunkSlot {
    Transfer transfer;
    DWORD length = 0;          // the chunk asked for
    bool uncollected = false;  // started and its outcome not yet taken
    bool cancelled = false;    // a cancel came after it started
};

class ChunkedReceive;

// What the guard of the progress callback needs to end the call when the
// stack unwinds under it.
struct Unwinding {
    ChunkedReceive* receive;
    DeviceCall* call;
};

class ChunkedReceive {
public:
    ChunkedReceive(IoDevice* device, uint8_t* buffer, DWORD capacity)
        : device_(device), buffer_(buffer), capacity_(capacity) {}
    // No read started here outlives the call, also when the stack unwinds
    // through it from the progress callback.
    ~ChunkedReceive() {
        EndEveryRead();
        Close();
    }
    ChunkedReceive(const ChunkedReceive&) = delete;
    ChunkedReceive& operator=(const ChunkedReceive&) = delete;

    // Two unless the transport serves fewer reads per pipe at a time (the stub
    // serves one).
    int SlotsInFlight() const { return device_->ops.readsPerPipe < 2 ? 1 : 2; }

    bool Open() {
        for (int s = 0; s < 2; ++s) {
            if (!OpenTransfer(slots_[s].transfer, device_, s, Direction::Read, 0)) return false;
        }
        return true;
    }

    void Close() {
        for (ChunkSlot& slot : slots_) CloseTransfer(slot.transfer);
    }

    // The end of the call when the stack unwinds under the progress callback.
    void Unwind() {
        SetCallbackThread(0);
        EndEveryRead();
        Close();
    }

    StatusCode Run(DWORD timeout, TandreloProgress progress, uintptr_t user, Unwinding* unwinding) {
        unwinding_ = unwinding;
        const int inFlight = SlotsInFlight();
        for (int s = 0; s < inFlight && status_ == Ok && issued_ < capacity_; ++s) StartChunk(s);

        for (int s = 0; status_ == Ok; s = (s + 1) % inFlight) {
            ChunkSlot& slot = slots_[s];
            Transfer& t = slot.transfer;
            // Empty once the buffer has been filled by full chunks.
            if (!slot.uncollected) break;
            slot.uncollected = false;
            bool lateDone = false;
            const StatusCode status = FinishRequest(t, timeout, &lateDone);
            if (status == Timeout) {
                status_ = Timeout;
                break;
            }
            if (status == IoError) {
                FailedRead();
                break;
            }
            const DWORD count = t.count();
            total_ += count;
            if (lateDone) {
                // The chunk came while its read was being cancelled, so the
                // call ends here, with the chunk (the other read is ended
                // below). It still ends the reply if it is short or fills the
                // buffer.
                Report(progress, user);
                if (status_ == Ok && count == kChunkSize && total_ < capacity_) {
                    status_ = StatusOf(device_, Direction::Read, Outcome::TimedOut, 0);
                }
                break;
            }
            Report(progress, user);
            if (status_ != Ok) break;
            if (count < kChunkSize) {
                // The reply has ended; the other slot's read has nothing to wait for.
                CancelRunning();
                break;
            }
            if (issued_ < capacity_) StartChunk(s);
        }
        EndEveryRead();
        return status_;
    }

    DWORD total() const { return total_; }

private:
    // The application is called with no library lock held; a close it makes
    // of this device ends the receive (BadHandle).
    void Report(TandreloProgress progress, uintptr_t user) {
        if (progress == nullptr) return;
        SetCallbackThread(GetCurrentThreadId());
        CallProgressGuarded(progress, user, total_, unwinding_);
        SetCallbackThread(0);
        if (DeviceClosing(device_)) {
            CancelRunning();
            status_ = BadHandle;
        }
    }

    void SetCallbackThread(DWORD thread) {
        AcquireSRWLockExclusive(&device_->gate);
        device_->callbackThread = thread;
        ReleaseSRWLockExclusive(&device_->gate);
    }

    void StartChunk(int s) {
        ChunkSlot& slot = slots_[s];
        const DWORD chunk = capacity_ - issued_ < kChunkSize ? capacity_ - issued_ : kChunkSize;
        slot.length = chunk;
        const StatusCode status = BeginRequest(slot.transfer, buffer_ + issued_, chunk);
        issued_ += chunk;
        if (status == Ok) {
            slot.uncollected = true;
            slot.cancelled = false;
            return;
        }
        FailedRead();
    }

    // A failed read was recorded and has ended; the other is ended below.
    void FailedRead() { status_ = IoError; }

    void CancelRunning() {
        for (ChunkSlot& slot : slots_) {
            if (slot.transfer.Running() && !slot.cancelled) {
                CancelTransfer(slot.transfer);
                slot.cancelled = true;
            }
        }
    }

    // No read started here may outlive the call: cancel what is not yet
    // cancelled and wait for every one to end.
    void EndEveryRead() {
        for (ChunkSlot& slot : slots_) {
            if (slot.transfer.record == nullptr || !slot.transfer.Running()) continue;
            if (!slot.cancelled) CancelTransfer(slot.transfer);
            slot.cancelled = true;
            LetFinish(slot.transfer);
        }
    }

    IoDevice* device_;
    uint8_t* buffer_;
    DWORD capacity_;
    DWORD issued_ = 0;
    DWORD total_ = 0;
    StatusCode status_ = Ok;
    ChunkSlot slots_[2];
    Unwinding* unwinding_ = nullptr;
};

}  // namespace

extern "C" void EndChunkedOnUnwind(void* state) {
    auto* unwinding = static_cast<Unwinding*>(state);
    unwinding->receive->Unwind();
    unwinding->call->Leave();
}

StatusCode TANDRELO_CALL Tandrelo_RecvDataEx(TandreloDevice handle, void* buffer, uint32_t* length,
                                             uint32_t timeout, TandreloProgress progress,
                                             uintptr_t user) {
    DeviceCall call(handle);
    IoDevice* device = call.device();
    const StatusCode checked = CheckRequest(device, Direction::Read, [&] {
        return IsBuffer(buffer, reinterpret_cast<const DWORD*>(length));
    });
    if (checked != Ok) return ReportCall(kChunkedName, checked);

    const DWORD capacity = *length;
    if (!WritableBuffer(buffer, capacity)) {
        *length = 0;
        return ReportCall(kChunkedName, StatusOf(device, Direction::Read, Outcome::Unwritable, 0));
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    std::memset(bytes, 0, capacity);

    // A chunked receive is a receive: it waits for the read side.
    const StatusCode held = call.Begin(Side::Read, timeout);
    if (held != Ok) {
        *length = 0;
        return ReportCall(kChunkedName, call.End(held));
    }

    StatusCode status;
    DWORD total = 0;
    {
        ChunkedReceive receive(device, bytes, capacity);
        if (!receive.Open()) {
            return ReportCall(kChunkedName, StatusOf(device, Direction::Read, Outcome::NoEvent, 0));
        }
        Unwinding unwinding = {&receive, &call};
        status = receive.Run(call.Left(timeout), progress, user, &unwinding);
        total = receive.total();
    }
    if (total < capacity) std::memset(bytes + total, 0, capacity - total);
    *length = total;
    return ReportCall(kChunkedName, call.End(status));
}
