'use strict';
// Submitted transfers: the library starts a receive or a send and calls back
// once, on its device's thread, when it has ended. koffi hands that call to
// the event loop's thread and the library's thread waits meanwhile, so
// nothing here may block this thread on the library while a transfer of the
// device is in flight (see Device.close in index.js).
//
// One callback is registered for the process and stays registered: each
// transfer is found by its user value, and its buffer is held in its record
// until its end has been seen, as the library writes the buffer until then.

const native = require('./native');
const { Status } = require('./errors');

let proc = null;
const records = new Map(); // user value -> record of a transfer in flight
let nextUser = 1;

// koffi keeps no handle open while the library's thread is about to call
// back: without this the process could end with transfers in flight.
let keepAlive = null;

function onEnd(user, transfer, status, length) {
    const record = records.get(user);
    if (record === undefined) return;
    records.delete(user);
    if (records.size === 0) {
        clearInterval(keepAlive);
        keepAlive = null;
    }
    record.ended = true;
    // Called by the library: what a handler throws must not reach it.
    try {
        record.settle(status >>> 0, length >>> 0);
    } catch {
        // settle only resolves promises and pushes to queues.
    }
}

function callback() {
    if (proc === null) proc = native.calls().registerTransferProc(onEnd);
    return proc;
}

function freeUser() {
    do {
        nextUser = nextUser >= 0x7fffffff ? 1 : nextUser + 1;
    } while (records.has(nextUser));
    return nextUser;
}

// Starts a receive into buffer (recv true) or a send of it on pipe, with the
// time-out in ms. settle(status, length) is called once, on this thread,
// when it has ended. Returns { status, record }: record is null unless Ok.
function submit(handle, recv, pipe, buffer, timeout, settle) {
    const calls = native.calls();
    const user = freeUser();
    const out = [null];
    const record = { user, transfer: null, buffer, settle, ended: false };
    // In the map before the submit: its end is looked up by the user value.
    records.set(user, record);
    const status = (recv ? calls.SubmitRecv : calls.SubmitSend)(
        handle, pipe, buffer, buffer.length, timeout, callback(), user, out) >>> 0;
    if (status !== Status.Ok) {
        records.delete(user);
        return { status, record: null };
    }
    record.transfer = out[0];
    if (keepAlive === null) keepAlive = setInterval(() => {}, 1 << 30);
    return { status, record };
}

// Asks the library to end the transfer early; it ends with Cancelled (or Ok,
// when it was done already). Never waits.
function cancel(record) {
    if (record.ended || record.transfer === null) return;
    native.calls().CancelTransfer(record.transfer);
}

// Transfers of the process in flight, for the tests' checks.
const inFlight = () => records.size;

module.exports = { submit, cancel, inFlight };
