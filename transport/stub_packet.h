// What the library and the stub device program say to each other: the names
// of the three pipes and the 32-byte control packet (its layout, how a request
// or a reply is built and what the library takes from a reply). Both ends and
// the tests use this one definition. Pure, so that the reply handling builds
// natively and is fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

// The pipes are \\<host>\pipe\DalvornStubDevice\<leaf>: the control pipe
// carries packets both ways, one pipe data to the stub, one data from it.
#define TANDRELO_STUB_PIPE_FOLDER "\\pipe\\DalvornStubDevice\\"
#define TANDRELO_STUB_LOCAL_PIPE(leaf) "\\\\." TANDRELO_STUB_PIPE_FOLDER leaf
enum StubPipe { kStubCtrlPipe, kStubSendPipe, kStubRecvPipe };
constexpr const char* kStubPipeLeaves[3] = {"Ctrl", "Send1", "Recv1"};
// On this machine, as the stub program serves them.
constexpr char kStubLocalPipePrefix[] = TANDRELO_STUB_LOCAL_PIPE("");
constexpr char kStubLocalCtrlPipe[] = TANDRELO_STUB_LOCAL_PIPE("Ctrl");
constexpr char kStubLocalSendPipe[] = TANDRELO_STUB_LOCAL_PIPE("Send1");
constexpr char kStubLocalRecvPipe[] = TANDRELO_STUB_LOCAL_PIPE("Recv1");

// The same layout both ways, values little-endian.
constexpr uint32_t kCtrlPacketBytes = 32;
constexpr int kPacketCommand = 0;
constexpr int kPacketArgument = 1;  // in replies to a receive request: ready
constexpr int kPacketPending = 2;
// A request's tag (1 to 255; 0: untagged), which a stub that tags copies into
// its reply. In the hello reply: the stub's features (kStubTagsReplies).
constexpr int kPacketTag = 3;
constexpr int kPacketCount = 4;
constexpr int kPacketText = 8;
constexpr int kPacketTextChars = 24;

constexpr uint8_t kStubHello = 0x00;    // argument 0: hello, 255: goodbye
constexpr uint8_t kStubGoodbye = 0xFF;
constexpr uint8_t kStubWrite = 0x01;    // pipe index 0 + 1
constexpr uint8_t kStubReceive = 0x81;
// The hello reply's feature bit: every reply carries its request's tag.
constexpr uint8_t kStubTagsReplies = 0x01;

// command, argument and count into packet; every other byte zero.
void BuildRequest(uint8_t* packet, uint8_t command, uint8_t argument, uint32_t count);
// A reply as the stub builds it: a request's fields and pending.
void BuildReply(uint8_t* packet, uint8_t command, uint8_t argument, uint8_t pending, uint32_t count);

// The tag of a request or reply.
inline uint8_t PacketTag(const uint8_t* packet) { return packet[kPacketTag]; }
// A reply answers the request tagged tag (0: untagged, any reply does): a stub
// that tags copied the tag, one that does not left 0.
inline bool ReplyAnswers(const uint8_t* reply, uint8_t tag) {
    return tag == 0 || reply[kPacketTag] == 0 || reply[kPacketTag] == tag;
}
// The hello reply of a stub that tags its replies.
inline bool HelloTagsReplies(const uint8_t* reply) {
    return (reply[kPacketTag] & kStubTagsReplies) != 0;
}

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
