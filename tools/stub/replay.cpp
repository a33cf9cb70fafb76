/*
 * Serves a recorded trace to a client in place of a script. Command-line words fill the options,
 * from which the trace file is read, paired into steps and handed to a device that forwards each
 * write and read to trace::Replay. Next keeps the answer it got from the replay and Commit hands
 * that same one back, so a Commit belongs to the latest Next. Mismatches are reported as they
 * occur, and their total decides the exit code once the client has gone.
 */
#include "replay.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "say.h"
#include "trace/replay.h"

namespace stubdev {

namespace {

constexpr int kExitMismatch = 5;
// How often a read with nothing recorded for it asks again.
constexpr unsigned kIdlePollMs = 100;
// ... and one during a recorded time-out, which ends by the clock.
constexpr unsigned kQuietPollMs = 20;

// Given to the base class, whose Connect, Write, Next and Commit are all overridden below, so a
// replay consults no rules.
const Script kNoScript;

std::string Hex(const std::string& bytes) {
    std::string text;
    char pair[4];
    // Unsigned, since a negative char would be widened by the call and print as ffffffxx.
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, text.empty() ? "%02x" : " %02x", c);
        text += pair;
    }
    return text.empty() ? "(nothing)" : text;
}

// Rounds down: 1999 us gives 1 ms, and anything under 1000 us gives no delay.
unsigned Ms(uint64_t us) { return static_cast<unsigned>(us / 1000); }

class ReplayDevice : public Device {
public:
    ReplayDevice(std::vector<trace::ReplayStep> steps, int device, const ReplayOptions& options)
        : Device(kNoScript, false), replay_(std::move(steps)), device_(device), options_(options) {}

    void Connect() override {
        replay_.Restart();
        writes_ = 0;
        Say("replaying device %d of %s from its start", device_, options_.path.c_str());
    }

    // A write that differs is reported but still acknowledged with the count the replay gives, so
    // the session goes on.
    Ack Write(const Bytes& data) override {
        const trace::Replay::WriteResult r = replay_.Write(data);
        ++writes_;
        if (r.skippedReplies != 0) {
            Say("write %u: %u recorded replies before it were never read", writes_,
                 static_cast<unsigned>(r.skippedReplies));
        }
        if (r.unexpected) {
            Say("mismatch: write %u (%u bytes) has no recorded write left; got %s", writes_,
                 static_cast<unsigned>(data.size()), Hex(r.got).c_str());
        } else if (!r.matched) {
            Say("mismatch: write %u differs at offset %u: recorded %s, got %s", writes_,
                 static_cast<unsigned>(r.offset), Hex(r.expected).c_str(), Hex(r.got).c_str());
        }
        Ack ack;
        ack.count = r.ack;
        ack.delayMs = options_.timing ? Ms(r.durationUs) : 0;
        return ack;
    }

    // A read without data keeps the default kind and source of Answer and only sets the pause
    // before the next poll.
    Answer Next(uint32_t wanted) const override {
        last_ = replay_.Next(wanted);
        Answer answer;
        if (last_.kind == trace::Replay::Answer::Kind::Data) {
            answer.kind = Answer::Kind::Data;
            answer.data = last_.data;
            answer.delayMs = options_.timing ? Ms(last_.durationUs) : 0;
            answer.source = Answer::Source::Queue;
        } else {
            answer.delayMs = last_.quiet ? kQuietPollMs : kIdlePollMs;
        }
        return answer;
    }

    // Ignores its argument, because the replay needs its own form of the answer; another Next in
    // between would have replaced it.
    void Commit(const Answer&) override { replay_.Commit(last_, GetTickCount64()); }

    int AfterClient() {
        const size_t left = replay_.WritesLeft();
        if (left != 0) {
            // Called once however many writes are left, and before the total is tested below, so
            // that a client leaving early cannot pass as a match.
            replay_.CountMismatch();
            Say("mismatch: the client left with %u recorded writes not made", static_cast<unsigned>(left));
        }
        if (replay_.mismatches() == 0) {
            Say("the client's writes matched the recording");
            return 0;
        }
        Say("%u mismatches", static_cast<unsigned>(replay_.mismatches()));
        return options_.strict ? kExitMismatch : 0;
    }

private:
    trace::Replay replay_;
    int device_;
    // A reference, so the caller's options must outlive the device.
    const ReplayOptions& options_;
    unsigned writes_ = 0;
    mutable trace::Replay::Answer last_;
};

bool ReadWhole(const std::string& path, std::string* bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->append(chunk, n);
    // fread returns 0 at the end of the file and on an error alike; only the stream, while still
    // open, can tell them apart.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int TakeReplayOption(int argc, char** argv, int* i, ReplayOptions* options, std::string* error) {
    const std::string arg = argv[*i];
    if (arg == "--timing" || arg == "--strict") {
        (arg == "--timing" ? options->timing : options->strict) = true;
        return 1;
    }
    if (arg != "--replay" && arg != "--device") return 0;
    if (*i + 1 >= argc) {
        *error = arg + " needs a value";
        return -1;
    }
    const std::string value = argv[++*i];
    if (arg == "--replay") {
        options->path = value;
        return 1;
    }
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // "12x" stops at the x and is refused; an empty value would pass the end test, hence its own
    // check. 0 is refused too, as it stands for no choice.
    if (value.empty() || *end != '\0' || n < 1 || n > 65535) {
        *error = "--device takes a device number of the trace (1 to 65535), not '" + value + "'";
        return -1;
    }
    options->device = static_cast<int>(n);
    return 1;
}

std::unique_ptr<Device> MakeDevice(const ReplayOptions& options, const Script& script, bool echo,
                                   std::string* error) {
    if (options.path.empty()) {
        if (options.device != 0 || options.timing || options.strict) {
            *error = "--device, --timing and --strict go with --replay FILE";
            return nullptr;
        }
        return std::make_unique<Device>(script, echo);
    }
    std::string bytes;
    if (!ReadWhole(options.path, &bytes)) {
        *error = "cannot read " + options.path;
        return nullptr;
    }
    trace::TraceContent content;
    // A truncated trace is let through and replayed as far as it goes; other faults end here.
    if (!trace::ReadTrace(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &content) &&
        content.fault != trace::ReadFault::Truncated) {
        *error = options.path + ": " + content.message;
        return nullptr;
    }
    if (content.fault == trace::ReadFault::Truncated) {
        Say("%s is cut short (%s); replaying what it holds", options.path.c_str(), content.message.c_str());
    }
    std::vector<trace::ReplayStep> steps;
    int chosen = 0;
    if (!trace::BuildReplay(trace::PairTransfers(content.records), options.device, &steps, &chosen, error)) {
        *error = options.path + ": " + *error;
        return nullptr;
    }
    size_t writes = 0;
    // Each comparison adds 0 or 1; the steps that remain are reported as replies.
    for (const trace::ReplayStep& s : steps) writes += s.kind == trace::ReplayStep::Kind::Write;
    Say("replay of device %d of %s: %u writes expected, %u replies%s%s", chosen, options.path.c_str(),
         static_cast<unsigned>(writes), static_cast<unsigned>(steps.size() - writes),
         options.timing ? ", with the recorded delays" : "", options.strict ? ", strict" : "");
    return std::make_unique<ReplayDevice>(std::move(steps), chosen, options);
}

int AfterClient(Device& device) {
    // A scripted device gives null here and so never ends the program.
    auto* replay = dynamic_cast<ReplayDevice*>(&device);
    return replay != nullptr ? replay->AfterClient() : 0;
}

}  // namespace stubdev
