'use strict';
// read, write and stream on submitted transfers, against the stub device
// program (echoing) and the simulated KT-4100 and LMR-20 of sim_device_host
// (echoing; the LMR-20 answers on pipe 1 with the bytes reversed).
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { once } = require('events');
const tandrelo = require('tandrelo');

const { Type, Status, TandreloError } = tandrelo;
const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A transfer that never ends fails its test rather than hanging the run.
const LIMIT = { timeout: 60000 };

// The process's handle count, read with the koffi that the package bundles.
const koffi = require(path.join(path.dirname(require.resolve('tandrelo')), 'node_modules', 'koffi', 'build', 'koffi',
    process.arch === 'x64' ? 'win32_x64' : 'win32_i386', 'koffi.node'));
const kernel32 = koffi.load('kernel32.dll');
const GetCurrentProcess = kernel32.func('void * __stdcall GetCurrentProcess(void)');
const GetProcessHandleCount = kernel32.func('int __stdcall GetProcessHandleCount(void *process, _Out_ uint32_t *count)');
function handleCount() {
    const count = [0];
    assert.ok(GetProcessHandleCount(GetCurrentProcess(), count));
    return count[0];
}

const DEVICES = [['the stub', Type.Stub], ['the kernel driver', Type.KT4100Kestrune]];

async function withDevice(type, body) {
    const device = await tandrelo.openAsync(type);
    try {
        await body(device);
    } finally {
        await device.closeAsync();
    }
    assert.equal(device.transfersInFlight, 0);
}

const isFailure = (code) => (error) => error instanceof TandreloError && error.call === 'Tandrelo_SubmitRecv' &&
    error.code === code && error.status === Status[code];

const isAbort = (reason) => (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR' &&
    error.cause === reason && !(error instanceof TandreloError);

// Messages that a receive may get joined or split: their order shows in the bytes.
const messages = (count) => Array.from({ length: count }, (_, i) => Buffer.from(`<${String(i).padStart(3, '0')}>`));

// What answers receives already submitted. The stub runs submitted transfers
// one at a time, so a write there would wait behind them: the blocking send,
// on a worker thread, goes beside them.
const feeder = (device, type) => (data) => (type === Type.Stub ? device.sendAsync(data) : device.write(data));

for (const [name, type] of DEVICES) {
    test(`read and write on ${name}: a round trip, a copy of the data, and the arguments refused`, LIMIT, () =>
        withDevice(type, async (device) => {
            const data = Buffer.from('\x02PING\x03', 'latin1');
            const sending = device.write(data);
            data.fill(0); // the write sends its own copy
            assert.equal(await sending, 6);
            assert.deepEqual(await device.read(64, { timeout: 2000 }), Buffer.from('\x02PING\x03', 'latin1'));

            // Reads submitted before the data come back in order.
            const reads = [device.read(3, { timeout: 2000 }), device.read(64, { timeout: 2000 })];
            await feeder(device, type)(new Uint8Array([1, 2, 3, 4, 5]));
            assert.deepEqual(Buffer.concat(await Promise.all(reads)), Buffer.from([1, 2, 3, 4, 5]));

            // Refused by the package (the C types cannot carry it) or by the library.
            await assert.rejects(device.read(-1), { code: 'ERR_OUT_OF_RANGE' });
            await assert.rejects(device.read(16, { pipe: 256 }), { code: 'ERR_OUT_OF_RANGE' });
            await assert.rejects(device.read(16, { signal: {} }), { code: 'ERR_INVALID_ARG_TYPE' });
            await assert.rejects(device.write('text'), { code: 'ERR_INVALID_ARG_TYPE' });
            await assert.rejects(device.read(0), isFailure('BadParameter'));
            await assert.rejects(device.read(16, { pipe: 2 }), isFailure('BadParameter'));
            await assert.rejects(device.write(Buffer.alloc(0)),
                (error) => error.call === 'Tandrelo_SubmitSend' && error.code === 'BadParameter');
            assert.equal(device.transfersInFlight, 0);
        }));

    test(`a read on ${name} that times out rejects with Timeout and no bytes, and the device goes on`, LIMIT, () =>
        withDevice(type, async (device) => {
            const started = Date.now();
            await assert.rejects(device.read(16, { timeout: 300 }), (error) => {
                assert.ok(isFailure('Timeout')(error), String(error));
                assert.equal(error.isTimeout, true);
                assert.equal(error.received, undefined);
                return true;
            });
            assert.ok(Date.now() - started >= 250, `${Date.now() - started} ms`);
            await device.write(Buffer.from('again'));
            assert.deepEqual(await device.read(16), Buffer.from('again'));
        }));
}

test('read and write need no worker thread: they run while every one is busy', LIMIT, () =>
    withDevice(Type.KT4100Kestrune, async (device) => {
        const { pbkdf2 } = require('crypto');
        let busy = 0;
        const jobs = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
            busy++;
            pbkdf2('key', 'salt', 1000000, 64, 'sha512', (error) => {
                busy--;
                if (error) reject(error);
                else resolve();
            });
        }));
        const reply = device.read(64);
        await device.write(Buffer.from('beside'));
        assert.deepEqual(await reply, Buffer.from('beside'));
        assert.equal(busy, 4, 'a worker thread came free before the round trip ended');
        await Promise.all(jobs);
    }));

test('a read on pipe 1 of the LMR-20 gets that pipe\'s answer', LIMIT, () => withDevice(Type.LMR20, async (device) => {
    const reversed = device.read(16, { pipe: 1 });
    await device.write(Buffer.from('ABC'));
    assert.deepEqual(await reversed, Buffer.from('CBA'));
    assert.deepEqual(await device.read(16, { pipe: 0 }), Buffer.from('ABC'));
}));

test('an abort ends that one read; a signal aborted already refuses at once', LIMIT, () =>
    withDevice(Type.KT4100Kestrune, async (device) => {
        const controller = new AbortController();
        const aborted = device.read(64, { timeout: Infinity, signal: controller.signal });
        const other = device.read(64, { timeout: 5000 });
        await after(100);
        assert.equal(device.transfersInFlight, 2);
        const reason = new Error('the user went away');
        controller.abort(reason);
        await assert.rejects(aborted, isAbort(reason));
        // The other read was not cancelled with it: it gets the next bytes.
        assert.equal(device.transfersInFlight, 1);
        await device.write(Buffer.from('kept'));
        assert.deepEqual(await other, Buffer.from('kept'));

        const before = device.transfersInFlight;
        await assert.rejects(device.read(64, { signal: controller.signal }), isAbort(reason));
        await assert.rejects(device.write(Buffer.from('x'), { signal: AbortSignal.abort() }),
            (error) => error.name === 'AbortError');
        assert.throws(() => device.stream(64, { signal: controller.signal }), isAbort(reason));
        assert.equal(device.transfersInFlight, before);
    }));

for (const [name, type] of DEVICES) {
    test(`a stream on ${name} keeps 4 receives in flight and yields the chunks in order`, LIMIT, () =>
        withDevice(type, async (device) => {
            const stream = device.stream(64);
            const iterator = stream[Symbol.asyncIterator]();
            const first = iterator.next();
            await after(100);
            assert.equal(stream.inFlight, 4);
            assert.equal(device.transfersInFlight, 4);

            // The stub's echo holds the last write only: it is fed one message per chunk.
            const sent = messages(40);
            const feed = feeder(device, type);
            const lockstep = type === Type.Stub;
            if (!lockstep) for (const message of sent) await feed(message);
            else await feed(sent[0]);
            const expected = Buffer.concat(sent);
            const chunks = [(await first).value];
            let got = chunks[0].length;
            while (got < expected.length) {
                if (lockstep) await feed(sent[chunks.length]);
                const { value, done } = await iterator.next();
                assert.equal(done, false);
                chunks.push(value);
                got += value.length;
                // Refilled as chunks are taken; a burst read ahead holds back new receives.
                if (lockstep) assert.equal(stream.inFlight, 4);
                else assert.ok(stream.inFlight >= 1 && stream.inFlight <= 4, String(stream.inFlight));
            }
            assert.equal(Buffer.concat(chunks).toString(), expected.toString());

            // Breaking off cancels what is in flight; nothing is left to eat later bytes.
            assert.deepEqual(await iterator.return(), { done: true, value: undefined });
            assert.equal(device.transfersInFlight, 0);
            assert.deepEqual(await iterator.next(), { done: true, value: undefined });
            await device.write(Buffer.from('after'));
            assert.deepEqual(await device.read(64), Buffer.from('after'));
        }));
}

test('a stream ends cleanly when its device is closed, also from inside the loop', LIMIT, async () => {
    for (const closeInLoop of [false, true]) {
        const device = await tandrelo.openAsync(Type.KT4100Kestrune);
        const stream = device.stream(64, { inFlight: 8 });
        const seen = [];
        let closing = null;
        const loop = (async () => {
            for await (const chunk of stream) {
                seen.push(chunk.toString());
                if (closeInLoop) closing = device.closeAsync();
            }
        })();
        await after(100);
        assert.equal(device.transfersInFlight, 8);
        // A blocking close would wait for callbacks that wait for this thread.
        assert.throws(() => device.close(), { code: 'ERR_TANDRELO_BUSY' });
        assert.equal(device.closed, false);
        await device.write(Buffer.from('one'));
        if (!closeInLoop) {
            await after(100);
            closing = device.closeAsync();
        }
        await loop;
        await closing;
        assert.deepEqual(seen, ['one']);
        assert.equal(device.closed, true);
        assert.equal(device.transfersInFlight, 0);
        assert.equal(stream.endedBy.code, 'Cancelled');
        await assert.rejects(device.read(16), (error) => error.code === 'BadHandle');
    }
});

test('a close with reads and a stream in flight cancels them, on every transport', LIMIT, async () => {
    for (const [name, type] of DEVICES) {
        const device = await tandrelo.openAsync(type);
        const reads = Array.from({ length: 6 }, () => device.read(64, { timeout: Infinity }).then(
            () => assert.fail(`${name}: a read got data`),
            (error) => error.code));
        const stream = device.stream(64);
        const loop = (async () => {
            for await (const chunk of stream) assert.fail(`${name}: got ${chunk}`);
        })();
        await after(100);
        await device.closeAsync();
        assert.deepEqual(await Promise.all(reads), Array(6).fill('Cancelled'), name);
        await loop;
        assert.equal(device.transfersInFlight, 0, name);
    }
});

test('a Readable of a stream gives the chunks and, destroyed, leaves nothing in flight', LIMIT, () =>
    withDevice(Type.KT4100Kestrune, async (device) => {
        const readable = device.stream(64, { inFlight: 2 }).readable();
        const received = [];
        readable.on('data', (chunk) => received.push(chunk));
        await after(100);
        assert.equal(device.transfersInFlight, 2);
        const sent = messages(5);
        for (const message of sent) await device.write(message);
        while (Buffer.concat(received).length < 25) await after(20);
        assert.equal(Buffer.concat(received).toString(), Buffer.concat(sent).toString());
        readable.destroy();
        await once(readable, 'close');
        assert.equal(device.transfersInFlight, 0);
        await device.write(Buffer.from('after'));
        assert.deepEqual(await device.read(64), Buffer.from('after'));
    }));

test('streams that come and go leave no handle and no timer behind', LIMIT, async () => {
    const cycle = async () => {
        for (const [, type] of DEVICES) {
            await withDevice(type, async (device) => {
                for (let i = 0; i < 3; i++) {
                    const stream = device.stream(64);
                    const reading = (async () => {
                        for await (const chunk of stream) return chunk;
                    })();
                    await device.write(Buffer.from(`cycle ${i}`));
                    assert.equal(String(await reading), `cycle ${i}`);
                }
                const controller = new AbortController();
                const read = device.read(64, { timeout: Infinity, signal: controller.signal });
                controller.abort();
                await assert.rejects(read, { name: 'AbortError' });
            });
        }
    };
    await cycle();
    await after(200);
    const handles = handleCount();
    const resources = process.getActiveResourcesInfo().filter((kind) => kind !== 'TTYWrap');
    for (let i = 0; i < 5; i++) await cycle();
    await after(200);
    assert.deepEqual(process.getActiveResourcesInfo().filter((kind) => kind !== 'TTYWrap'), resources);
    assert.equal(handleCount(), handles);
});

// The library's threads may be about to call back into a JavaScript that is
// going away; the process must end at once, and as it was told.
test('a process that exits with transfers in flight ends with its exit code', LIMIT, async () => {
    const { execFile } = require('child_process');
    const fs = require('fs');
    const script = path.join(path.dirname(require.resolve('tandrelo/package.json')), '..', '..', 'exit-in-flight.js');
    fs.writeFileSync(script, `
        const tandrelo = require('tandrelo');
        const device = tandrelo.open(tandrelo.Type.KT4100Kestrune);
        const stream = device.stream(64, { inFlight: 8 });
        stream.next();
        device.read(64, { timeout: Infinity }).catch(() => {});
        setTimeout(() => {
            if (device.transfersInFlight !== 9) process.exit(1);
            device.write(Buffer.from('late')).catch(() => {});
            process.exit(7);
        }, 200);
    `);
    const started = Date.now();
    const code = await new Promise((resolve) => {
        execFile(process.execPath, [script], { timeout: 30000 }, (error) => resolve(error === null ? 0 : error.code));
    });
    assert.equal(code, 7);
    assert.ok(Date.now() - started < 15000, `${Date.now() - started} ms`);
    // The device it held is free again.
    await withDevice(Type.KT4100Kestrune, async (device) => {
        await device.write(Buffer.from('free'));
        assert.deepEqual(await device.read(64), Buffer.from('free'));
    });
});
