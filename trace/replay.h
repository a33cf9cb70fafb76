// Playing a recorded session back: the writes a client is expected to make,
// in order, and the replies its reads get. Pure code: the stub program serves
// it over its pipes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace_reader.h"

namespace trace {

struct ReplayStep {
    enum class Kind { Write, Reply, Quiet };
    Kind kind = Kind::Write;
    std::string data;       // Write: the bytes expected; Reply: the bytes given
    uint32_t moved = 0;     // Write: the count its acknowledgement gave
    uint64_t durationUs = 0;  // from its submit to its completion
};

// The steps of one device of a trace. device 0 takes the first device that
// moved data. A transfer that the library cancelled having moved nothing (the
// spare read of a chunked receive), and one that failed, are no steps; a read
// that timed out is a Quiet step: reads get "not yet" for its duration.
bool BuildReplay(const std::vector<Transfer>& transfers, int device, std::vector<ReplayStep>* steps,
                 int* chosen, std::string* error);

class Replay {
public:
    explicit Replay(std::vector<ReplayStep> steps) : steps_(std::move(steps)) {}

    // A client starts again from the first step.
    void Restart();

    struct WriteResult {
        bool matched = true;
        bool unexpected = false;  // no recorded write was left
        size_t offset = 0;        // the first byte that differs
        std::string expected;     // both runs from that offset, up to 16 bytes each
        std::string got;
        uint32_t ack = 0;
        uint64_t durationUs = 0;
        size_t skippedReplies = 0;  // recorded replies the client never read
    };
    // Matches a write with the next recorded write, passing over the reads
    // recorded before it.
    WriteResult Write(const std::string& data);

    struct Answer {
        enum class Kind { NotYet, Data };
        Kind kind = Kind::NotYet;
        std::string data;
        uint64_t durationUs = 0;  // Data: how long the recorded read took
        bool quiet = false;       // NotYet for a recorded time-out
    };
    // The answer to a read of up to wanted bytes; nothing moves until Commit.
    Answer Next(uint32_t wanted) const;
    // The answer was given at nowMs (a millisecond clock): a Data answer moves
    // on (a reply longer than the read keeps its rest for the next); a quiet
    // one moves on once the recorded time-out has passed since the first.
    void Commit(const Answer& answer, uint64_t nowMs);

    // Recorded writes not yet made.
    size_t WritesLeft() const;
    size_t mismatches() const { return mismatches_; }
    void CountMismatch() { ++mismatches_; }

private:
    std::vector<ReplayStep> steps_;
    size_t at_ = 0;
    size_t replyOffset_ = 0;  // of steps_[at_] when it is a reply read in parts
    uint64_t quietSinceMs_ = 0;
    bool quietStarted_ = false;
    size_t mismatches_ = 0;
};

}  // namespace trace
