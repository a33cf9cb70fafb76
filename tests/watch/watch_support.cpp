/*
 * Runs plug and unplug cycles of a simulated device under a watch and turns what the watch
 * reported into counts and latencies. RunCycles notes the time of each plug and unplug, while
 * Recorder::Proc stamps and stores each event; once the watch has ended, the two are matched by
 * time. Both sides read the same performance counter, so their ticks can be subtracted. The
 * recorder's lock guards its event list.
 */
#include "watch_support.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "device_notice.h"
#include "sim_device.h"

namespace watchtest {

LONGLONG Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double Ms(LONGLONG ticks) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

void TANDRELO_CALL Recorder::Proc(uintptr_t user, uint32_t kind, int32_t type, const char* path) {
    auto* self = reinterpret_cast<Recorder*>(user);
    // Stamped before the open below, so the time an open takes does not count as latency.
    Event event{kind, type, path, Now(), Ok, 0};
    if (self->openOnArrival && kind == TandreloDeviceArrived) {
        TandreloDevice device = nullptr;
        event.openResult = Tandrelo_OpenDevicePath(&device, type, path);
        if (event.openResult == Ok) Tandrelo_CloseDevice(device);
    }
    event.left = Now();
    // Taken only now, so that a slow open does not hold up WaitFor or Events.
    AcquireSRWLockExclusive(&self->lock_);
    self->events_.push_back(event);
    WakeAllConditionVariable(&self->changed_);
    ReleaseSRWLockExclusive(&self->lock_);
}

bool Recorder::WaitFor(size_t count, DWORD limitMs) {
    const DWORD start = GetTickCount();
    AcquireSRWLockExclusive(&lock_);
    while (events_.size() < count) {
        // Worked out anew after each wake, as one event may not be enough: with a limit of 1000
        // and 300 spent, the next sleep gets 700.
        const DWORD spent = GetTickCount() - start;
        if (spent >= limitMs) break;
        SleepConditionVariableSRW(&changed_, &lock_, limitMs - spent, 0);
    }
    const bool enough = events_.size() >= count;
    ReleaseSRWLockExclusive(&lock_);
    return enough;
}

std::vector<Event> Recorder::Events() {
    AcquireSRWLockExclusive(&lock_);
    std::vector<Event> copy = events_;
    ReleaseSRWLockExclusive(&lock_);
    return copy;
}

std::string Spread(std::vector<double> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    char text[96];
    // For an even number of values the median is the upper of the middle two: of four, the third.
    std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f ms", values.front(), values[values.size() / 2],
                  values.back());
    return text;
}

CycleFigures RunCycles(int type, int cycles, DWORD maxGapMs, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<DWORD> gap(0, maxGapMs);
    CycleFigures figures;
    figures.cycles = cycles;
    Recorder recorder;
    recorder.openOnArrival = true;
    void* watch = nullptr;
    if (Tandrelo_WatchDevices(type, 0, Recorder::Proc, recorder.user(), &watch) != Ok) return figures;

    std::vector<LONGLONG> plugged, unplugged;
    std::vector<DWORD> upGaps, downGaps;
    std::string path;
    for (int i = 0; i < cycles; ++i) {
        devsim::AttachOptions options;
        if (type == 8) options.kestruneNumber = 0;
        // One serial for every cycle: the same device each time.
        else options.serial = "TDSIMCYCLE";
        auto device = devsim::SimDevice::Attach(type, options);
        path = device->path();
        // Noted before the announcement, so the latency includes the broadcast itself.
        plugged.push_back(Now());
        devsim::AnnounceDeviceChange(true, device->path(), device->interfaceClass());
        upGaps.push_back(gap(random));
        Sleep(upGaps.back());
        // The device must be gone before its removal is announced, but the object stays until
        // after, as the announcement still needs its path and interface class.
        device->Vanish();
        unplugged.push_back(Now());
        devsim::AnnounceDeviceChange(false, device->path(), device->interfaceClass());
        device.reset();
        downGaps.push_back(gap(random));
        Sleep(downGaps.back());
    }
    // The last removal has time to come.
    Sleep(500);
    Tandrelo_UnwatchDevices(watch);

    const std::vector<Event> events = recorder.Events();
    // Starting from "removed" makes a first arrival count as new. Arrived, arrived, removed gives
    // one duplicate, yet both arrivals are counted.
    uint32_t last = TandreloDeviceRemoved;
    size_t cycle = 0;
    for (const Event& event : events) {
        if (event.kind == last) ++figures.duplicated;
        last = event.kind;
        if (event.kind == TandreloDeviceArrived) {
            ++figures.arrivals;
            if (event.openResult != Ok) ++figures.openFailures;
            // The latest plug before the event is the one it reports.
            while (cycle + 1 < plugged.size() && plugged[cycle + 1] <= event.at) ++cycle;
            figures.arrivalMs.push_back(Ms(event.at - plugged[cycle]));
        } else {
            ++figures.removals;
            // With unplugs at 100 and 900 ms, a removal seen at 950 belongs to the second and took
            // 50 ms.
            size_t c = 0;
            while (c + 1 < unplugged.size() && unplugged[c + 1] <= event.at) ++c;
            figures.removalMs.push_back(Ms(event.at - unplugged[c]));
        }
    }
    for (int i = 0; i < cycles; ++i) {
        // The gap before the plug counts too, so one short gap after an unplug marks both its own
        // cycle and the next.
        const bool shortGap = upGaps[i] < 50 || downGaps[i] < 50 || (i > 0 && downGaps[i - 1] < 50);
        if (shortGap) ++figures.shortGaps;
    }
    // With 100 cycles, 95 arrivals and 3 short cycles, 5 pairs are lost and 2 of them have no
    // short gap to explain them.
    figures.lost = cycles - figures.arrivals;
    // A pair can go unseen only where a device was there, or away, for
    // less than 50 ms.
    if (figures.lost > figures.shortGaps) figures.lostLongGap = figures.lost - figures.shortGaps;
    return figures;
}

}  // namespace watchtest
