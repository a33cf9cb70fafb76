// Sends and receives in strcode text, around the blocking transfer steps.
#include <cstring>
#include <memory>
#include <new>

#include "diag/report.h"
#include "strcode.h"
#include "transfer.h"

namespace {

std::unique_ptr<uint8_t[]> Bytes(std::size_t count) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[count]);
}

StatusCode NoMemoryFor(IoDevice* device, const char* name) {
    if (device != nullptr) RecordStatus(device, NoMemory);
    return ReportCall(name, NoMemory);
}

StatusCode SendText(TandreloDevice handle, const char* text, uint32_t timeout, const char* name) {
    DeviceCall call(handle);
    IoDevice* device = call.device();
    if (text == nullptr) {
        // Answered as the send step answers a null data pointer.
        DWORD none = 0;
        return ReportCall(name, SendStep(call, nullptr, &none, timeout));
    }
    const std::size_t n = strnlen(text, kStrcodeMaxText);
    std::unique_ptr<uint8_t[]> bytes = Bytes(n);
    if (bytes == nullptr) return NoMemoryFor(device, name);
    DWORD count = static_cast<DWORD>(EncodeStrcode(text, n, bytes.get()));
    return ReportCall(name, SendStep(call, bytes.get(), &count, timeout));
}

StatusCode RecvText(TandreloDevice handle, uint32_t pipe, char* text, const uint32_t* count,
                    uint32_t timeout, const char* name) {
    DeviceCall call(handle);
    IoDevice* device = call.device();
    if (text == nullptr || count == nullptr) {
        // Answered as the receive step answers a null buffer: nothing is read.
        DWORD none = 0;
        return ReportCall(name, RecvStep(call, pipe, nullptr, &none, timeout));
    }
    // A larger count would cost a buffer allocated and cleared before the
    // wait, seconds for gigabytes, whatever the time-out.
    const DWORD requested = *count < kStrcodeMaxReceive ? *count : kStrcodeMaxReceive;
    std::unique_ptr<uint8_t[]> bytes = Bytes(requested);
    if (bytes == nullptr) return NoMemoryFor(device, name);
    DWORD received = requested;
    const StatusCode status = RecvStep(call, pipe, bytes.get(), &received, timeout);
    if (status == Ok) DecodeStrcode(bytes.get(), received, text);
    return ReportCall(name, status);
}

}  // namespace

StatusCode TANDRELO_CALL Tandrelo_SendStrcode(TandreloDevice device, const char* text,
                                              uint32_t timeout) {
    return SendText(device, text, timeout, "Tandrelo_SendStrcode");
}

// Sent on pipe 0 whatever the pipe says, as Tandrelo_SendDataPipe.
StatusCode TANDRELO_CALL Tandrelo_SendStrcodePipe(TandreloDevice device, uint32_t, const char* text,
                                                  uint32_t timeout) {
    return SendText(device, text, timeout, "Tandrelo_SendStrcodePipe");
}

StatusCode TANDRELO_CALL Tandrelo_RecvStrcode(TandreloDevice device, char* text,
                                              const uint32_t* count, uint32_t timeout) {
    return RecvText(device, 0, text, count, timeout, "Tandrelo_RecvStrcode");
}

StatusCode TANDRELO_CALL Tandrelo_RecvStrcodePipe(TandreloDevice device, uint32_t pipe, char* text,
                                                  const uint32_t* count, uint32_t timeout) {
    return RecvText(device, pipe, text, count, timeout, "Tandrelo_RecvStrcodePipe");
}
