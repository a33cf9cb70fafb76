'use strict';
// Devices that come and go, against the stub device program (which the
// runner starts): its presence is looked for while a watch covers it.
const test = require('node:test');
const assert = require('node:assert');
const tandrelo = require('tandrelo');

const { Type, Status, TandreloError } = tandrelo;

// Once the library's thread has called into JavaScript, koffi keeps the event
// loop alive (see the README): the file ends itself once its tests are done.
test.after(() => {
    setTimeout(() => process.exit(), 200);
});

test('a watch with present reports the stub device that is there, and closes', async () => {
    const watch = tandrelo.watch(Type.Stub, { present: true });
    const event = await new Promise((resolve) => watch.once('arrive', resolve));
    assert.deepEqual(event, { type: Type.Stub, path: 'DALVORN Stub Device' });
    await watch.close();
    await watch.close();  // once is enough; again changes nothing
});

test('devices lists what is there without opening it', () => {
    const stub = tandrelo.devices(Type.Stub);
    assert.equal(stub.length, 1);
    assert.equal(stub[0].path, 'DALVORN Stub Device');
    assert.equal(stub[0].vendorId, 0);
    assert.equal(stub[0].serial, '');
    const kestrune = tandrelo.devices(Type.KT4100Kestrune);
    assert.ok(kestrune.some((d) => d.path === '\\\\.\\Kestrune0'), JSON.stringify(kestrune));
});

test('a type that is neither a type nor a request is refused', async () => {
    assert.throws(() => tandrelo.watch(Type.LMRFamily),
        (error) => error instanceof TandreloError && error.status === Status.BadParameter);
    assert.throws(() => tandrelo.openPath(Type.KT4100Kestrune, '\\\\.\\Kestrune15'),
        (error) => error instanceof TandreloError && error.code === 'NoDevice');
    await assert.rejects(tandrelo.waitForDeviceAsync(Type.LMRFamily, { timeout: 100 }),
        (error) => error instanceof TandreloError && error.status === Status.BadParameter);
});
