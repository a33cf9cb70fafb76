// The blocks of a trace file: a pcapng section of one interface whose packets
// carry the USB capture pseudo-header (link type 249) before their data. Pure
// byte work, so that the writer and the reader also build natively.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trace {

constexpr uint16_t kLinkTypeUsbPcap = 249;
constexpr uint32_t kBlockSection = 0x0A0D0D0A;
constexpr uint32_t kBlockInterface = 0x00000001;
constexpr uint32_t kBlockEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
// The most packet bytes an interface says it captures; a record with more
// data is cut to this and says so in its original length.
constexpr uint32_t kSnapLength = 0x00400000;

constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionComment = 1;
constexpr uint16_t kOptionInterfaceName = 2;
constexpr uint16_t kOptionInterfaceDescription = 3;
constexpr uint16_t kOptionUserApplication = 4;

// The pseudo-header: 27 bytes, and one stage byte more for control transfers.
constexpr size_t kUsbHeaderBytes = 27;
constexpr size_t kUsbControlHeaderBytes = 28;

// info bit 0: the record goes from the device side up (a completion).
constexpr uint8_t kInfoCompletion = 0x01;
constexpr uint8_t kEndpointIn = 0x80;

enum TransferType : uint8_t {
    kTransferIsochronous = 0,
    kTransferInterrupt = 1,
    kTransferControl = 2,
    kTransferBulk = 3,
    // A record of no transfer (the opens and closes of devices).
    kTransferIrpInfo = 0xFE,
};

enum ControlStage : uint8_t { kStageSetup = 0, kStageData = 1, kStageStatus = 2, kStageComplete = 3 };

constexpr uint16_t kUrbSelectConfiguration = 0x0000;
constexpr uint16_t kUrbAbortPipe = 0x0002;
constexpr uint16_t kUrbControlTransfer = 0x0008;
constexpr uint16_t kUrbBulkOrInterrupt = 0x0009;

// USBD statuses the records carry.
constexpr uint32_t kUsbdSuccess = 0x00000000;
constexpr uint32_t kUsbdDeviceNotResponding = 0xC0000005;
constexpr uint32_t kUsbdTimeout = 0xC0006000;
constexpr uint32_t kUsbdCanceled = 0xC0010000;

struct UsbHeader {
    uint64_t irpId = 0;
    uint32_t status = kUsbdSuccess;
    uint16_t function = kUrbBulkOrInterrupt;
    uint8_t info = 0;
    uint16_t bus = 1;
    uint16_t device = 0;
    uint8_t endpoint = 0;
    uint8_t transfer = kTransferBulk;
    uint8_t stage = 0;  // control transfers only
};

// The pipe index of an endpoint (endpoints 1 and 2 are pipes 0 and 1).
inline int PipeOf(uint8_t endpoint) { return (endpoint & 0x7F) - 1; }
// The endpoint of a pipe index and direction.
inline uint8_t EndpointOf(int pipe, bool in) {
    return static_cast<uint8_t>((pipe + 1) | (in ? kEndpointIn : 0));
}

inline size_t UsbHeaderBytes(const UsbHeader& h) {
    return h.transfer == kTransferControl ? kUsbControlHeaderBytes : kUsbHeaderBytes;
}

// The section header, with the writing program in its user application
// option. SectionBytes is the size WriteSection writes.
size_t SectionBytes(size_t applicationChars);
size_t WriteSection(uint8_t* out, const char* application, size_t applicationChars);

// The one interface, named and described.
size_t InterfaceBytes(size_t nameChars, size_t descriptionChars);
size_t WriteInterface(uint8_t* out, const char* name, size_t nameChars, const char* description,
                      size_t descriptionChars);

// One packet: the pseudo-header, the first captured bytes of the data (at
// most kSnapLength with the header) and a comment, stamped in microseconds
// since 1970. The block's original length says what the data was.
size_t PacketBytes(const UsbHeader& header, uint32_t captured, size_t commentChars);
size_t WritePacket(uint8_t* out, uint64_t microseconds, const UsbHeader& header, const void* data,
                   uint32_t dataLength, uint32_t captured, const char* comment, size_t commentChars);

}  // namespace trace
