// Attaches simulated devices of the maker's driver and serves them in a
// process of its own, for test programs that cannot link the simulator (the
// Node.js and .NET packages' tests): until its standard input reaches its end.
//
//   sim_device_host [--plug] TYPE...
//
// --plug: the devices are plugged in (announced to every top-level window) and
// pulled out again at the end of input, beside another host's devices: what an
// earlier run left behind is not removed first, since that would take the
// other host's registrations too.
//
// Every device answers each write of the host with the same bytes on input
// pipe 0; a device with a second input pipe (type 4) also answers on pipe 1,
// with the bytes in reverse order, so that a reader can tell the pipes apart.
// Prints "<type> <path>" for each device, then "serving"; "stopped" at the end.
// Exit code 0 after the end of input, 2 for bad arguments, 3 when a device
// could not be attached.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sim_device.h"

namespace {

devsim::SimDevice::Responder EchoOnEveryInput(devsim::SimDevice* device) {
    return [device](const std::string& written) {
        if (device->inputPipes() > 1) device->Send(1, std::string(written.rbegin(), written.rend()));
        return written;
    };
}

void WaitForEndOfInput() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool plug = argc > 1 && std::string(argv[1]) == "--plug";
    if (plug) ++first;
    if (argc <= first) {
        std::fprintf(stderr, "usage: sim_device_host [--plug] TYPE...\n");
        return 2;
    }
    std::vector<int> types;
    for (int i = first; i < argc; ++i) {
        char* end = nullptr;
        const long type = std::strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0') {
            std::fprintf(stderr, "not a device type: %s\n", argv[i]);
            return 2;
        }
        types.push_back(static_cast<int>(type));
    }

    std::vector<std::unique_ptr<devsim::SimDevice>> devices;
    try {
        if (!plug) devsim::RemoveLeftoverDevices();
        for (int type : types) {
            devices.push_back(plug ? devsim::SimDevice::Plug(type) : devsim::SimDevice::Attach(type));
            devices.back()->SetResponder(EchoOnEveryInput(devices.back().get()));
            std::printf("%d %s\n", type, devices.back()->path().c_str());
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "cannot attach: %s\n", failure.what());
        return 3;
    }
    std::printf("serving\n");
    std::fflush(stdout);

    WaitForEndOfInput();
    if (plug) {
        for (auto& device : devices) device->Unplug();
    }
    devices.clear();
    std::printf("stopped\n");
    return 0;
}
