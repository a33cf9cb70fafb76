// Tandrelo_RecvDataEx: a long reply in 512-byte chunks with the next chunk
// already requested while the last one is collected and reported.
#include <cstring>

#include "status.h"
#include "transfer.h"

namespace {

constexpr char kChunkedName[] = "Tandrelo_RecvDataEx";
constexpr DWORD kChunkSize = 512;

struct ChunkSlot {
    Transfer transfer;
    DWORD count = 0;
    // Started and not yet collected.
    bool holdsRead = false;
    // A CancelRead on the pipe came after this slot's read was started.
    bool cancelled = false;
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
            // Empty once the buffer has been filled by full chunks.
            if (!slot.holdsRead) break;
            slot.holdsRead = false;
            const Outcome outcome = AwaitTransfer(slot.transfer, timeout);
            if (outcome == Outcome::TimedOut) {
                MarkCancelled();
                Fail(Timeout);
                break;
            }
            if (outcome == Outcome::LateDone) {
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
            if (outcome == Outcome::Failed) {
                FailRead(slot.transfer, GetLastError());
                break;
            }
            total_ += slot.count;
            if (progress != nullptr) progress(user, total_);
            if (slot.count < kChunkSize) {
                // The reply has ended; the other slot's read has nothing to wait for.
                device_->ops.CancelRead(device_, 0);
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
        slot.cancelled = false;
        const DWORD error = StartTransfer(slot.transfer, buffer_ + issued_, chunk);
        issued_ += chunk;
        if (error == 0 || error == ERROR_IO_PENDING) {
            slot.holdsRead = true;
            if (error == ERROR_IO_PENDING) {
                device_->LastOsError = error;
                SetLastError(0);
            }
            return;
        }
        FailRead(slot.transfer, error);
    }

    void FailRead(Transfer& t, DWORD error) {
        RecordReadFailure(t, error);
        if (error != ERROR_OPERATION_ABORTED) MarkCancelled();
        status_ = IoError;
    }

    void MarkCancelled() {
        for (ChunkSlot& slot : slots_) {
            if (slot.transfer.running) slot.cancelled = true;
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
            if (!slot.transfer.running) continue;
            if (!slot.cancelled) device_->ops.CancelRead(device_, 0);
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
    if (!FindDevice(handle)) return ReportFailure(kChunkedName, BadHandle);
    IoDevice* device = static_cast<IoDevice*>(handle);
    if (buffer == nullptr || length == nullptr || *length == 0) {
        device->LastStatus = BadParameter;
        return ReportFailure(kChunkedName, BadParameter);
    }
    if (device->Broken) return device->LastStatus = NoDevice;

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
