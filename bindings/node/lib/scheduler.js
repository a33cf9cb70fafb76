'use strict';
// The library takes no lock: two calls on one device must never run at the
// same time, and an open or a close must not run beside any other call. This
// is where both rules are kept, for the blocking calls and the promises alike.
//
// Promise calls wait in one queue, in the order they were made. A call on a
// device starts as soon as nothing runs on that device and no open or close
// runs; an open or a close starts once nothing runs at all, and nothing that
// was queued after it overtakes it. A blocking call cannot wait without
// blocking the event loop, so it is refused when the rule would make it wait.

class Scheduler {
    #busy = new Set(); // devices with a call under way
    #exclusive = false; // an open or a close under way
    #waiting = []; // { device, start, resolve, reject }; device null for an open or close

    // Runs fn at once, or throws ERR_TANDRELO_BUSY. device null: an open or close.
    runNow(device, call, fn) {
        const refused = device === null
            ? this.#exclusive || this.#busy.size > 0
            : this.#exclusive || this.#busy.has(device);
        if (refused) {
            throw this.busyError(device === null
                ? `${call}: other calls into the library are under way; use the promise form, which waits for them`
                : `${call}: the device has a call under way; await it, or use the promise form, which queues`);
        }
        this.#enter(device);
        try {
            return fn();
        } finally {
            this.#leave(device);
        }
    }

    busyError(message) {
        const error = new Error(message);
        error.code = 'ERR_TANDRELO_BUSY';
        return error;
    }

    // Queues start (returning a promise) and settles as it does.
    queue(device, start) {
        return new Promise((resolve, reject) => {
            this.#waiting.push({ device, start, resolve, reject });
            this.#dispatch();
        });
    }

    #enter(device) {
        if (device === null) this.#exclusive = true;
        else this.#busy.add(device);
    }

    #leave(device) {
        if (device === null) this.#exclusive = false;
        else this.#busy.delete(device);
        this.#dispatch();
    }

    #dispatch() {
        const blocked = new Set();
        for (let i = 0; i < this.#waiting.length;) {
            const task = this.#waiting[i];
            if (task.device === null) {
                if (i === 0 && !this.#exclusive && this.#busy.size === 0) {
                    this.#waiting.shift();
                    this.#run(task);
                }
                return;
            }
            if (this.#exclusive || this.#busy.has(task.device) || blocked.has(task.device)) {
                blocked.add(task.device);
                i++;
                continue;
            }
            this.#waiting.splice(i, 1);
            this.#run(task);
        }
    }

    #run(task) {
        this.#enter(task.device);
        let running;
        try {
            running = Promise.resolve(task.start());
        } catch (error) {
            running = Promise.reject(error);
        }
        // The call leaves before its promise settles, so that code awaiting it
        // may go on with a blocking call on the same device.
        running.then(
            (value) => { this.#leave(task.device); task.resolve(value); },
            (error) => { this.#leave(task.device); task.reject(error); });
    }
}

module.exports = new Scheduler();
