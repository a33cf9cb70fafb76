/*
 * Holds a side of the entered device for one blocking call, charges the wait for it to the call's
 * time-out, and gives both back.
 */
#include "device_call.h"

#include "device/open_close.h"
#include "outcome.h"

void DeviceCall::Leave() {
    if (device_ == nullptr) return;
    for (int s = 0; s < 2; ++s) {
        if (held_[s]) ReleaseSide(device_, static_cast<Side>(s));
        held_[s] = false;
    }
    IoDevice* device = device_;
    // Cleared before leaving, so a second Leave, such as the destructor's, returns at once.
    device_ = nullptr;
    if (LeaveDevice(device)) FinishDeferredClose(device);
}

StatusCode DeviceCall::Begin(Side side, DWORD limit) {
    const StatusCode status = HoldSide(device_, side, limit);
    const Direction direction = side == Side::Read ? Direction::Read : Direction::Write;
    if (status == Timeout) return StatusOf(device_, direction, Outcome::TimedOut, 0);
    if (status != Ok) return status;
    held_[static_cast<int>(side)] = true;
    // Broken by the call of this side that ran before.
    if (device_->Broken) return StatusOf(device_, direction, Outcome::Broken, 0);
    return Ok;
}

DWORD DeviceCall::Left(DWORD limit) const {
    if (limit == INFINITE) return INFINITE;
    // Unsigned, so right across a tick wrap: limit 500 with 120 spent leaves 380.
    const DWORD spent = GetTickCount() - start_;
    return spent < limit ? limit - spent : 0;
}

StatusCode DeviceCall::End(StatusCode status) const {
    // Leave nulls the device and the status then passes unchanged, so End comes first.
    if (device_ == nullptr || status == Ok || status == BadHandle) return status;
    return DeviceClosing(device_) ? StatusCode{BadHandle} : status;
}
