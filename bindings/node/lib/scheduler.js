'use strict';
// The library may be called from any thread: one send and one receive run at
// once on one device, and a second call of the same direction waits in the
// library within its own time-out; opens and closes run beside any call.
//
// Promise calls on one device wait here, in one queue per lane (sends,
// receives, control transfers), in the order they were made, so that a
// call's time-out starts when it starts, as it did when calls ran one at a
// time, and no worker thread of the event loop sits waiting inside the
// library. The lanes of one device, and other devices, run side by side.
// A blocking call runs at once: the library makes it wait where it must.

class Lane {
    running = 0; // blocking calls and the promise call under way
    promise = false; // a promise call under way, on a worker thread
    waiting = []; // { start, resolve, reject }
}

class Scheduler {
    #lanes = new WeakMap(); // device -> Map(lane name -> Lane)
    #callbacks = 0; // progress callbacks of promise calls running now
    #outstanding = new WeakMap(); // device -> Set of its promise calls not yet settled

    #lane(device, name) {
        let lanes = this.#lanes.get(device);
        if (lanes === undefined) {
            lanes = new Map();
            this.#lanes.set(device, lanes);
        }
        let lane = lanes.get(name);
        if (lane === undefined) {
            lane = new Lane();
            lanes.set(name, lane);
        }
        return lane;
    }

    // Runs fn at once; promise calls of its lane queued meanwhile start after it.
    runNow(device, lane, fn) {
        if (device === null) return fn();
        const l = this.#lane(device, lane);
        l.running++;
        try {
            return fn();
        } finally {
            l.running--;
            this.#dispatch(l);
        }
    }

    // Queues start (returning a promise) in its lane and settles as it does.
    // device null (an open): starts at once.
    queue(device, lane, start) {
        if (device === null) {
            try {
                return Promise.resolve(start());
            } catch (error) {
                return Promise.reject(error);
            }
        }
        const l = this.#lane(device, lane);
        const call = new Promise((resolve, reject) => {
            l.waiting.push({ start, resolve, reject });
        });
        let outstanding = this.#outstanding.get(device);
        if (outstanding === undefined) {
            outstanding = new Set();
            this.#outstanding.set(device, outstanding);
        }
        outstanding.add(call);
        const forget = () => { outstanding.delete(call); };
        call.then(forget, forget);
        this.#dispatch(l);
        return call;
    }

    // Settles once every promise call made on the device so far has settled.
    drained(device) {
        const outstanding = this.#outstanding.get(device);
        return Promise.allSettled(outstanding === undefined ? [] : [...outstanding]).then(() => undefined);
    }

    // The lane of a call: sends, control transfers, and receives of every kind.
    laneOf(call) {
        if (call === 'Tandrelo_SendData' || call === 'Tandrelo_SendStrcode') return 'send';
        if (call === 'Tandrelo_ControlTransfer') return 'control';
        return 'recv';
    }

    // A promise call's progress callback runs on this thread while the
    // call's worker thread waits for it inside the library.
    inCallback(fn) {
        this.#callbacks++;
        try {
            return fn();
        } finally {
            this.#callbacks--;
        }
    }

    // True when a blocking close now would wait for a promise call that
    // waits for this thread: from its progress callback.
    closeWouldDeadlock(device) {
        if (this.#callbacks === 0) return false;
        const lanes = this.#lanes.get(device);
        return lanes !== undefined && [...lanes.values()].some((lane) => lane.promise);
    }

    busyError(message) {
        const error = new Error(message);
        error.code = 'ERR_TANDRELO_BUSY';
        return error;
    }

    #dispatch(lane) {
        if (lane.running > 0 || lane.waiting.length === 0) return;
        const task = lane.waiting.shift();
        lane.running++;
        lane.promise = true;
        let running;
        try {
            running = Promise.resolve(task.start());
        } catch (error) {
            running = Promise.reject(error);
        }
        // The call leaves its lane before its promise settles, so that code
        // awaiting it may go on with a blocking call in the same lane.
        running.then(
            (value) => { this.#leave(lane); task.resolve(value); },
            (error) => { this.#leave(lane); task.reject(error); });
    }

    #leave(lane) {
        lane.running--;
        lane.promise = false;
        this.#dispatch(lane);
    }
}

module.exports = new Scheduler();
