/*
 * Lists the transports for the tests, each a name with a function that attaches its simulated
 * device.
 */
#include "kernel_test_device.h"
#include "transfer_fixture.h"
#include "winusb_test_device.h"

namespace transfer {

std::vector<DeviceKind> AllKinds() {
    return {
        {"kernel", [](int inputPipes) { return devsim::AttachKernelTestDevice(inputPipes); }},
        {"winusb", [](int inputPipes) { return AttachWinUsbTestDevice(inputPipes); }},
    };
}

}  // namespace transfer
