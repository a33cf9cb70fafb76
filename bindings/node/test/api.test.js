'use strict';
// Loading the DLL, and what the package offers as plain data and functions.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tandrelo = require('tandrelo');

const packageDir = path.dirname(require.resolve('tandrelo/package.json'));
const bundledDll = path.join(packageDir, 'bin', process.arch, 'Tandrelo.dll');

function scratchDir() {
    return fs.mkdtempSync(path.join(os.tmpdir(), 'tandrelo-'));
}

// This process loads the DLL from a path of its own; the other test files use
// the default, bin/<arch> of the package.
test('load names the file it refuses, loads once, and refuses a second DLL', () => {
    const dir = scratchDir();
    const otherMachine = Buffer.alloc(512);
    otherMachine.write('MZ', 0, 'latin1');
    otherMachine.writeUInt32LE(0x80, 0x3c);
    otherMachine.write('PE\0\0', 0x80, 'latin1');
    otherMachine.writeUInt16LE(process.arch === 'ia32' ? 0x8664 : 0x014c, 0x84);
    fs.writeFileSync(path.join(dir, 'other.dll'), otherMachine);
    fs.writeFileSync(path.join(dir, 'text.dll'), 'not a DLL at all');
    const refusals = [
        ['missing.dll', 'ERR_TANDRELO_NO_DLL'],
        ['text.dll', 'ERR_TANDRELO_BAD_DLL'],
        ['other.dll', 'ERR_TANDRELO_BAD_DLL'],
    ];
    for (const [name, code] of refusals) {
        const file = path.join(dir, name);
        assert.throws(() => tandrelo.load(file), (error) => error.code === code && error.message.includes(file), name);
    }
    assert.equal(tandrelo.dllPath(), null);

    const copy = path.join(dir, 'Tandrelo.dll');
    fs.copyFileSync(bundledDll, copy);
    assert.equal(tandrelo.load(copy), copy);
    assert.equal(tandrelo.load(copy.toUpperCase()), copy);
    assert.equal(tandrelo.dllPath(), copy);
    assert.throws(() => tandrelo.load(bundledDll), { code: 'ERR_TANDRELO_LOADED' });
    // A folder names the Tandrelo.dll in it: the settings and the log lie there.
    assert.equal(tandrelo.load(dir), copy);
    // A status no OS call caused quotes no OS error, whatever one was left.
    assert.throws(() => tandrelo.open(99), (error) => error.code === 'BadParameter' &&
        error.osError === 0 && !error.message.includes('OS error'));
    assert.ok(fs.existsSync(path.join(dir, 'Tandrelo.log')), 'the log beside the loaded DLL');
    const info = tandrelo.moduleInfo();
    assert.equal(info.name, 'Tandrelo');
    assert.match(info.version, /^\d+\.\d+\.\d+\.\d+$/);
});

test('the status table and its names are those of the library', () => {
    const native = require(path.join(packageDir, 'lib', 'native.js')).calls();
    for (const [name, value] of Object.entries(tandrelo.Status)) {
        assert.equal(native.GetStatusName(value), name);
        assert.equal(tandrelo.statusName(value), name);
    }
    for (const value of [1, 0x20210007, 0x2021000d, 0x20210012, 0xffffffff]) {
        assert.equal(native.GetStatusName(value), 'Unknown');
        assert.equal(tandrelo.statusName(value), 'Unknown');
    }
});

test('every device type code names the type the library names', () => {
    const names = {
        KT4100Family: 'KT-4100 Series', KT62D: 'KT-62D/WA,KT-57D/WA', KN2700: 'KN-2700', KV300: 'KV-300',
        LMR20: 'LMR-20', KL73T: 'KL-73T/RB', LMR21: 'LMR-21', LMRFamily: 'LMR Series(LMR-20/21)',
        KT4100Kestrune: 'KT-4100 Series (Kestrune)', KT4100WinUsb: 'KT-4100 Series (WinUsb)',
        KL73Family: 'KL-73,KT-73 Series', KT73: 'KT-73', KT6200: 'KT-6200 PLEX', Q900: 'Q900',
        KT9400: 'KT-9400 PLEX',
    };
    assert.deepEqual(Object.keys(tandrelo.Type), ['Stub', 'Any', ...Object.keys(names)]);
    for (const [constant, name] of Object.entries(names)) {
        assert.equal(tandrelo.typeName(tandrelo.Type[constant]), name, constant);
    }
    for (const code of [tandrelo.Type.Stub, tandrelo.Type.Any, 15, -3]) {
        assert.equal(tandrelo.typeName(code), undefined, String(code));
    }
    assert.throws(() => tandrelo.typeName('8'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});

test('getDevicePath resolves without opening, null where nothing is', () => {
    assert.equal(tandrelo.getDevicePath(tandrelo.Type.Stub, 3), 'DALVORN Stub Device');
    assert.equal(tandrelo.getDevicePath(tandrelo.Type.KT4100Kestrune), '\\\\.\\Kestrune0');
    assert.match(tandrelo.getDevicePath(tandrelo.Type.LMR20, 0), /^\\\\\?\\usb#vid_3b5d&pid_7a12#/);
    assert.equal(tandrelo.getDevicePath(tandrelo.Type.LMR20, 1), null);
    assert.equal(tandrelo.getDevicePath(tandrelo.Type.KL73T), null);
    for (const [type, instance] of [[15, 0], [tandrelo.Type.KT4100Kestrune, 16], [-3, 0]]) {
        assert.throws(() => tandrelo.getDevicePath(type, instance), (error) =>
            error instanceof tandrelo.TandreloError && error.code === 'BadParameter' &&
            error.status === tandrelo.Status.BadParameter && error.call === 'Tandrelo_GetDevicePath');
    }
});

test('the ES module offers what require does', async () => {
    const esm = await import('tandrelo');
    assert.equal(esm.default, tandrelo);
    for (const name of Object.keys(tandrelo)) assert.equal(esm[name], tandrelo[name], name);
});

test('the type declarations declare what the package exports', () => {
    const declarations = fs.readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8');
    const declared = new Set([...declarations.matchAll(/^export (?:declare )?(?:function|class|const) (\w+)/gm)]
        .map((match) => match[1]));
    assert.deepEqual([...declared].sort(), Object.keys(tandrelo).sort());
    const methods = Object.getOwnPropertyNames(tandrelo.Device.prototype).filter((name) => name !== 'constructor');
    for (const method of methods) assert.match(declarations, new RegExp(`^    (?:readonly )?${method}\\b`, 'm'), method);
});
