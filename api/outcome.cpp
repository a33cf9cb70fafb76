/*
 * Maps how a transfer step ended to a status and, for a failure, updates the device's last status,
 * OS error and broken mark under its gate.
 */
#include "outcome.h"

#include "transport/io_device.h"

StatusCode StatusOf(IoDevice* device, Direction direction, Outcome outcome, DWORD error) {
    // A success records nothing.
    if (outcome == Outcome::Done || outcome == Outcome::LateDone) return Ok;
    StatusCode status = IoError;
    AcquireSRWLockExclusive(&device->gate);
    switch (outcome) {
    case Outcome::Done:
    case Outcome::LateDone:
        status = Ok;
        break;
    case Outcome::TimedOut:
        status = device->LastStatus = Timeout;
        break;
    case Outcome::BadArguments:
        status = device->LastStatus = BadParameter;
        break;
    case Outcome::Broken:
        status = device->LastStatus = NoDevice;
        break;
    case Outcome::NoEvent:
        // For a read the error argument is ignored and the earlier OS error stays.
        if (direction == Direction::Write) device->LastOsError = error;
        status = device->LastStatus = NoEvent;
        break;
    case Outcome::Unwritable:
        // Replaces the caller's error; falling through with an outcome other than Failed, it marks
        // the device broken.
        error = ERROR_NOACCESS;
        SetLastError(error);
        [[fallthrough]];
    case Outcome::Failed:
    case Outcome::Abandoned:
        device->LastOsError = error;
        // A write refused as busy (the stub's control pipe held by a read's
        // exchange) started nothing: the device stays whole.
        const bool startedNothing =
            outcome == Outcome::Failed && direction == Direction::Write && error == ERROR_BUSY;
        // Spared are a busy write and a Failed read with ERROR_OPERATION_ABORTED; an Abandoned
        // read with that same error still breaks the device, as its request may yet complete.
        if (!startedNothing && (direction == Direction::Write || error != ERROR_OPERATION_ABORTED ||
                                outcome != Outcome::Failed)) {
            device->Broken = 1;
        }
        status = device->LastStatus = IoError;
        break;
    }
    ReleaseSRWLockExclusive(&device->gate);
    return status;
}
