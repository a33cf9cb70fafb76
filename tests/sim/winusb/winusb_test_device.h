// testkit::TestDevice over a simulated WinUSB device: one bulk OUT pipe (0x01)
// and one or two bulk IN pipes (0x81, 0x82), every policy readable and
// writable. Tests that use it run with WINEDLLOVERRIDES containing winusb=n.
#pragma once

#include <memory>

#include "support/test_device.h"
#include "tandrelo.h"

// Attaches the device as the only one of its type (9, 13 or 14); detached when
// the object goes. Throws std::runtime_error when the test winusb.dll is not
// the one loaded.
std::unique_ptr<testkit::TestDevice> AttachWinUsbTestDevice(int inputPipes,
                                                            DeviceType type = TypeKT4100WinUsb);
