// What the stub device program answers: the script format, and the device's
// behaviour over one connection. No Win32 here, so that it is easy to test.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace stubdev {

using Bytes = std::string;

constexpr unsigned kDefaultPollMs = 100;
constexpr size_t kMaxNameChars = 24;

// What one read gets: a number of "not yet" answers, then of "ready, not
// yet" answers, then its end.
struct Response {
    enum class End { Data, Echo, Silent, Hangup };
    unsigned delayMs = 0;  // before every answer of this response
    unsigned notYet = 0;
    unsigned ready = 0;
    End end = End::Data;
    Bytes data;
};

struct Rule {
    enum class Match { Exact, Prefix, Any, Connect };
    Match match = Match::Any;
    Bytes pattern;
    bool ackNone = false;
    bool ackCountSet = false;
    uint32_t ackCount = 0;
    unsigned ackDelayMs = 0;
    std::vector<Response> responses;
    int line = 0;
};

struct Script {
    std::string name;  // empty: not given
    unsigned pollMs = kDefaultPollMs;
    std::vector<Rule> rules;
};

// False with "line N: reason" in error.
bool ParseScript(const std::string& text, Script* script, std::string* error);
// Hex pairs and quoted text, as in a script's "reply" line.
bool ParseBytes(const std::string& text, Bytes* bytes, std::string* error);

// The device behind the pipes, for one client after another.
class Device {
public:
    Device(const Script& script, bool echo) : script_(script), echo_(echo) {}
    // A replay of a trace serves the same four calls (replay.h).
    virtual ~Device() = default;

    // A new client (or a new hello): forgets the responses that rules queued,
    // then queues those of the "on connect" rules. What an echo has left to
    // read is kept.
    virtual void Connect();

    struct Ack {
        bool send = true;
        uint32_t count = 0;
        unsigned delayMs = 0;
        int rule = 0;  // the line of the rule that matched, 0 for none
    };
    // The data of one write has arrived.
    virtual Ack Write(const Bytes& data);

    struct Answer {
        enum class Kind { NotYet, Ready, Data, Silent, Hangup };
        Kind kind = Kind::NotYet;
        unsigned delayMs = 0;
        Bytes data;  // Data: at most the bytes wanted
        enum class Source { Queue, Echo, Idle } source = Source::Idle;
    };
    // The answer to a receive request; nothing moves on until Commit, so a
    // request that comes again before the answer was sent gets it again.
    virtual Answer Next(uint32_t wanted) const;
    // The answer has been given (or, for Silent and Hangup, the request taken).
    virtual void Commit(const Answer& answer);

    size_t queued() const { return queue_.size(); }
    unsigned pollMs() const { return script_.pollMs; }

private:
    struct Queued {
        Response response;
        unsigned notYetGiven = 0;
        unsigned readyGiven = 0;
    };
    void Queue(const Rule& rule, const Bytes& written);

    const Script& script_;
    bool echo_;
    std::deque<Queued> queue_;
    Bytes echoData_;
};

}  // namespace stubdev
