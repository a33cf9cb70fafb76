'use strict';
// Tandrelo for Node.js: devices as objects, buffers in and out, failures as
// exceptions, and every blocking call also as a promise that runs on a worker
// thread.

const { constants: { MAX_LENGTH } } = require('buffer');
const { EventEmitter } = require('events');
const native = require('./lib/native');
const scheduler = require('./lib/scheduler');
const transfers = require('./lib/transfers');
const { TransferStream, abortError } = require('./lib/transfer-stream');
const { Status, statusName, TandreloError } = require('./lib/errors');

const DEFAULT_TIMEOUT = 1000;
const INFINITE = 0xffffffff;
// The strcode calls encode no more than this many characters of a text.
const MAX_TEXT_CHARS = 4096;
// The largest receive, the same on ia32 and x64 (a Buffer on ia32 holds no more).
const MAX_RECV_BYTES = 0x7fffffff;
// The largest strcode receive that means something: the library asks for no more.
const MAX_TEXT_COUNT = 1048576;

// Device type codes. Any, KT4100Family and KL73Family are requests that an
// open expands into other types; LMRFamily finds nothing.
const Type = Object.freeze({
    Stub: -2,
    Any: -1,
    KT4100Family: 0,
    KT62D: 1,
    KN2700: 2,
    KV300: 3,
    LMR20: 4,
    KL73T: 5,
    LMR21: 6,
    LMRFamily: 7,
    KT4100Kestrune: 8,
    KT4100WinUsb: 9,
    KL73Family: 10,
    KT73: 11,
    KT6200: 12,
    Q900: 13,
    KT9400: 14,
});

const calls = () => native.calls();

// ---- arguments: Node's own error codes for values of the wrong kind ------

function argumentError(Kind, code, message) {
    const error = new Kind(message);
    error.code = code;
    return error;
}

function integer(name, value, min, max) {
    if (typeof value !== 'number') {
        throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE',
            `The "${name}" argument must be of type number. Received ${typeof value}`);
    }
    if (!Number.isInteger(value) || value < min || value > max) {
        throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
            `The value of "${name}" is out of range. It must be an integer >= ${min} and <= ${max}. Received ${value}`);
    }
    return value;
}

const int32 = (name, value) => integer(name, value, -0x80000000, 0x7fffffff);
const pipeIndex = (name, value) => integer(name, value, 0, 255);

function optionsOf(options) {
    if (options === undefined) return {};
    if (options === null || typeof options !== 'object') {
        throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object');
    }
    return options;
}

function timeoutOf(options) {
    const timeout = options.timeout ?? DEFAULT_TIMEOUT;
    return timeout === Infinity ? INFINITE : integer('timeout', timeout, 0, INFINITE);
}

function bytesOf(name, data) {
    if (Buffer.isBuffer(data)) return data;
    if (ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    if (data instanceof ArrayBuffer) return Buffer.from(data);
    throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE',
        `The "${name}" argument must be a Buffer, TypedArray, DataView or ArrayBuffer`);
}

// The first count bytes, without keeping a larger allocation alive behind them.
function firstBytes(buffer, count) {
    const n = Math.max(0, Math.min(count, buffer.length));
    return n === buffer.length ? buffer : Buffer.from(buffer.subarray(0, n));
}

function cString(buffer, start, end) {
    const nul = buffer.indexOf(0, start);
    return buffer.toString('latin1', start, nul < 0 || nul > end ? end : nul);
}

function fail(call, status, osError, received) {
    const error = new TandreloError(call, status, osError);
    if (received !== undefined && received.length > 0) error.received = received;
    return error;
}

function check(call, status, osError) {
    if (status !== Status.Ok) throw fail(call, status, osError);
}

// ---- running a call, blocking or on a worker thread ----------------------
// An operation is { call, fn, args(handle), finish(result, osError) }: what to
// call, and what the result means. Its buffers live in its closure, so they
// stay referenced until the worker thread is done with them.

function invokeNow(op, handle) {
    const result = op.fn(...op.args(handle));
    return op.finish(result, calls().GetLastError());
}

function invokeOnWorker(op, handle) {
    return new Promise((resolve, reject) => {
        op.fn.async(...op.args(handle), (error, result) => {
            const osError = calls().GetLastError();
            if (error) {
                reject(error);
                return;
            }
            try {
                resolve(op.finish(result, osError));
            } catch (failure) {
                reject(failure);
            }
        });
    });
}

function queued(key, makeOp, handleOf) {
    let op;
    try {
        op = makeOp();
    } catch (error) {
        return Promise.reject(error);
    }
    return scheduler.queue(key, scheduler.laneOf(op.call), () => invokeOnWorker(op, handleOf()));
}

// ---- operations -----------------------------------------------------------

function openOp(single, type, timeout) {
    int32('type', type);
    const call = single ? 'Tandrelo_OpenDeviceSingle' : 'Tandrelo_OpenDevice';
    const handle = [null];
    const typeInOut = Int32Array.of(type);
    const extra = single ? [integer('timeout', timeout === Infinity ? INFINITE : timeout, 0, INFINITE)] : [];
    return {
        call,
        fn: single ? calls().OpenDeviceSingle : calls().OpenDevice,
        args: () => [handle, typeInOut, ...extra],
        finish(status, osError) {
            check(call, status, osError);
            return new Device(handle[0], typeInOut[0]);
        },
    };
}

function sendOp(data, options, copy) {
    options = optionsOf(options);
    const bytes = bytesOf('data', data);
    // A promise send works on its own copy: the caller may reuse its buffer at once.
    const buffer = copy ? Buffer.from(bytes) : bytes;
    const timeout = timeoutOf(options);
    const length = Uint32Array.of(buffer.length);
    return {
        call: 'Tandrelo_SendData',
        fn: calls().SendData,
        args: (handle) => [handle, buffer, length, timeout],
        finish(status, osError) {
            check(this.call, status, osError);
            return length[0];
        },
    };
}

function recvOp(size, options) {
    options = optionsOf(options);
    integer('size', size, 0, MAX_RECV_BYTES);
    const timeout = timeoutOf(options);
    const quiet = Boolean(options.quiet);
    const buffer = Buffer.alloc(size);
    const length = Uint32Array.of(size);
    let call, fn, args;
    if (options.pipe === undefined) {
        call = quiet ? 'Tandrelo_RecvDammy' : 'Tandrelo_RecvData';
        fn = quiet ? calls().RecvDammy : calls().RecvData;
        args = (handle) => [handle, buffer, length, timeout];
    } else {
        const pipe = pipeIndex('pipe', options.pipe);
        call = quiet ? 'Tandrelo_RecvDammyPipe' : 'Tandrelo_RecvDataPipe';
        fn = quiet ? calls().RecvDammyPipe : calls().RecvDataPipe;
        args = (handle) => [handle, pipe, buffer, length, timeout];
    }
    return {
        call,
        fn,
        args,
        finish(status, osError) {
            const received = firstBytes(buffer, length[0]);
            if (status !== Status.Ok) throw fail(call, status, osError, received);
            return received;
        },
    };
}

function recvChunkedOp(size, options) {
    options = optionsOf(options);
    integer('size', size, 0, MAX_RECV_BYTES);
    const timeout = timeoutOf(options);
    const { onProgress } = options;
    if (onProgress !== undefined && typeof onProgress !== 'function') {
        throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "onProgress" option must be a function');
    }
    const buffer = Buffer.alloc(size);
    const length = Uint32Array.of(size);
    // The library cannot be stopped from its callback: what onProgress throws
    // is kept, later chunks are not reported, and the call throws it at its end.
    let progressError = null;
    const progress = onProgress === undefined ? null : (user, total) => {
        if (progressError !== null) return;
        try {
            scheduler.inCallback(() => onProgress(total, size));
        } catch (error) {
            progressError = error;
        }
    };
    return {
        call: 'Tandrelo_RecvDataEx',
        fn: calls().RecvDataEx,
        args: (handle) => [handle, buffer, length, timeout, progress, 0],
        finish(status, osError) {
            if (progressError !== null) throw progressError;
            const received = firstBytes(buffer, length[0]);
            if (status !== Status.Ok) throw fail(this.call, status, osError, received);
            return received;
        },
    };
}

function recvDualOp(sizeA, sizeB, options) {
    options = optionsOf(options);
    const slots = [
        { size: integer('sizeA', sizeA, 0, 0x7fffffff), pipe: pipeIndex('pipeA', options.pipeA ?? 0) },
        { size: integer('sizeB', sizeB, 0, 0x7fffffff), pipe: pipeIndex('pipeB', options.pipeB ?? 1) },
    ];
    for (const slot of slots) {
        slot.buffer = Buffer.alloc(slot.size);
        slot.length = Int32Array.of(slot.size);
        slot.status = Uint32Array.of(Status.Ok);
    }
    const timeout = timeoutOf(options);
    const [a, b] = slots;
    return {
        call: 'Tandrelo_RecvDualPipe',
        fn: calls().RecvDualPipe,
        args: (handle) => [handle, a.pipe, a.buffer, a.length, a.status, b.pipe, b.buffer, b.length, b.status, timeout],
        finish(status, osError) {
            // A failure that left both slots Ok happened before any read started.
            if (status !== Status.Ok && a.status[0] === Status.Ok && b.status[0] === Status.Ok) {
                throw fail(this.call, status, osError);
            }
            // A failed slot's length may still hold its capacity (the stub
            // device writes none): its data is empty.
            return slots.map((slot) => (slot.status[0] === Status.Ok
                ? { data: firstBytes(slot.buffer, slot.length[0]), error: null }
                : { data: Buffer.alloc(0), error: fail(this.call, slot.status[0], osError) }));
        },
    };
}

function sendTextOp(text, options) {
    options = optionsOf(options);
    if (typeof text !== 'string') {
        throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "text" argument must be of type string');
    }
    // The library would drop what lies past these limits without a word.
    if (text.length > MAX_TEXT_CHARS) {
        throw argumentError(RangeError, 'ERR_OUT_OF_RANGE',
            `The text has ${text.length} characters; at most ${MAX_TEXT_CHARS} are sent`);
    }
    if (/[^\u0001-\u00ff]/.test(text)) {
        throw argumentError(RangeError, 'ERR_INVALID_ARG_VALUE',
            'The text must consist of 8-bit characters other than NUL; write other bytes as [xx]');
    }
    const encoded = Buffer.from(text + '\0', 'latin1');
    const timeout = timeoutOf(options);
    return {
        call: 'Tandrelo_SendStrcode',
        fn: calls().SendStrcode,
        args: (handle) => [handle, encoded, timeout],
        finish(status, osError) {
            check(this.call, status, osError);
        },
    };
}

function recvTextOp(count, options) {
    options = optionsOf(options);
    integer('count', count, 0, MAX_TEXT_COUNT);
    const timeout = timeoutOf(options);
    const text = Buffer.alloc(4 * count + 1);
    const countIn = Uint32Array.of(count);
    const pipe = options.pipe === undefined ? undefined : pipeIndex('pipe', options.pipe);
    const call = pipe === undefined ? 'Tandrelo_RecvStrcode' : 'Tandrelo_RecvStrcodePipe';
    return {
        call,
        fn: pipe === undefined ? calls().RecvStrcode : calls().RecvStrcodePipe,
        args: (handle) => (pipe === undefined ? [handle, text, countIn, timeout] : [handle, pipe, text, countIn, timeout]),
        finish(status, osError) {
            check(call, status, osError);
            return cString(text, 0, text.length);
        },
    };
}

// The 8 bytes of a USB setup packet, as given or from its fields.
function setupPacket(setup, dataLength) {
    if (setup !== null && typeof setup === 'object' && !ArrayBuffer.isView(setup) && !(setup instanceof ArrayBuffer)) {
        const packet = Buffer.alloc(8);
        packet.writeUInt8(integer('setup.requestType', setup.requestType, 0, 0xff), 0);
        packet.writeUInt8(integer('setup.request', setup.request, 0, 0xff), 1);
        packet.writeUInt16LE(integer('setup.value', setup.value ?? 0, 0, 0xffff), 2);
        packet.writeUInt16LE(integer('setup.index', setup.index ?? 0, 0, 0xffff), 4);
        packet.writeUInt16LE(integer('data.length', dataLength, 0, 0xffff), 6);
        return packet;
    }
    const packet = Buffer.from(bytesOf('setup', setup));
    if (packet.length !== 8) {
        throw argumentError(RangeError, 'ERR_OUT_OF_RANGE', `A setup packet has 8 bytes, not ${packet.length}`);
    }
    return packet;
}

function controlTransferOp(setup, data) {
    const buffer = data === undefined ? Buffer.alloc(0) : bytesOf('data', data);
    const packet = setupPacket(setup, buffer.length);
    const transferred = Uint32Array.of(0);
    return {
        call: 'Tandrelo_ControlTransfer',
        fn: calls().ControlTransfer,
        args: (handle) => [handle, packet, buffer, buffer.length, transferred, null],
        finish(ok, osError) {
            if (!ok) throw fail(this.call, Status.IoError, osError);
            return transferred[0];
        },
    };
}

// An AbortSignal of the options, or undefined.
function signalOf(options) {
    const { signal } = options;
    if (signal === undefined) return undefined;
    if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
        typeof signal.addEventListener !== 'function') {
        throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "signal" option must be an AbortSignal');
    }
    return signal;
}

// ---- devices --------------------------------------------------------------

class Device {
    #handle;
    #type;
    #closing = null; // the promise of a close under way
    #transfers = new Set(); // records of submitted transfers in flight
    #idle = []; // resolved when the last of them has ended

    constructor(handle, type) {
        this.#handle = handle;
        this.#type = type;
    }

    // The type opened: for the request Any the concrete type, else the request.
    get type() {
        return this.#type;
    }

    get closed() {
        return this.#handle === null;
    }

    #refusal(call) {
        if (this.#handle !== null && this.#closing === null) return null;
        return new TandreloError(call, Status.BadHandle, 0,
            this.#handle === null ? 'the device is closed' : 'the device is being closed');
    }

    #now(op) {
        const refusal = this.#refusal(op.call);
        if (refusal !== null) throw refusal;
        return scheduler.runNow(this, scheduler.laneOf(op.call), () => invokeNow(op, this.#handle));
    }

    #later(makeOp) {
        let op;
        try {
            op = makeOp();
        } catch (error) {
            return Promise.reject(error);
        }
        const refusal = this.#refusal(op.call);
        if (refusal !== null) return Promise.reject(refusal);
        // A blocking close may have come between the queueing and the start.
        return scheduler.queue(this, scheduler.laneOf(op.call), () => {
            const closed = this.#refusal(op.call);
            return closed !== null && this.#handle === null ? Promise.reject(closed) : invokeOnWorker(op, this.#handle);
        });
    }

    send(data, options) { return this.#now(sendOp(data, options, false)); }
    sendAsync(data, options) { return this.#later(() => sendOp(data, options, true)); }

    recv(size, options) { return this.#now(recvOp(size, options)); }
    recvAsync(size, options) { return this.#later(() => recvOp(size, options)); }

    recvChunked(size, options) { return this.#now(recvChunkedOp(size, options)); }
    recvChunkedAsync(size, options) { return this.#later(() => recvChunkedOp(size, options)); }

    recvDual(sizeA, sizeB, options) { return this.#now(recvDualOp(sizeA, sizeB, options)); }
    recvDualAsync(sizeA, sizeB, options) { return this.#later(() => recvDualOp(sizeA, sizeB, options)); }

    sendText(text, options) { return this.#now(sendTextOp(text, options)); }
    sendTextAsync(text, options) { return this.#later(() => sendTextOp(text, options)); }

    recvText(count, options) { return this.#now(recvTextOp(count, options)); }
    recvTextAsync(count, options) { return this.#later(() => recvTextOp(count, options)); }

    controlTransfer(setup, data) { return this.#now(controlTransferOp(setup, data)); }
    controlTransferAsync(setup, data) { return this.#later(() => controlTransferOp(setup, data)); }

    // ---- submitted transfers: no worker thread; the library calls back ----

    // Submits a receive or a send of buffer; settle(status, length) runs once
    // on this thread at its end. Throws what refuses it.
    #submit(call, recv, pipe, buffer, timeout, settle) {
        const refusal = this.#refusal(call);
        if (refusal !== null) throw refusal;
        let record = null;
        const submitted = transfers.submit(this.#handle, recv, pipe, buffer, timeout, (status, length) => {
            this.#transfers.delete(record);
            if (this.#transfers.size === 0) this.#idle.splice(0).forEach((resolve) => resolve());
            settle(status, length);
        });
        if (submitted.status !== Status.Ok) throw fail(call, submitted.status, 0);
        record = submitted.record;
        this.#transfers.add(record);
        return record;
    }

    // Cancels every submitted transfer of the device; resolves once all have ended.
    #endTransfers() {
        if (this.#transfers.size === 0) return Promise.resolve();
        const idle = new Promise((resolve) => this.#idle.push(resolve));
        for (const record of this.#transfers) transfers.cancel(record);
        return idle;
    }

    // Submitted transfers of this device in flight.
    get transfersInFlight() {
        return this.#transfers.size;
    }

    #transfer(call, recv, pipe, buffer, timeout, signal, outcome) {
        return new Promise((resolve, reject) => {
            if (signal !== undefined && signal.aborted) {
                reject(abortError(signal));
                return;
            }
            let record = null;
            let aborted = false;
            const onAbort = () => {
                aborted = true;
                transfers.cancel(record);
            };
            record = this.#submit(call, recv, pipe, buffer, timeout, (status, length) => {
                if (signal !== undefined) signal.removeEventListener('abort', onAbort);
                const { value, moved } = outcome(length);
                // Done before the cancel reached it: nothing is lost by resolving.
                if (status === Status.Ok) resolve(value);
                else if (aborted && status === Status.Cancelled) reject(abortError(signal, moved));
                else reject(Object.assign(fail(call, status, 0), moved));
            });
            if (signal !== undefined) signal.addEventListener('abort', onAbort, { once: true });
        });
    }

    // A receive on a submitted transfer: resolves with the bytes received.
    // A failure carries what came before it as error.received.
    read(size, options) {
        try {
            options = optionsOf(options);
            integer('size', size, 0, MAX_RECV_BYTES);
            const timeout = timeoutOf(options);
            const pipe = pipeIndex('pipe', options.pipe ?? 0);
            const signal = signalOf(options);
            // Memory of its own that no collection moves: the library writes it until the end.
            const buffer = Buffer.from(new ArrayBuffer(size));
            return this.#transfer('Tandrelo_SubmitRecv', true, pipe, buffer, timeout, signal, (length) => {
                const received = firstBytes(buffer, length);
                return { value: received, moved: length > 0 ? { received } : {} };
            });
        } catch (error) {
            return Promise.reject(error);
        }
    }

    // A send on a submitted transfer, of a copy of data: resolves with the
    // bytes sent. A failure carries the bytes sent before it as error.sent.
    write(data, options) {
        try {
            options = optionsOf(options);
            const bytes = bytesOf('data', data);
            const timeout = timeoutOf(options);
            const signal = signalOf(options);
            const buffer = Buffer.from(new ArrayBuffer(bytes.length));
            bytes.copy(buffer);
            return this.#transfer('Tandrelo_SubmitSend', false, 0, buffer, timeout, signal,
                (length) => ({ value: length, moved: { sent: length } }));
        } catch (error) {
            return Promise.reject(error);
        }
    }

    // Received chunks of up to size bytes, inFlight receives kept submitted on
    // pipe: an async iterable, and readable() for a Readable of them.
    stream(size, options) {
        options = optionsOf(options);
        integer('size', size, 0, MAX_RECV_BYTES);
        const inFlight = integer('inFlight', options.inFlight ?? 4, 1, 63);
        const pipe = pipeIndex('pipe', options.pipe ?? 0);
        const timeout = timeoutOf({ timeout: options.timeout ?? Infinity });
        const signal = signalOf(options);
        if (signal !== undefined && signal.aborted) throw abortError(signal);
        return new TransferStream((buffer, settle) =>
            this.#submit('Tandrelo_SubmitRecv', true, pipe, buffer, timeout, settle), size, inFlight, signal);
    }

    #closeOp() {
        return {
            call: 'Tandrelo_CloseDevice',
            fn: calls().CloseDevice,
            args: (handle) => [handle],
            finish: (status, osError) => {
                // After an IoError the handle stays valid and a second close finishes the rest.
                if (status !== Status.IoError) this.#handle = null;
                check('Tandrelo_CloseDevice', status, osError);
            },
        };
    }

    // Closing a closed device does nothing. Closes at once, also while calls
    // run on the device: the library ends them with BadHandle.
    close() {
        if (this.#handle === null) return;
        // Their ends wait for this thread, which the close would block.
        if (this.#transfers.size > 0) {
            throw scheduler.busyError(`Tandrelo_CloseDevice: ${this.#transfers.size} submitted transfers of this device ` +
                'are in flight, and their ends wait for this thread; use closeAsync(), which cancels them');
        }
        if (scheduler.closeWouldDeadlock(this)) {
            throw scheduler.busyError('Tandrelo_CloseDevice: called from the progress callback of a promise call ' +
                'on this device, whose worker waits for the callback; use closeAsync()');
        }
        invokeNow(this.#closeOp(), this.#handle);
    }

    // Waits for the promise calls made before it; later calls are refused.
    // A blocking close meanwhile leaves it nothing to do.
    closeAsync() {
        if (this.#handle === null) return Promise.resolve();
        if (this.#closing === null) {
            const op = this.#closeOp();
            // The close would wait for the ends of submitted transfers, whose
            // callbacks need this thread: they are ended first.
            const ended = this.#endTransfers();
            this.#closing = Promise.all([ended, scheduler.drained(this)])
                .then(() => (this.#handle === null ? undefined : invokeOnWorker(op, this.#handle)))
                .finally(() => { this.#closing = null; });
        }
        return this.#closing;
    }
}

if (typeof Symbol.dispose === 'symbol') {
    Device.prototype[Symbol.dispose] = function dispose() { this.close(); };
}
if (typeof Symbol.asyncDispose === 'symbol') {
    Device.prototype[Symbol.asyncDispose] = function asyncDispose() { return this.closeAsync(); };
}

// ---- opening ---------------------------------------------------------------

function open(type) {
    const op = openOp(false, type);
    return invokeNow(op, null);
}

function openAsync(type) {
    return queued(null, () => openOp(false, type), () => null);
}

function openSingle(type, timeout = 0) {
    const op = openOp(true, type, timeout);
    return invokeNow(op, null);
}

function openSingleAsync(type, timeout = 0) {
    return queued(null, () => openOp(true, type, timeout), () => null);
}

// ---- look-ups ----------------------------------------------------------------

function moduleInfo() {
    const info = Buffer.alloc(32);
    calls().GetModuleInfo(info);
    return { name: cString(info, 0, 16), version: cString(info, 16, 32) };
}

// The name of a device type 0 to 14; undefined for any other code.
function typeName(type) {
    int32('type', type);
    const name = Buffer.alloc(64);
    const length = Int32Array.of(name.length);
    if (calls().GetDriverIdName(type, name, length) !== Status.Ok) return undefined;
    return name.toString('latin1', 0, length[0]);
}

// The path an open of the type would try for that instance, opening nothing;
// null when it resolves to none.
function getDevicePath(type, instance = 0) {
    int32('type', type);
    int32('instance', instance);
    const buffer = Buffer.alloc(256);
    const length = Int32Array.of(buffer.length);
    const status = calls().GetDevicePath(type, instance, buffer, length);
    const osError = calls().GetLastError();
    if (status === Status.NoDevice) return null;
    check('Tandrelo_GetDevicePath', status, osError);
    return buffer.toString('latin1', 0, length[0]);
}

// ---- devices that come and go ----------------------------------------------

// The concrete types a request stands for, as the opens expand them.
function concreteTypes(type) {
    int32('type', type);
    if (type === Type.Any) return [1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14];
    if (type === Type.KT4100Family) return [8, 9, 12, Type.Stub];
    if (type === Type.KL73Family) return [5, 11];
    return [type];
}

// TandreloDeviceInfo: size, type, instance, path[260], vendorId, productId,
// serial[128], held: 408 bytes.
const INFO_BYTES = 408;

// The devices of the type (or request) that are there, opening none:
// { type, instance, path, vendorId, productId, serial, held }.
function devices(type) {
    const found = [];
    for (const concrete of concreteTypes(type)) {
        for (let instance = 0; instance < 16; ++instance) {
            const info = Buffer.alloc(INFO_BYTES);
            info.writeUInt32LE(INFO_BYTES, 0);
            const status = calls().GetDeviceInfo(concrete, instance, info);
            const osError = calls().GetLastError();
            if (status === Status.NoDevice) continue;
            check('Tandrelo_GetDeviceInfo', status, osError);
            found.push({
                type: info.readInt32LE(4),
                instance: info.readInt32LE(8),
                path: cString(info, 12, 272),
                vendorId: info.readUInt16LE(272),
                productId: info.readUInt16LE(274),
                serial: cString(info, 276, 404),
                held: info.readUInt32LE(404) !== 0,
            });
        }
    }
    return found;
}

function openPathOp(type, path) {
    int32('type', type);
    if (typeof path !== 'string') {
        throw argumentError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "path" argument must be of type string');
    }
    const handle = [null];
    return {
        call: 'Tandrelo_OpenDevicePath',
        fn: calls().OpenDevicePath,
        args: () => [handle, type, path],
        finish(status, osError) {
            check('Tandrelo_OpenDevicePath', status, osError);
            return new Device(handle[0], type);
        },
    };
}

// Opens the device at path (as devices() or a watch gives it) as the type.
function openPath(type, path) {
    const op = openPathOp(type, path);
    return scheduler.runNow(null, op.call, () => invokeNow(op, null));
}

function openPathAsync(type, path) {
    return queued(null, () => openPathOp(type, path), () => null);
}

// A watch of a type: 'arrive' and 'remove' events with { type, path }. The
// library calls back on its own thread; koffi hands each call to this
// thread, so the events come here, in order. close() ends the watch on a
// worker thread (the library's thread may be waiting for this one) and
// returns a promise; no event is emitted once it was called.
class Watch extends EventEmitter {
    #watch = null;
    #callback = null;
    #closing = null;
    #keepAlive;

    constructor(type, options) {
        super();
        options = optionsOf(options);
        int32('type', type);
        const present = options.present === true;
        this.#callback = calls().register((user, event, eventType, path) => {
            if (this.#closing !== null) return;
            this.emit(event === 1 ? 'arrive' : 'remove', { type: eventType, path });
        });
        const out = [null];
        const status = calls().WatchDevices(type, present ? 1 : 0, this.#callback, 0, out);
        const osError = calls().GetLastError();
        if (status !== Status.Ok) {
            calls().unregister(this.#callback);
            this.#callback = null;
            check('Tandrelo_WatchDevices', status, osError);
        }
        this.#watch = out[0];
        // A watch keeps the process running, as a server does, until closed.
        this.#keepAlive = setInterval(() => {}, 1 << 30);
    }

    close() {
        if (this.#closing !== null) return this.#closing;
        clearInterval(this.#keepAlive);
        const watch = this.#watch;
        const callback = this.#callback;
        this.#closing = new Promise((resolve, reject) => {
            calls().UnwatchDevices.async(watch, (error, status) => {
                calls().unregister(callback);
                if (error) reject(error);
                else if (status !== Status.Ok) reject(fail('Tandrelo_UnwatchDevices', status, 0));
                else resolve();
            });
        });
        return this.#closing;
    }
}

function watch(type, options) {
    return new Watch(type, options);
}

// Opens a device of the type, waiting up to options.timeout ms (default: no
// limit) for one to arrive when none can be opened now.
async function waitForDeviceAsync(type, options) {
    options = optionsOf(options);
    const limit = options.timeout === undefined || options.timeout === Infinity
        ? Infinity : integer('timeout', options.timeout, 0, INFINITE);
    const started = Date.now();
    const watcher = new Watch(type, {});
    let wake = null;
    const arrived = () => { if (wake) wake(); };
    watcher.on('arrive', arrived);
    try {
        for (;;) {
            try {
                return await openAsync(type);
            } catch (error) {
                if (!(error instanceof TandreloError) || error.code !== 'NoDevice') throw error;
            }
            const left = limit - (Date.now() - started);
            if (left <= 0) throw new TandreloError('Tandrelo_WaitForDevice', Status.Timeout, 0);
            // An arrival, or a look again after 250 ms: a held device may have been let go.
            await new Promise((resolve) => {
                wake = resolve;
                setTimeout(resolve, Math.min(left, 250));
            });
            wake = null;
        }
    } finally {
        await watcher.close();
    }
}

module.exports = {
    load: (dllPath) => native.load(dllPath).path,
    dllPath: native.loadedPath,
    open,
    openAsync,
    openSingle,
    openSingleAsync,
    Device,
    TandreloError,
    Status,
    statusName,
    Type,
    typeName,
    getDevicePath,
    moduleInfo,
    devices,
    openPath,
    openPathAsync,
    watch,
    waitForDeviceAsync,
    Watch,
    DEFAULT_TIMEOUT,
    MAX_RECV_BYTES,
    MAX_TEXT_COUNT,
};
// For TypeScript's default import of a CommonJS module.
Object.defineProperty(module.exports, 'default', { value: module.exports });
