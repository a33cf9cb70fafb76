'use strict';
// The package against simulated devices of the maker's driver, served by
// sim_device_host: a KT-4100 on \\.\Kestrune0 and an LMR-20, whose two input
// pipes answer each write, pipe 0 with the bytes written and pipe 1 with them
// in reverse order. Nothing answers a read that no write preceded.
const test = require('node:test');
const assert = require('node:assert');
const tandrelo = require('tandrelo');

const { Type, Status, TandreloError } = tandrelo;
const ERROR_INVALID_HANDLE = 6;

function isFailure(call, code) {
    return (error) => error instanceof TandreloError && error.call === call && error.code === code &&
        error.status === Status[code];
}

const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let kestrune;
let lmr;
test.before(() => {
    kestrune = tandrelo.open(Type.KT4100Kestrune);
    lmr = tandrelo.open(Type.LMR20);
});
test.after(() => {
    kestrune.close();
    lmr.close();
});

test('a round trip through the driver, and both input pipes of a device', async () => {
    assert.equal(kestrune.type, Type.KT4100Kestrune);
    assert.equal(kestrune.send(Buffer.from('HELLO')), 5);
    assert.deepEqual(kestrune.recv(64), Buffer.from('HELLO'));

    assert.equal(await lmr.sendAsync(Buffer.from('ABC')), 3);
    assert.deepEqual(await lmr.recvAsync(64, { pipe: 1 }), Buffer.from('CBA'));
    assert.deepEqual(await lmr.recvAsync(64, { pipe: 0 }), Buffer.from('ABC'));
});

test('a dual receive gives each slot its data or its own failure', async () => {
    lmr.send(Buffer.from('HELLO'));
    const [a, b] = lmr.recvDual(64, 64);
    assert.deepEqual(a, { data: Buffer.from('HELLO'), error: null });
    assert.deepEqual(b, { data: Buffer.from('OLLEH'), error: null });

    // Pipe 0 only: slot A gets it, slot B waits its 100 ms and times out.
    await lmr.sendAsync(Buffer.from('XY'));
    await lmr.recvAsync(64, { pipe: 1 });
    const [onlyA, late] = await lmr.recvDualAsync(64, 64, { timeout: 500 });
    assert.deepEqual(onlyA, { data: Buffer.from('XY'), error: null });
    assert.equal(late.data.length, 0);
    assert.ok(isFailure('Tandrelo_RecvDualPipe', 'Timeout')(late.error), String(late.error));

    // Refused before any read started: no slot to blame.
    assert.throws(() => lmr.recvDual(0, 64), isFailure('Tandrelo_RecvDualPipe', 'BadParameter'));
});

test('a chunked receive keeps two reads in flight and reports each chunk', async () => {
    const reply = Buffer.alloc(1300, 'chunk ');
    kestrune.send(reply);
    const totals = [];
    assert.deepEqual(await kestrune.recvChunkedAsync(4096, { onProgress: (total) => totals.push(total) }), reply);
    assert.deepEqual(totals, [512, 1024, 1300]);

    // A reply of exactly 1024 bytes needs a shorter chunk to end: the next one
    // times out, and what came is on the error.
    kestrune.send(reply.subarray(0, 1024));
    assert.throws(() => kestrune.recvChunked(4096, { timeout: 300 }), (error) =>
        isFailure('Tandrelo_RecvDataEx', 'Timeout')(error) && error.received.equals(reply.subarray(0, 1024)));
});

test('a promise call on one device runs while another device is busy, and the event loop goes on', async () => {
    let ticks = 0;
    const ticker = setInterval(() => ticks++, 20);
    try {
        const started = Date.now();
        const busy = kestrune.recvAsync(16, { timeout: 1500 }).catch((error) => ({ error, at: Date.now() - started }));
        await after(100);
        assert.equal(await lmr.sendAsync(Buffer.from('PING')), 4);
        assert.deepEqual(await lmr.recvAsync(16), Buffer.from('PING'));
        await lmr.recvAsync(16, { pipe: 1 });
        const otherDone = Date.now() - started;
        const { error, at } = await busy;
        assert.equal(error.isTimeout, true);
        assert.ok(otherDone < 1000, `the other device took until ${otherDone} ms`);
        assert.ok(at >= 1400, `the busy receive ended after ${at} ms`);
        assert.ok(ticks >= 30, `the event loop ticked ${ticks} times in ${at} ms`);
    } finally {
        clearInterval(ticker);
    }
});

test('opens and closes run beside the calls under way', async () => {
    const started = Date.now();
    const busy = kestrune.recvAsync(16, { timeout: 600 }).catch((error) => ({ error, at: Date.now() - started }));
    await after(50);
    const stub = tandrelo.open(Type.Stub);
    stub.close();
    const other = await tandrelo.openAsync(Type.Stub);
    await other.closeAsync();
    const { error, at } = await busy;
    assert.equal(error.isTimeout, true);
    assert.ok(at >= 550, `the receive ended after ${at} ms, before its time-out`);
});

test('a send and a receive at once on one device both resolve; two receives run one after the other', async () => {
    const pending = kestrune.recvAsync(64, { timeout: 2000 });
    await after(50);
    // The receive is under way: the send runs beside it, and its echo ends it.
    const data = Buffer.from('DUPLEX');
    assert.equal(await kestrune.sendAsync(data), 6);
    assert.deepEqual(await pending, data);

    // A blocking send beside a promise receive is not refused.
    const next = kestrune.recvAsync(64, { timeout: 2000 });
    await after(50);
    assert.equal(kestrune.send(Buffer.from('NOW')), 3);
    assert.deepEqual(await next, Buffer.from('NOW'));

    // The second receive starts when the first has ended: its time-out runs from there.
    const started = Date.now();
    const ended = (error) => ({ error, at: Date.now() - started });
    const first = kestrune.recvAsync(16, { timeout: 300 }).catch(ended);
    const second = kestrune.recvAsync(16, { timeout: 300 }).catch(ended);
    const [a, b] = await Promise.all([first, second]);
    assert.equal(a.error.isTimeout, true);
    assert.equal(b.error.isTimeout, true);
    assert.ok(b.at >= a.at + 250, `the receives ended at ${a.at} and ${b.at} ms`);
});

test('a blocking close ends a promise receive under way with BadHandle', async () => {
    const started = Date.now();
    const pending = kestrune.recvAsync(16, { timeout: 5000 }).catch((error) => ({ error, at: Date.now() - started }));
    await after(100);
    kestrune.close();
    try {
        const { error, at } = await pending;
        assert.ok(isFailure('Tandrelo_RecvData', 'BadHandle')(error), String(error));
        assert.ok(at < 1000, `the receive ended after ${at} ms`);
    } finally {
        kestrune = tandrelo.open(Type.KT4100Kestrune);
    }
});

test('a blocking close from the progress callback of a promise receive is refused: its worker waits for it', async () => {
    kestrune.send(Buffer.alloc(1300, 'x'));
    await assert.rejects(kestrune.recvChunkedAsync(4096, { onProgress: () => kestrune.close() }),
        { code: 'ERR_TANDRELO_BUSY' });
    assert.equal(kestrune.closed, false);
    assert.equal(kestrune.send(Buffer.from('OK')), 2);
    assert.deepEqual(kestrune.recv(64), Buffer.from('OK'));
});

test('a driver failure carries its OS error, breaks the device, and a new open mends it', async () => {
    // The kernel driver has no control transfers; that failure breaks nothing.
    assert.throws(() => kestrune.controlTransfer({ requestType: 0x40, request: 1 }),
        isFailure('Tandrelo_ControlTransfer', 'IoError'));
    await assert.rejects(kestrune.controlTransferAsync(Buffer.alloc(8)), isFailure('Tandrelo_ControlTransfer', 'IoError'));

    // A KT-4100 has no input pipe 1.
    await assert.rejects(kestrune.recvAsync(16, { pipe: 1 }), (error) =>
        isFailure('Tandrelo_RecvDataPipe', 'IoError')(error) && error.osError === ERROR_INVALID_HANDLE);
    assert.throws(() => kestrune.send(Buffer.from('A')), isFailure('Tandrelo_SendData', 'NoDevice'));
    assert.throws(() => kestrune.recv(16, { pipe: 1 }), isFailure('Tandrelo_RecvDataPipe', 'NoDevice'));

    await kestrune.closeAsync();
    kestrune = await tandrelo.openAsync(Type.KT4100Kestrune);
    kestrune.send(Buffer.from('again'));
    assert.deepEqual(kestrune.recv(16), Buffer.from('again'));
});
