// Receives into memory the system would refuse to write: the call fails as
// ReadFile does (IoError, ERROR_NOACCESS) before a byte is written, where it
// would otherwise crash in its zero-fill or its clearing of the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "transfer_fixture.h"

namespace transfer {
namespace {

constexpr DWORD kLong = 5000;
constexpr size_t kPage = 4096;
constexpr uint32_t kLength = 64;

// Three pages: a writable one, then one of the given kind, reserved or
// committed; the buffer starts 16 bytes before the second.
class Pages {
public:
    enum Second { ReadOnly, Unmapped, OtherWritable };

    explicit Pages(Second second) {
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base_, kPage, MEM_COMMIT, PAGE_READWRITE);
        std::memset(base_, 0x5A, kPage);
        DWORD old;
        if (second == ReadOnly) {
            VirtualAlloc(base_ + kPage, kPage, MEM_COMMIT, PAGE_READWRITE);
            std::memset(base_ + kPage, 0x5A, kPage);
            VirtualProtect(base_ + kPage, kPage, PAGE_READONLY, &old);
        } else if (second == OtherWritable) {
            // A region of its own: the protection differs from the first page's.
            VirtualAlloc(base_ + kPage, kPage, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
            std::memset(base_ + kPage, 0x5A, kPage);
        }
    }
    ~Pages() { VirtualFree(base_, 0, MEM_RELEASE); }

    char* buffer() const { return base_ + kPage - 16; }
    // The first page's part of the buffer, which could have been written.
    std::string head() const { return std::string(buffer(), 16); }

private:
    char* base_;
};

// Wholly read-only memory.
class ReadOnlyBlock {
public:
    ReadOnlyBlock() {
        base_ = static_cast<char*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT, PAGE_READWRITE));
        std::memset(base_, 0x5A, kPage);
        DWORD old;
        VirtualProtect(base_, kPage, PAGE_READONLY, &old);
    }
    ~ReadOnlyBlock() { VirtualFree(base_, 0, MEM_RELEASE); }
    char* buffer() const { return base_; }

private:
    char* base_;
};

struct Call {
    const char* name;
    const char* logged;  // the name its failure line is written under
    std::function<StatusCode(TandreloDevice, char*, uint32_t*)> receive;
};

std::vector<Call> Calls() {
    return {
        {"RecvData", "Tandrelo_RecvData",
         [](TandreloDevice h, char* b, uint32_t* n) { return Tandrelo_RecvData(h, b, n, kLong); }},
        {"RecvDataPipe", "Tandrelo_RecvDataPipe",
         [](TandreloDevice h, char* b, uint32_t* n) { return Tandrelo_RecvDataPipe(h, 0, b, n, kLong); }},
        {"RecvDataEx", "Tandrelo_RecvDataEx",
         [](TandreloDevice h, char* b, uint32_t* n) {
             return Tandrelo_RecvDataEx(h, b, n, kLong, nullptr, 0);
         }},
    };
}

class BufferAccessTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        Attach(1);
    }

    // A device and a log of its own for the next case.
    void Reattach() {
        TearDown();
        SetUp();
    }

    // The call on an unwritable buffer: refused as the system refuses it.
    void ExpectRefused(const Call& call, char* buffer) {
        sim().Send(0, Pattern(kLength));
        const size_t linesBefore = log().Count();
        uint32_t length = kLength;
        SetLastError(0);
        EXPECT_EQ(call.receive(handle(), buffer, &length), IoError) << call.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS)) << call.name;
        EXPECT_EQ(length, 0u) << call.name;
        EXPECT_EQ(device()->LastOsError, static_cast<DWORD>(ERROR_NOACCESS)) << call.name;
        EXPECT_EQ(device()->LastStatus, IoError) << call.name;
        const auto lines = log().Entries();
        ASSERT_EQ(lines.size(), linesBefore + 1) << call.name;
        EXPECT_EQ(lines.back().name, call.logged);
        EXPECT_EQ(lines.back().osError, static_cast<unsigned>(ERROR_NOACCESS));
    }
};

TEST_P(BufferAccessTest, ReadOnlyBufferIsRefusedUntouched) {
    for (const Call& call : Calls()) {
        Reattach();
        ReadOnlyBlock block;
        ExpectRefused(call, block.buffer());
        EXPECT_EQ(std::string(block.buffer(), kPage), std::string(kPage, '\x5A')) << call.name;
    }
}

TEST_P(BufferAccessTest, LengthRunningIntoUnwritablePagesIsRefusedUntouched) {
    for (Pages::Second second : {Pages::ReadOnly, Pages::Unmapped}) {
        for (const Call& call : Calls()) {
            Reattach();
            Pages pages(second);
            ExpectRefused(call, pages.buffer());
            EXPECT_EQ(pages.head(), std::string(16, '\x5A')) << call.name;
        }
    }
}

// A buffer over two regions that are both writable is an ordinary buffer.
TEST_P(BufferAccessTest, BufferOverTwoWritableRegionsReceives) {
    for (const Call& call : Calls()) {
        Reattach();
        Pages pages(Pages::OtherWritable);
        const std::string data = Pattern(kLength, 7);
        sim().Send(0, data);
        uint32_t length = kLength;
        ASSERT_EQ(call.receive(handle(), pages.buffer(), &length), Ok) << call.name;
        EXPECT_EQ(std::string(pages.buffer(), length), data.substr(0, length)) << call.name;
        EXPECT_GT(length, 0u) << call.name;
        EXPECT_EQ(device()->Broken, 0u) << call.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, BufferAccessTest, ::testing::ValuesIn(AllKinds()), KindName);

}  // namespace
}  // namespace transfer
