// The stub device's 32-byte control packet: its layout, how the library
// builds a request and what it takes from a reply. Pure, so that the reply
// handling builds natively and is fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

// The same layout both ways, values little-endian.
constexpr uint32_t kCtrlPacketBytes = 32;
constexpr int kPacketCommand = 0;
constexpr int kPacketArgument = 1;  // in replies to a receive request: ready
constexpr int kPacketPending = 2;
constexpr int kPacketCount = 4;
constexpr int kPacketText = 8;
constexpr int kPacketTextChars = 24;

constexpr uint8_t kStubHello = 0x00;    // argument 0: hello, 255: goodbye
constexpr uint8_t kStubGoodbye = 0xFF;
constexpr uint8_t kStubWrite = 0x01;    // pipe index 0 + 1
constexpr uint8_t kStubReceive = 0x81;

// command, argument and count into packet; every other byte zero.
void BuildRequest(uint8_t* packet, uint8_t command, uint8_t argument, uint32_t count);

// The count of a reply: the bytes the stub took of a write.
uint32_t ReplyCount(const uint8_t* reply);
// What an acknowledgement of a write of which written bytes went out reports:
// its count, but never more than was written.
uint32_t AcknowledgedBytes(const uint8_t* reply, uint32_t written);

// A reply to a receive request: the data can be read now (pending 0), or the
// stub says it is ready (the caller's event is signalled) though not yet done.
inline bool ReplyDataThere(const uint8_t* reply) { return reply[kPacketPending] == 0; }
inline bool ReplyReady(const uint8_t* reply) { return reply[kPacketArgument] == 1; }

// The name in a hello reply, up to its NUL and at most 24 characters, into a
// path field of pathChars (more than 24) characters, the rest zero. Returns
// the name's length.
std::size_t HelloName(const uint8_t* reply, char* path, std::size_t pathChars);
