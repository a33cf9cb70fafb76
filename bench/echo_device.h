// The device of the single-device benchmarks: one simulated type-8
// kernel-driver device that echoes each write, opened by the library.
#pragma once

#include <memory>

#include "bench_util.h"
#include "sim_device.h"

namespace bench {

struct EchoDevice {
    std::unique_ptr<devsim::SimDevice> sim;
    TandreloDevice handle = nullptr;
};

inline EchoDevice OpenEchoDevice() {
    devsim::RemoveLeftoverDevices();
    EchoDevice d;
    d.sim = devsim::SimDevice::Attach(8);
    d.sim->SetResponder(devsim::SimDevice::Echo());
    DeviceType type = 8;
    Check(Tandrelo_OpenDevice(&d.handle, &type) == Ok, "open the echoing kernel device");
    return d;
}

}  // namespace bench
