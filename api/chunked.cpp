// Tandrelo_RecvDataEx: a long reply in 512-byte chunks with the next chunk
// already requested while the last one is collected and reported.
#include <cstring>

#include "diag/report.h"
#include "transfer.h"

namespace {

constexpr char kChunkedName[] = "Tandrelo_RecvDataEx";
constexpr DWORD kChunkSize = 512;

struct ChunkSlot {
    Transfer transfer;
    DWORD count = 0;
};

class ChunkedReceive {
public:
    ChunkedReceive(IoDevice* device, uint8_t* buffer, DWORD capacity)
        : device_(device), buffer_(buffer), capacity_(capacity) {}

    // Two unless the transport serves fewer reads per pipe at a time (the stub
    // serves one).
    int SlotsInFlight() const { return device_->ops.readsPerPipe < 2 ? 1 : 2; }

    bool Open() {
        for (int s = 0; s < 2; ++s) {
            if (!OpenTransfer(slots_[s].transfer, device_, s, Direction::Read, 0, &slots_[s].count)) {
                return false;
            }
        }
        return true;
    }

    void Close() {
        for (ChunkSlot& slot : slots_) CloseTransfer(slot.transfer);
    }

    StatusCode Run(DWORD timeout, TandreloProgress progress, uintptr_t user) {
        const int inFlight = SlotsInFlight();
        for (int s = 0; s < inFlight && status_ == Ok && issued_ < capacity_; ++s) StartChunk(s);

        for (int s = 0; status_ == Ok; s = (s + 1) % inFlight) {
            ChunkSlot& slot = slots_[s];
            Transfer& t = slot.transfer;
            // Empty once the buffer has been filled by full chunks.
            if (!t.Has(kRequestUncollected)) break;
            t.Set(kRequestUncollected, false);
            const StatusCode status = FinishRequest(t, timeout);
            if (status == Timeout) {
                MarkCancelled();
                status_ = Timeout;
                break;
            }
            if (status == IoError) {
                FailedRead();
                break;
            }
            if (t.Has(kRequestLateDone)) {
                // The chunk came while its read was being cancelled; the cancel
                // ended the other read too, so the call ends here, with the
                // chunk. It still ends the reply if it is short or fills the
                // buffer.
                MarkCancelled();
                total_ += slot.count;
                if (progress != nullptr) progress(user, total_);
                if (slot.count == kChunkSize && total_ < capacity_) Fail(Timeout);
                break;
            }
            total_ += slot.count;
            if (progress != nullptr) progress(user, total_);
            if (slot.count < kChunkSize) {
                // The reply has ended; the other slot's read has nothing to wait for.
                device_->ops.CancelRead(device_, 0, nullptr);
                MarkCancelled();
                break;
            }
            if (issued_ < capacity_) StartChunk(s);
        }
        EndEveryRead();
        return status_;
    }

    DWORD total() const { return total_; }

private:
    void StartChunk(int s) {
        ChunkSlot& slot = slots_[s];
        const DWORD chunk = capacity_ - issued_ < kChunkSize ? capacity_ - issued_ : kChunkSize;
        slot.count = chunk;
        const StatusCode status = BeginRequest(slot.transfer, buffer_ + issued_, chunk);
        issued_ += chunk;
        if (status == Ok) {
            slot.transfer.Set(kRequestUncollected, true);
            return;
        }
        FailedRead();
    }

    // A failed read was recorded; unless it was aborted, the record cancelled
    // the pipe.
    void FailedRead() {
        if (device_->LastOsError != ERROR_OPERATION_ABORTED) MarkCancelled();
        status_ = IoError;
    }

    void MarkCancelled() {
        for (ChunkSlot& slot : slots_) {
            if (slot.transfer.Has(kRequestRunning)) slot.transfer.Set(kRequestCancelled, true);
        }
    }

    void Fail(StatusCode status) {
        device_->LastStatus = status;
        status_ = status;
    }

    // No read started here may outlive the call: cancel what is not yet
    // cancelled and wait for every one to end.
    void EndEveryRead() {
        for (ChunkSlot& slot : slots_) {
            if (!slot.transfer.Has(kRequestRunning)) continue;
            if (!slot.transfer.Has(kRequestCancelled)) device_->ops.CancelRead(device_, 0, nullptr);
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
};

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_RecvDataEx(TandreloDevice handle, void* buffer, uint32_t* length,
                                             uint32_t timeout, TandreloProgress progress,
                                             uintptr_t user) {
    const StatusCode checked = CheckRequest(handle, [&] {
        return IsBuffer(buffer, reinterpret_cast<const DWORD*>(length));
    });
    if (checked != Ok) return ReportFailure(kChunkedName, checked);
    IoDevice* device = static_cast<IoDevice*>(handle);

    const DWORD capacity = *length;
    if (!WritableBuffer(buffer, capacity)) {
        return ReportFailure(kChunkedName, RefuseBuffer(device, reinterpret_cast<DWORD*>(length)));
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    std::memset(bytes, 0, capacity);

    ChunkedReceive receive(device, bytes, capacity);
    if (!receive.Open()) {
        receive.Close();
        device->LastStatus = NoEvent;
        return ReportFailure(kChunkedName, NoEvent);
    }
    const StatusCode status = receive.Run(timeout, progress, user);
    const DWORD total = receive.total();
    if (total < capacity) std::memset(bytes + total, 0, capacity - total);
    *length = total;
    receive.Close();
    return ReportFailure(kChunkedName, status);
}
