// Calls on different open devices may run on different threads at once:
// eight threads, each on a device of its own, and every byte arrives where
// it belongs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel_test_device.h"
#include "transfer_fixture.h"
#include "winusb_test_device.h"

namespace transfer {
namespace {

TEST(ConcurrencyTest, EightThreadsOnEightDevicesKeepTheirBytesApart) {
    PrivateLog log;
    std::vector<std::unique_ptr<testkit::TestDevice>> sims;
    for (int i = 0; i < 4; ++i) sims.push_back(devsim::AttachKernelTestDevice(1));
    for (int i = 0; i < 4; ++i) sims.push_back(AttachWinUsbTestDevice(1));

    // Opened one by one; each handle is matched to its
    // simulated device by path.
    std::vector<TandreloDevice> handles(sims.size(), nullptr);
    for (size_t opened = 0; opened < sims.size(); ++opened) {
        DeviceType type = opened < 4 ? TypeKT4100Kestrune : TypeKT4100WinUsb;
        TandreloDevice h = nullptr;
        ASSERT_EQ(Tandrelo_OpenDevice(&h, &type), Ok);
        for (size_t s = 0; s < sims.size(); ++s) {
            if (_stricmp(sims[s]->path().c_str(), DeviceRecord(h)->path) == 0) handles[s] = h;
        }
    }
    for (TandreloDevice h : handles) ASSERT_NE(h, nullptr);

    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sims.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Lengths and contents differ by thread and round.
                const std::string out = Pattern(16 + (t * 37 + round) % 200, static_cast<int>(t) * 1000 + round);
                const std::string in = Pattern(8 + (t * 11 + round) % 300, static_cast<int>(t) * 7 + round);
                uint32_t length = static_cast<uint32_t>(out.size());
                if (Tandrelo_SendData(handles[t], out.data(), &length, 5000) != Ok ||
                    sims[t]->Receive(out.size(), 5000) != out) {
                    ++failures;
                }
                sims[t]->Send(0, in);
                std::string got(512, '\0');
                length = 512;
                if (Tandrelo_RecvData(handles[t], &got[0], &length, 5000) != Ok ||
                    got.substr(0, length) != in) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(log.Count(), 0u);
    for (TandreloDevice h : handles) EXPECT_EQ(Tandrelo_CloseDevice(h), Ok);
}

}  // namespace
}  // namespace transfer
