/*
 * Lays out pcapng blocks in a buffer the caller owns, each write moving a cursor on through the
 * fields. A Write function takes its total from the matching Bytes function and puts it both near
 * the start and at the very end of the block. No room is checked here, so the buffer must hold at
 * least what the Bytes function returns for the same arguments. Both sides clamp option texts
 * alike, which keeps size and output equal.
 */
#include "pcapng.h"

#include <cstring>

namespace trace {

namespace {

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t Pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Little-endian, whatever the machine: the reader expects that byte order.
uint8_t* Put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    return at + 2;
}

uint8_t* Put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    return at + 4;
}

uint8_t* Put64(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    return at + 8;
}

// An empty text takes no room, not even for a code and length; 5 characters take 4 + 8 = 12 bytes.
size_t OptionBytes(size_t chars) { return chars == 0 ? 0 : 4 + Pad4(chars); }

// The length field holds the count without padding, and the padding is zeroed so that no stale
// buffer bytes get into the block. chars must already have gone through OptionChars, or the cast
// would drop its upper bits while the copy ran in full.
uint8_t* PutOption(uint8_t* at, uint16_t code, const char* text, size_t chars) {
    if (chars == 0) return at;
    at = Put16(at, code);
    at = Put16(at, static_cast<uint16_t>(chars));
    std::memcpy(at, text, chars);
    std::memset(at + chars, 0, Pad4(chars) - chars);
    return at + Pad4(chars);
}

// An option's text is at most what its 16-bit length holds.
size_t OptionChars(size_t chars) { return chars > 0xFFF0 ? 0xFFF0 : chars; }

// Texts of 5 and 0 characters need 12 + 0 + 4 = 16 bytes. When both are empty the end mark goes
// too, so the flag given to EndOptions must be true exactly when this is not 0.
size_t OptionsBytes(size_t a, size_t b) {
    const size_t body = OptionBytes(OptionChars(a)) + OptionBytes(OptionChars(b));
    return body == 0 ? 0 : body + 4;  // and the end of options
}

uint8_t* EndOptions(uint8_t* at, bool any) { return any ? Put32(at, 0) : at; }

}  // namespace

size_t SectionBytes(size_t applicationChars) {
    return 28 + OptionsBytes(applicationChars, 0);
}

size_t WriteSection(uint8_t* out, const char* application, size_t applicationChars) {
    applicationChars = OptionChars(applicationChars);
    const size_t total = SectionBytes(applicationChars);
    uint8_t* at = Put32(out, kBlockSection);
    at = Put32(at, static_cast<uint32_t>(total));
    at = Put32(at, kByteOrderMagic);
    at = Put16(at, 1);
    at = Put16(at, 0);
    at = Put64(at, ~0ull);  // section length not given
    at = PutOption(at, kOptionUserApplication, application, applicationChars);
    at = EndOptions(at, applicationChars != 0);
    Put32(at, static_cast<uint32_t>(total));
    return total;
}

size_t InterfaceBytes(size_t nameChars, size_t descriptionChars) {
    return 20 + OptionsBytes(nameChars, descriptionChars);
}

size_t WriteInterface(uint8_t* out, const char* name, size_t nameChars, const char* description,
                      size_t descriptionChars) {
    nameChars = OptionChars(nameChars);
    descriptionChars = OptionChars(descriptionChars);
    const size_t total = InterfaceBytes(nameChars, descriptionChars);
    uint8_t* at = Put32(out, kBlockInterface);
    at = Put32(at, static_cast<uint32_t>(total));
    at = Put16(at, kLinkTypeUsbPcap);
    at = Put16(at, 0);
    at = Put32(at, kSnapLength);
    at = PutOption(at, kOptionInterfaceName, name, nameChars);
    at = PutOption(at, kOptionInterfaceDescription, description, descriptionChars);
    at = EndOptions(at, nameChars + descriptionChars != 0);
    Put32(at, static_cast<uint32_t>(total));
    return total;
}

namespace {

// Header and data share the snap length, so a bulk record has room for 4194304 - 27 = 4194277 data
// bytes. Applying the cut twice changes nothing.
uint32_t Captured(const UsbHeader& header, uint32_t captured) {
    const uint32_t room = kSnapLength - static_cast<uint32_t>(UsbHeaderBytes(header));
    return captured < room ? captured : room;
}

}  // namespace

// The 32 is seven 4-byte fields before the packet and the closing total. dataLength is not known
// here, so with captured above it the result is an upper bound on what WritePacket writes.
size_t PacketBytes(const UsbHeader& header, uint32_t captured, size_t commentChars) {
    return 32 + Pad4(UsbHeaderBytes(header) + Captured(header, captured)) +
           OptionsBytes(commentChars, 0);
}

size_t WritePacket(uint8_t* out, uint64_t microseconds, const UsbHeader& header, const void* data,
                   uint32_t dataLength, uint32_t captured, const char* comment,
                   size_t commentChars) {
    commentChars = OptionChars(commentChars);
    // Both cuts have to come before the total, which depends on the final count.
    if (captured > dataLength) captured = dataLength;
    captured = Captured(header, captured);
    const size_t total = PacketBytes(header, captured, commentChars);
    const size_t headerBytes = UsbHeaderBytes(header);
    uint8_t* at = Put32(out, kBlockEnhancedPacket);
    at = Put32(at, static_cast<uint32_t>(total));
    at = Put32(at, 0);  // the one interface
    // The upper half of the time goes first, so Put64 would not do here.
    at = Put32(at, static_cast<uint32_t>(microseconds >> 32));
    at = Put32(at, static_cast<uint32_t>(microseconds));
    at = Put32(at, static_cast<uint32_t>(headerBytes + captured));
    // Counts the header as the field before it does: 100 data bytes with 40 captured in a bulk
    // record give 67, then 127.
    at = Put32(at, static_cast<uint32_t>(headerBytes + dataLength));

    uint8_t* packet = at;
    at = Put16(at, static_cast<uint16_t>(headerBytes));
    at = Put64(at, header.irpId);
    at = Put32(at, header.status);
    at = Put16(at, header.function);
    *at++ = header.info;
    at = Put16(at, header.bus);
    at = Put16(at, header.device);
    *at++ = header.endpoint;
    *at++ = header.transfer;
    at = Put32(at, captured);
    // The 28th header byte. The condition must stay the one UsbHeaderBytes tests, or the lengths
    // already written would be wrong.
    if (header.transfer == kTransferControl) *at++ = header.stage;
    // memcpy may not be given a null pointer even for zero bytes, so the test lets data be null
    // when nothing is captured.
    if (captured != 0) std::memcpy(at, data, captured);
    at += captured;
    // Header and data are padded as one run: 27 + 3 bytes get 2 zeros and end at 32.
    const size_t used = static_cast<size_t>(at - packet);
    std::memset(at, 0, Pad4(used) - used);
    at = packet + Pad4(used);

    at = PutOption(at, kOptionComment, comment, commentChars);
    at = EndOptions(at, commentChars != 0);
    Put32(at, static_cast<uint32_t>(total));
    return total;
}

}  // namespace trace
