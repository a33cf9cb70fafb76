/*
 * Opens a simulated device for each transfer test and takes it down again, with helpers for late
 * cancels and test bytes. TearDown closes what was opened before it drops the simulator behind it.
 * LateCancels swaps two function pointers in one device's ops and keeps the saved table and the
 * delay in statics, so only one may exist at a time, and its device must outlive it.
 */
#include "transfer_fixture.h"

namespace transfer {

std::string KindName(const ::testing::TestParamInfo<DeviceKind>& info) { return info.param.name; }

void TransferTest::Attach(int inputPipes) {
    sim_ = GetParam().attach(inputPipes);
    ASSERT_NE(sim_, nullptr);
    DeviceType type = sim_->type();
    TandreloDevice opened = nullptr;
    ASSERT_EQ(Tandrelo_OpenDevice(&opened, &type), Ok) << sim_->transportName();
    device_ = Keep(static_cast<IoDevice*>(opened));
}

void TransferTest::TearDown() {
    CloseOpened();
    device_ = nullptr;
    sim_.reset();
}

TransportOps LateCancels::original_;
DWORD LateCancels::delayMs_;

LateCancels::LateCancels(IoDevice* device, DWORD delayMs) : device_(device) {
    original_ = device->ops;
    delayMs_ = delayMs;
    device->ops.CancelRead = CancelRead;
    device->ops.CancelWrite = CancelWrite;
}

LateCancels::~LateCancels() { device_->ops = original_; }

BOOL LateCancels::CancelRead(IoDevice* d, uint8_t pipe, OVERLAPPED* request) {
    Sleep(delayMs_);
    return original_.CancelRead(d, pipe, request);
}

BOOL LateCancels::CancelWrite(IoDevice* d, uint8_t pipe, OVERLAPPED* request) {
    Sleep(delayMs_);
    return original_.CancelWrite(d, pipe, request);
}

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    // Seed 0 gives 1, 8, 15 and so on; the sequence repeats after 256 bytes.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + 1) & 0xFF);
    return s;
}

}  // namespace transfer
