/*
 * Converts control packets to and from bytes one byte at a time, so the result does not depend on
 * the machine's byte order.
 */
#include "stub_packet.h"

#include <cstring>

void BuildRequest(uint8_t* packet, uint8_t command, uint8_t argument, uint32_t count) {
    std::memset(packet, 0, kCtrlPacketBytes);
    packet[kPacketCommand] = command;
    packet[kPacketArgument] = argument;
    // Low byte first: 0x1234 becomes 34 12 00 00.
    for (int i = 0; i < 4; ++i) packet[kPacketCount + i] = static_cast<uint8_t>(count >> (8 * i));
}

void BuildReply(uint8_t* packet, uint8_t command, uint8_t argument, uint8_t pending, uint32_t count) {
    // Clears the whole packet, so pending must be set after it.
    BuildRequest(packet, command, argument, count);
    packet[kPacketPending] = pending;
}

uint32_t ReplyCount(const uint8_t* reply) {
    // Widened before the shift: a top byte of 0x80 or more would not fit a signed int.
    return static_cast<uint32_t>(reply[kPacketCount]) |
           static_cast<uint32_t>(reply[kPacketCount + 1]) << 8 |
           static_cast<uint32_t>(reply[kPacketCount + 2]) << 16 |
           static_cast<uint32_t>(reply[kPacketCount + 3]) << 24;
}

uint32_t AcknowledgedBytes(const uint8_t* reply, uint32_t written) {
    const uint32_t taken = ReplyCount(reply);
    return taken < written ? taken : written;
}

std::size_t HelloName(const uint8_t* reply, char* path, std::size_t pathChars) {
    const uint8_t* text = reply + kPacketText;
    std::size_t length = 0;
    // A name without its NUL is cut at the field's end.
    while (length < static_cast<std::size_t>(kPacketTextChars) && text[length] != 0) ++length;
    // With pathChars above 24, at least one zero stays behind the name and ends it.
    std::memset(path, 0, pathChars);
    std::memcpy(path, text, length);
    return length;
}
