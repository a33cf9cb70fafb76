/*
 * Turns recorded transfers into a list of steps and plays that list against a live client.
 * BuildReplay picks a device and filters its transfers, and Replay walks the result with a single
 * position. Write moves it just past the next recorded write; Next only looks, so reads advance
 * when their answers are passed to Commit. Restart goes back to the first step but keeps the
 * mismatch count.
 */
#include "replay.h"

#include <utility>

namespace trace {

bool BuildReplay(const std::vector<Transfer>& transfers, int device, std::vector<ReplayStep>* steps,
                 int* chosen, std::string* error) {
    steps->clear();
    int pick = device;
    // If no bulk transfer moved data, pick stays 0, the loop below skips every transfer and the
    // call fails.
    if (pick == 0) {
        for (const Transfer& t : transfers) {
            if (t.kind == Transfer::Kind::Bulk && t.completed && t.moved > 0) {
                pick = t.device;
                break;
            }
        }
    }
    // Set by a transfer of any kind, so a device with nothing to replay still succeeds, with an
    // empty list.
    bool known = false;
    for (const Transfer& t : transfers) {
        if (t.device != pick || pick == 0) continue;
        known = true;
        if (t.kind != Transfer::Kind::Bulk || !t.completed) continue;
        ReplayStep step;
        // A completion stamped before its submit gives 0, not a huge wrapped duration.
        step.durationUs = t.completeUs >= t.submitUs ? t.completeUs - t.submitUs : 0;
        if (t.status == kUsbdTimeout && t.moved == 0) {
            if (!t.in) continue;
            step.kind = ReplayStep::Kind::Quiet;
        } else if (t.status != kUsbdSuccess) {
            continue;
        } else if (t.in) {
            step.kind = ReplayStep::Kind::Reply;
            step.data = t.data;
        } else {
            step.kind = ReplayStep::Kind::Write;
            step.data = t.data;
            step.moved = t.moved;
        }
        steps->push_back(std::move(step));
    }
    *chosen = pick;
    if (!known) {
        *error = pick == 0 ? "the trace holds no transfers" : "the trace has no device " + std::to_string(pick);
        return false;
    }
    return true;
}

void Replay::Restart() {
    at_ = 0;
    replyOffset_ = 0;
    quietStarted_ = false;
}

Replay::WriteResult Replay::Write(const std::string& data) {
    WriteResult result;
    result.ack = static_cast<uint32_t>(data.size());
    // A reply read only in part counts as skipped too, since at_ stays on it until its last byte
    // is committed.
    while (at_ < steps_.size() && steps_[at_].kind != ReplayStep::Kind::Write) {
        if (steps_[at_].kind == ReplayStep::Kind::Reply) ++result.skippedReplies;
        ++at_;
    }
    replyOffset_ = 0;
    quietStarted_ = false;
    if (at_ == steps_.size()) {
        result.matched = false;
        result.unexpected = true;
        result.got = data.substr(0, 16);
        ++mismatches_;
        return result;
    }
    // The step is used up even if the bytes differ, so one wrong write does not shift the matching
    // of those after it.
    const ReplayStep& step = steps_[at_++];
    result.durationUs = step.durationUs;
    size_t i = 0;
    while (i < data.size() && i < step.data.size() && data[i] == step.data[i]) ++i;
    // Equal bytes get the recorded count, which can be below the size written. Otherwise "ABCD"
    // against a recorded "ABXD" gives offset 2, expected "XD", got "CD", and the ack stays at 4.
    if (i == data.size() && i == step.data.size()) {
        result.ack = step.moved;
        return result;
    }
    result.matched = false;
    result.offset = i;
    result.expected = step.data.substr(i, 16);
    result.got = data.substr(i, 16);
    ++mismatches_;
    return result;
}

Replay::Answer Replay::Next(uint32_t wanted) const {
    Answer answer;
    if (at_ >= steps_.size()) return answer;
    const ReplayStep& step = steps_[at_];
    if (step.kind == ReplayStep::Kind::Quiet) {
        answer.quiet = true;
        answer.durationUs = step.durationUs;
        return answer;
    }
    if (step.kind != ReplayStep::Kind::Reply) return answer;
    answer.kind = Answer::Kind::Data;
    answer.data = step.data.substr(replyOffset_, wanted);
    // The recorded time is charged once: a 10-byte reply read 4 at a time comes as 4, 4 and 2
    // bytes, with the duration on the first part only.
    answer.durationUs = replyOffset_ == 0 ? step.durationUs : 0;
    return answer;
}

void Replay::Commit(const Answer& answer, uint64_t nowMs) {
    if (at_ >= steps_.size()) return;
    const ReplayStep& step = steps_[at_];
    if (answer.kind == Answer::Kind::Data && step.kind == ReplayStep::Kind::Reply) {
        replyOffset_ += answer.data.size();
        // An empty reply passes this test at once, so it cannot hold up the steps behind it.
        if (replyOffset_ >= step.data.size()) {
            ++at_;
            replyOffset_ = 0;
        }
        return;
    }
    if (answer.quiet && step.kind == ReplayStep::Kind::Quiet) {
        if (!quietStarted_) {
            quietStarted_ = true;
            quietSinceMs_ = nowMs;
        }
        // The clock is in milliseconds and the step in microseconds: 1500000 ends at the first
        // commit at least 1500 ms after the one that started it.
        if ((nowMs - quietSinceMs_) * 1000 >= step.durationUs) {
            ++at_;
            quietStarted_ = false;
        }
    }
}

size_t Replay::WritesLeft() const {
    size_t n = 0;
    for (size_t i = at_; i < steps_.size(); ++i) n += steps_[i].kind == ReplayStep::Kind::Write;
    return n;
}

}  // namespace trace
