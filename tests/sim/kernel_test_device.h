// The kernel-driver devices that the transport-neutral transfer tests run on.
#pragma once

#include <memory>

#include "support/test_device.h"

namespace devsim {

// inputPipes 1: a type-8 device (\\.\Kestrune<n>, one handle for both
// directions); 2: a type-4 device (writes on "\0", input pipes on "\1" and
// "\2"). The object is a devsim::SimDevice (sim_device.h) for what the
// interface does not offer. Throws when the system refuses a part of it.
std::unique_ptr<testkit::TestDevice> AttachKernelTestDevice(int inputPipes);

}  // namespace devsim
