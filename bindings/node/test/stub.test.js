'use strict';
// The package against the stub device program, echoing: each read returns
// what the last write sent, and a read with nothing to return waits.
const test = require('node:test');
const assert = require('node:assert');
const tandrelo = require('tandrelo');

const { Type, Status, TandreloError } = tandrelo;
const PING = Buffer.from('\x02PING\x03', 'latin1');

function isFailure(call, code) {
    return (error) => error instanceof TandreloError && error.call === call && error.code === code &&
        error.status === Status[code];
}

async function withStub(body) {
    const device = await tandrelo.openAsync(Type.Stub);
    try {
        await body(device);
    } finally {
        await device.closeAsync();
    }
}

test('a send and a receive move exactly the bytes, blocking and as promises', () => withStub(async (device) => {
    assert.equal(device.type, Type.Stub);
    assert.equal(device.send(PING), PING.length);
    const reply = device.recv(64);
    assert.ok(Buffer.isBuffer(reply));
    assert.deepEqual(reply, PING);

    assert.equal(await device.sendAsync(new Uint8Array([1, 2, 3])), 3);
    assert.deepEqual(await device.recvAsync(2), Buffer.from([1, 2]));
    assert.deepEqual(await device.recvAsync(64), Buffer.from([3]));

    device.sendText('[STX]PING[ETX]');
    assert.equal(device.recvText(64), '[02][50][49][4e][47][03]');
    await device.sendTextAsync('A[FF*][FF]');
    assert.equal(await device.recvTextAsync(16, { pipe: 0 }), '[41][0c][ff]');
}));

test('a receive that times out throws Timeout, and the device goes on', () => withStub(async (device) => {
    const cases = [
        ['blocking', () => device.recv(16, { timeout: 300 }), 'Tandrelo_RecvData'],
        ['promise', () => device.recvAsync(16, { timeout: 300 }), 'Tandrelo_RecvData'],
        ['quiet, pipe 0', () => device.recvAsync(16, { timeout: 300, quiet: true, pipe: 0 }), 'Tandrelo_RecvDammyPipe'],
        ['text', () => device.recvTextAsync(16, { timeout: 300 }), 'Tandrelo_RecvStrcode'],
    ];
    for (const [name, receive, call] of cases) {
        const started = Date.now();
        await assert.rejects(async () => receive(), (error) => {
            assert.ok(isFailure(call, 'Timeout')(error), `${name}: ${error.stack}`);
            assert.equal(error.isTimeout, true);
            assert.equal(error.osError, 0);
            assert.equal(error.received, undefined);
            return true;
        });
        assert.ok(Date.now() - started >= 250, `${name} returned after ${Date.now() - started} ms`);
        await device.sendAsync(PING);
        assert.deepEqual(await device.recvAsync(64), PING, name);
    }
}));

// The stub device serves one read: slot B on pipe 1 fails there. A failed
// slot's data is empty, not its capacity of zeros.
test('a dual receive on the stub gives a failed slot no data', async () => {
    for (const queued of [PING, null]) {
        const device = await tandrelo.openAsync(Type.Stub);
        try {
            if (queued !== null) device.send(queued);
            const [a, b] = device.recvDual(16, 16, { timeout: 300 });
            if (queued !== null) {
                assert.equal(a.error, null);
                assert.deepEqual(a.data, PING);
            } else {
                assert.ok(isFailure('Tandrelo_RecvDualPipe', 'Timeout')(a.error), String(a.error));
                assert.equal(a.data.length, 0);
            }
            assert.ok(b.error instanceof TandreloError, String(b.error));
            assert.ok(Buffer.isBuffer(b.data));
            assert.equal(b.data.length, 0, `slot B's data: ${b.data.toString('hex')}`);
        } finally {
            await device.closeAsync();
        }
    }
});

// One limit on both architectures, whatever a Buffer may hold there.
test('the receive sizes have the same limits on ia32 and x64', () => withStub(async (device) => {
    assert.equal(tandrelo.MAX_RECV_BYTES, 2147483647);
    assert.equal(tandrelo.MAX_TEXT_COUNT, 1048576);
    for (const receive of [(n) => device.recv(n), (n) => device.recvChunked(n)]) {
        for (const size of [-1, 2147483648]) {
            assert.throws(() => receive(size), (error) => error.code === 'ERR_OUT_OF_RANGE' &&
                error.message.includes('>= 0 and <= 2147483647'), String(size));
        }
    }
    assert.throws(() => device.recvText(1048577), (error) => error.code === 'ERR_OUT_OF_RANGE' &&
        error.message.includes('<= 1048576'));
}));

test('a chunked receive reports its progress, blocking and as a promise', () => withStub(async (device) => {
    const reply = Buffer.alloc(1300);
    for (let i = 0; i < reply.length; i++) reply[i] = i % 251;

    let seen = [];
    device.send(reply);
    assert.deepEqual(device.recvChunked(4096, { onProgress: (total, size) => seen.push([total, size]) }), reply);
    assert.deepEqual(seen, [[512, 4096], [1024, 4096], [1300, 4096]]);

    // The library calls back on the worker thread; koffi runs the function on
    // the event loop's thread while the worker waits, so each report comes in
    // order, before the promise settles.
    seen = [];
    await device.sendAsync(reply);
    const receiving = device.recvChunkedAsync(4096, { onProgress: (total) => seen.push(total) })
        .then((data) => { seen.push('settled'); return data; });
    assert.deepEqual(await receiving, reply);
    assert.deepEqual(seen, [512, 1024, 1300, 'settled']);

    // What the callback throws cannot stop the library; the call throws it at its end.
    await device.sendAsync(reply);
    const reports = [];
    await assert.rejects(device.recvChunkedAsync(4096, {
        onProgress: (total) => { reports.push(total); throw new Error('stop'); },
    }), { message: 'stop' });
    assert.deepEqual(reports, [512]);
    assert.deepEqual(await device.sendAsync(PING).then(() => device.recvAsync(64)), PING);
}));

test('receives on one device run one after another, in the order made', () => withStub(async (device) => {
    const started = Date.now();
    const ended = (error) => ({ error, at: Date.now() - started });
    const first = device.recvAsync(16, { timeout: 300 }).catch(ended);
    const second = device.recvAsync(16, { timeout: 300 }).catch(ended);
    const [a, b] = await Promise.all([first, second]);
    assert.equal(a.error.isTimeout, true);
    assert.equal(b.error.isTimeout, true);
    assert.ok(a.at >= 250, `the first receive ended after ${a.at} ms`);
    assert.ok(b.at >= a.at + 250, `the second receive ended at ${b.at} ms, the first at ${a.at} ms`);
    assert.equal(await device.sendAsync(PING), PING.length);
    assert.deepEqual(device.recv(64), PING);
}));

test('a single open of a held device answers DeviceBusy when its time is up', () => withStub(async () => {
    const started = Date.now();
    await assert.rejects(tandrelo.openSingleAsync(Type.Stub, 200), isFailure('Tandrelo_OpenDeviceSingle', 'DeviceBusy'));
    assert.ok(Date.now() - started >= 180);
    assert.throws(() => tandrelo.openSingle(Type.Stub), isFailure('Tandrelo_OpenDeviceSingle', 'DeviceBusy'));
}));

test('a control transfer on the stub device does nothing and succeeds', () => withStub(async (device) => {
    assert.equal(device.controlTransfer({ requestType: 0xc0, request: 1, value: 2, index: 3 }, Buffer.alloc(4)), 0);
    assert.equal(await device.controlTransferAsync(Buffer.alloc(8)), 0);
    assert.throws(() => device.controlTransfer(Buffer.alloc(7)), { name: 'RangeError' });
}));

test('bad arguments are refused before the library sees them; what the library refuses it answers', () => withStub(async (device) => {
    const refused = [
        [() => device.send('PING'), TypeError, 'ERR_INVALID_ARG_TYPE'],
        [() => device.recv(-1), RangeError, 'ERR_OUT_OF_RANGE'],
        [() => device.recv(1.5), RangeError, 'ERR_OUT_OF_RANGE'],
        [() => device.recv(16, { timeout: -1 }), RangeError, 'ERR_OUT_OF_RANGE'],
        [() => device.recv(16, { pipe: 256 }), RangeError, 'ERR_OUT_OF_RANGE'],
        [() => device.recv(16, null), TypeError, 'ERR_INVALID_ARG_TYPE'],
        [() => device.recvChunked(16, { onProgress: 1 }), TypeError, 'ERR_INVALID_ARG_TYPE'],
        [() => device.sendText('\u20ac'), RangeError, 'ERR_INVALID_ARG_VALUE'],
        [() => device.sendText('A\0B'), RangeError, 'ERR_INVALID_ARG_VALUE'],
        [() => device.sendText('A'.repeat(4097)), RangeError, 'ERR_OUT_OF_RANGE'],
        [() => tandrelo.open(2 ** 31), RangeError, 'ERR_OUT_OF_RANGE'],
    ];
    for (const [call, Kind, code] of refused) {
        assert.throws(call, (error) => error instanceof Kind && error.code === code, String(call));
    }
    await assert.rejects(device.recvAsync(-1), { code: 'ERR_OUT_OF_RANGE' });

    const answered = [
        [() => device.send(Buffer.alloc(0)), 'Tandrelo_SendData'],
        [() => device.recv(0), 'Tandrelo_RecvData'],
        [() => device.recv(16, { pipe: 2 }), 'Tandrelo_RecvDataPipe'],
        [() => device.sendText(''), 'Tandrelo_SendStrcode'],
        [() => tandrelo.open(15), 'Tandrelo_OpenDevice'],
    ];
    for (const [call, name] of answered) assert.throws(call, isFailure(name, 'BadParameter'), String(call));
    assert.deepEqual(await device.sendAsync(PING).then(() => device.recvAsync(64)), PING);
}));

test('a closed device refuses every call; closing again does nothing', async () => {
    const device = tandrelo.open(Type.Stub);
    const pending = device.recvAsync(16, { timeout: 200 });
    const closing = device.closeAsync();
    assert.equal(device.closeAsync(), closing);
    // Queued before the close, the receive still runs; what comes after is refused.
    await assert.rejects(device.recvAsync(16), isFailure('Tandrelo_RecvData', 'BadHandle'));
    await assert.rejects(pending, (error) => error.isTimeout);
    await closing;
    assert.equal(device.closed, true);

    const refusals = [
        ['Tandrelo_SendData', () => device.send(PING), () => device.sendAsync(PING)],
        ['Tandrelo_RecvData', () => device.recv(16), () => device.recvAsync(16)],
        ['Tandrelo_RecvDataEx', () => device.recvChunked(16), () => device.recvChunkedAsync(16)],
        ['Tandrelo_RecvDualPipe', () => device.recvDual(16, 16), () => device.recvDualAsync(16, 16)],
        ['Tandrelo_SendStrcode', () => device.sendText('A'), () => device.sendTextAsync('A')],
        ['Tandrelo_RecvStrcode', () => device.recvText(4), () => device.recvTextAsync(4)],
        ['Tandrelo_ControlTransfer', () => device.controlTransfer(Buffer.alloc(8)),
            () => device.controlTransferAsync(Buffer.alloc(8))],
    ];
    for (const [call, blocking, promise] of refusals) {
        assert.throws(blocking, isFailure(call, 'BadHandle'));
        await assert.rejects(promise(), isFailure(call, 'BadHandle'));
    }
    device.close();
    await device.closeAsync();

    // The stub device serves one client at a time: it is free again.
    const again = tandrelo.open(Type.Stub);
    again.close();
});

test('disposing closes, and the device can be opened again', async () => {
    const device = tandrelo.open(Type.Stub);
    device[Symbol.dispose]();
    assert.equal(device.closed, true);
    const next = await tandrelo.openAsync(Type.Stub);
    await next[Symbol.asyncDispose]();
    assert.equal(next.closed, true);
});
