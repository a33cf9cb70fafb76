'use strict';

// The statuses of the library: the values that its calls return.
const Status = Object.freeze({
    Ok: 0x00000000,
    IoError: 0x20210001,
    NoDevice: 0x20210002,
    BadHandle: 0x20210003,
    BadParameter: 0x20210004,
    NoMemory: 0x20210005,
    NoEvent: 0x20210006,
    DeviceBusy: 0x2021000e,
    Timeout: 0x2021000f,
    Cancelled: 0x20210010,
    Pending: 0x20210011,
});

const statusNames = new Map(Object.entries(Status).map(([name, value]) => [value, name]));

function statusName(status) {
    return statusNames.get(status) ?? 'Unknown';
}

function hex(value) {
    return '0x' + (value >>> 0).toString(16).padStart(8, '0');
}

// Only these statuses come from a failed OS call; with any other, what
// GetLastError() holds was left by an earlier call and says nothing of this one.
const OS_STATUSES = new Set([Status.IoError, Status.NoEvent]);

class TandreloError extends Error {
    constructor(call, status, osError = 0, detail = '') {
        if (!OS_STATUSES.has(status)) osError = 0;
        const os = osError !== 0 ? `, OS error ${osError}` : '';
        super(`${call}: ${statusName(status)} (${hex(status)})${os}${detail ? ': ' + detail : ''}`);
        this.name = 'TandreloError';
        this.call = call;
        this.status = status;
        this.code = statusName(status);
        this.osError = osError;
    }

    get isTimeout() {
        return this.status === Status.Timeout;
    }
}

module.exports = { Status, statusName, TandreloError };
