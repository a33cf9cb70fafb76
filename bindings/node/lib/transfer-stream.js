'use strict';
// A stream of received chunks: keeps a number of submitted receives in
// flight on one pipe and hands out what they received, in the order they
// were submitted. It ends when the device is closed or removed; breaking out
// of a for-await loop (return()) cancels what is in flight and resolves once
// every one of those transfers has ended.

const { Readable } = require('stream');
const { Status, TandreloError } = require('./errors');
const transfers = require('./transfers');

// What a receive can end with once the device is gone: the stream is over.
const END_STATUSES = new Set([Status.Cancelled, Status.BadHandle, Status.NoDevice, Status.IoError]);

function abortError(signal, moved) {
    const error = new Error('The operation was aborted', signal.reason === undefined ? undefined : { cause: signal.reason });
    error.name = 'AbortError';
    error.code = 'ABORT_ERR';
    Object.assign(error, moved);
    return error;
}

class TransferStream {
    #submit; // (buffer, settle) -> record; throws a TandreloError when refused
    #size;
    #inFlight;
    #signal;
    #slots = []; // { buffer, record, outcome: null | { status, length } }, in submit order
    #wake = null; // resolves the next() waiting for the first slot's end
    #started = false;
    #stopped = false; // nothing more is submitted
    #failure = null; // thrown once the slots are drained
    #finished = false;
    #chain = Promise.resolve();
    #onAbort = null;
    #endedBy = null;

    constructor(submit, size, inFlight, signal) {
        this.#submit = submit;
        this.#size = size;
        this.#inFlight = inFlight;
        this.#signal = signal;
    }

    // The TandreloError whose status ended the stream (the device closed,
    // removed or broken); null while it runs, or when it was ended by
    // return(), an abort or a failure that it threw.
    get endedBy() {
        return this.#endedBy;
    }

    [Symbol.asyncIterator]() {
        return this;
    }

    // Calls run one after the other, whoever makes them.
    next() {
        const result = this.#chain.then(() => this.#next());
        this.#chain = result.then(() => undefined, () => undefined);
        return result;
    }

    // Also while a next() waits (a Readable destroyed then): the cancel lets
    // that next() settle, and this one resolves after it, once every
    // transfer of the stream has ended.
    return() {
        this.#stop(null);
        const result = this.#chain.then(() => this.#finish(null));
        this.#chain = result.then(() => undefined, () => undefined);
        return result;
    }

    // A Readable of the same chunks: destroying it ends the stream as return() does.
    readable(options) {
        return Readable.from(this, { objectMode: false, ...options });
    }

    // Transfers of the stream in flight.
    get inFlight() {
        return this.#slots.filter((slot) => slot.outcome === null).length;
    }

    async #next() {
        if (this.#finished) return { done: true, value: undefined };
        if (!this.#started) {
            this.#started = true;
            if (this.#signal !== undefined) {
                if (this.#signal.aborted) return this.#finish(abortError(this.#signal));
                this.#onAbort = () => this.#stop(abortError(this.#signal));
                this.#signal.addEventListener('abort', this.#onAbort, { once: true });
            }
            // A first receive the library refuses is the caller's fault: thrown.
            try {
                this.#pump(true);
            } catch (error) {
                return this.#finish(error);
            }
        }
        for (;;) {
            const slot = this.#slots[0];
            if (slot === undefined) return this.#finish(this.#failure);
            if (slot.outcome === null) await new Promise((resolve) => { this.#wake = resolve; });
            this.#slots.shift();
            const { status, length } = slot.outcome;
            const data = length === slot.buffer.length ? slot.buffer : Buffer.from(slot.buffer.subarray(0, length));
            // A failure other than the device's end is thrown after the
            // chunks received before it, this one's bytes included.
            if (status !== Status.Ok && !this.#stopped) {
                const error = new TandreloError('Tandrelo_SubmitRecv', status, 0);
                if (END_STATUSES.has(status)) {
                    this.#endedBy = error;
                    this.#stop(null);
                } else {
                    this.#stop(error);
                }
            }
            this.#pump(false);
            // What came before the end is handed out: nothing received is lost.
            if (length > 0) return { done: false, value: data };
        }
    }

    // Keeps inFlight receives submitted while no more than inFlight chunks
    // wait to be taken: a slow reader does not make memory grow.
    #pump(first) {
        while (!this.#stopped && this.inFlight < this.#inFlight && this.#slots.length < 2 * this.#inFlight) {
            const slot = { buffer: Buffer.from(new ArrayBuffer(this.#size)), record: null, outcome: null };
            try {
                slot.record = this.#submit(slot.buffer, (status, length) => this.#ended(slot, status, length));
            } catch (error) {
                if (first) throw error;
                if (error instanceof TandreloError && END_STATUSES.has(error.status)) {
                    // The device was closed or broken meanwhile.
                    this.#endedBy = error;
                    this.#stop(null);
                } else {
                    this.#stop(error);
                }
                return;
            }
            first = false;
            this.#slots.push(slot);
        }
    }

    #ended(slot, status, length) {
        slot.outcome = { status, length };
        if (slot.onEnd !== undefined) slot.onEnd();
        if (status === Status.Ok) this.#pump(false);
        if (slot === this.#slots[0] && this.#wake !== null) {
            const wake = this.#wake;
            this.#wake = null;
            wake();
        }
    }

    // Submits nothing more and cancels what is in flight; failure (if any)
    // is thrown once the chunks received before it have been handed out.
    #stop(failure) {
        if (!this.#stopped) {
            this.#stopped = true;
            if (failure !== null) this.#failure = failure;
        }
        for (const slot of this.#slots) {
            if (slot.outcome === null) transfers.cancel(slot.record);
        }
    }

    // Ends the stream once every transfer of it has ended; throws failure.
    async #finish(failure) {
        this.#stop(null);
        // Failed receives may end before earlier ones: wait for each.
        await Promise.all(this.#slots.filter((slot) => slot.outcome === null)
            .map((slot) => new Promise((resolve) => { slot.onEnd = resolve; })));
        this.#slots = [];
        this.#finished = true;
        if (this.#onAbort !== null) {
            this.#signal.removeEventListener('abort', this.#onAbort);
            this.#onAbort = null;
        }
        if (failure !== null) throw failure;
        return { done: true, value: undefined };
    }
}

module.exports = { TransferStream, abortError };
