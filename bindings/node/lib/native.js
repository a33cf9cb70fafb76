'use strict';
// koffi, Tandrelo.dll and the declarations of its exports.

const fs = require('fs');
const path = require('path');

// koffi's prebuilt binaries, by process.arch. koffi 2.9.0 ships the 32-bit one
// as win32_i386 while its own loader looks for win32_ia32 only, so the folder
// is found here; a later koffi that names it win32_ia32 is found as well.
const KOFFI_FOLDERS = { ia32: ['win32_ia32', 'win32_i386'], x64: ['win32_x64'] };

// IMAGE_FILE_HEADER.Machine of a DLL that a process of this arch can load.
const PE_MACHINES = { ia32: 0x014c, x64: 0x8664 };

function packageError(code, message) {
    const error = new Error(message);
    error.code = code;
    return error;
}

function loadKoffi() {
    let manifest;
    try {
        manifest = require.resolve('koffi/package.json');
    } catch {
        throw packageError('ERR_TANDRELO_NO_KOFFI', 'koffi is not installed beside the tandrelo package');
    }
    const root = path.dirname(manifest);
    const version = JSON.parse(fs.readFileSync(manifest, 'utf8')).version;
    for (const folder of KOFFI_FOLDERS[process.arch] || []) {
        const file = path.join(root, 'build', 'koffi', folder, 'koffi.node');
        if (!fs.existsSync(file)) continue;
        const koffi = require(file);
        if (koffi.version !== version) {
            throw packageError('ERR_TANDRELO_NO_KOFFI',
                `${file} is koffi ${koffi.version}, its package is ${version}`);
        }
        return koffi;
    }
    return require('koffi');
}

// Where the DLL lies when the application names none: bin/<arch> of this
// package. In a packaged Electron application the package's files are read
// from app.asar, but Windows loads DLLs only from the unpacked copy beside it.
function defaultDllPath() {
    const file = path.join(__dirname, '..', 'bin', process.arch, 'Tandrelo.dll');
    return process.versions.electron ? file.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2') : file;
}

// Refuses what LoadLibrary would refuse with a bare error number (193 for a DLL
// of the other architecture), naming the file instead.
function checkDll(file) {
    const wanted = PE_MACHINES[process.arch];
    if (process.platform !== 'win32' || wanted === undefined) {
        throw packageError('ERR_TANDRELO_PLATFORM',
            `Tandrelo.dll runs in 32- and 64-bit Windows processes, not in ${process.platform} ${process.arch}`);
    }
    let header;
    try {
        const fd = fs.openSync(file, 'r');
        try {
            header = Buffer.alloc(4096);
            header = header.subarray(0, fs.readSync(fd, header, 0, header.length, 0));
        } finally {
            fs.closeSync(fd);
        }
    } catch (error) {
        throw packageError('ERR_TANDRELO_NO_DLL', `cannot read ${file}: ${error.message}`);
    }
    const peAt = header.length >= 0x40 && header.toString('latin1', 0, 2) === 'MZ' ? header.readUInt32LE(0x3c) : -1;
    if (peAt < 0 || peAt + 6 > header.length || header.toString('latin1', peAt, peAt + 4) !== 'PE\0\0') {
        throw packageError('ERR_TANDRELO_BAD_DLL', `${file} is not a Windows DLL`);
    }
    const machine = header.readUInt16LE(peAt + 4);
    if (machine !== wanted) {
        throw packageError('ERR_TANDRELO_BAD_DLL',
            `${file} is built for machine 0x${machine.toString(16)}, this ${process.arch} process needs 0x${wanted.toString(16)}`);
    }
}

function declare(koffi, lib) {
    const Device = koffi.pointer('TandreloDevice', koffi.opaque());
    const Progress = koffi.proto('void __stdcall TandreloProgress(uintptr_t user, uint32_t total)');
    const TransferProc = koffi.proto('void __stdcall TandreloTransferProc(uintptr_t user, void *transfer, uint32_t status, uint32_t length)');
    const DeviceEvent = koffi.proto('void __stdcall TandreloDeviceEventProc(uintptr_t user, uint32_t event, int32_t type, const char *path)');
    const fn = (definition) => lib.func(definition);
    const kernel32 = koffi.load('kernel32.dll');
    return {
        // koffi keeps the thread's last-error value of its most recent call
        // and puts it back before the next, so this reads what that call left.
        GetLastError: kernel32.func('uint32_t __stdcall GetLastError(void)'),
        GetModuleInfo: fn('void __stdcall Tandrelo_GetModuleInfo(void *info)'),
        GetDriverIdName: fn('uint32_t __stdcall Tandrelo_GetDriverIdName(int32_t type, void *name, int32_t *length)'),
        GetDevicePath: fn('uint32_t __stdcall Tandrelo_GetDevicePath(int32_t type, int32_t instance, void *buffer, int32_t *length)'),
        GetStatusName: fn('const char * __stdcall Tandrelo_GetStatusName(uint32_t status)'),
        OpenDevice: lib.func('__stdcall', 'Tandrelo_OpenDevice', 'uint32_t',
            [koffi.out(koffi.pointer(Device)), 'int32_t *']),
        OpenDeviceSingle: lib.func('__stdcall', 'Tandrelo_OpenDeviceSingle', 'uint32_t',
            [koffi.out(koffi.pointer(Device)), 'int32_t *', 'uint32_t']),
        CloseDevice: fn('uint32_t __stdcall Tandrelo_CloseDevice(TandreloDevice device)'),
        SendData: fn('uint32_t __stdcall Tandrelo_SendData(TandreloDevice device, const void *data, uint32_t *length, uint32_t timeout)'),
        RecvData: fn('uint32_t __stdcall Tandrelo_RecvData(TandreloDevice device, void *buffer, uint32_t *length, uint32_t timeout)'),
        RecvDataPipe: fn('uint32_t __stdcall Tandrelo_RecvDataPipe(TandreloDevice device, uint32_t pipe, void *buffer, uint32_t *length, uint32_t timeout)'),
        RecvDammy: fn('uint32_t __stdcall Tandrelo_RecvDammy(TandreloDevice device, void *buffer, uint32_t *length, uint32_t timeout)'),
        RecvDammyPipe: fn('uint32_t __stdcall Tandrelo_RecvDammyPipe(TandreloDevice device, uint32_t pipe, void *buffer, uint32_t *length, uint32_t timeout)'),
        RecvDualPipe: fn('uint32_t __stdcall Tandrelo_RecvDualPipe(TandreloDevice device, ' +
            'uint32_t pipeA, void *bufferA, int32_t *lengthA, uint32_t *statusA, ' +
            'uint32_t pipeB, void *bufferB, int32_t *lengthB, uint32_t *statusB, uint32_t timeout)'),
        RecvDataEx: lib.func('__stdcall', 'Tandrelo_RecvDataEx', 'uint32_t',
            [Device, 'void *', 'uint32_t *', 'uint32_t', koffi.pointer(Progress), 'uintptr_t']),
        ControlTransfer: fn('int __stdcall Tandrelo_ControlTransfer(TandreloDevice device, const void *setup, ' +
            'void *buffer, uint32_t length, uint32_t *transferred, void *overlapped)'),
        SendStrcode: fn('uint32_t __stdcall Tandrelo_SendStrcode(TandreloDevice device, const void *text, uint32_t timeout)'),
        RecvStrcode: fn('uint32_t __stdcall Tandrelo_RecvStrcode(TandreloDevice device, void *text, const uint32_t *count, uint32_t timeout)'),
        // Devices that come and go.
        DeviceEventProc: DeviceEvent,
        register: (fn) => koffi.register(fn, koffi.pointer(DeviceEvent)),
        unregister: (pointer) => koffi.unregister(pointer),
        GetDeviceInfo: fn('uint32_t __stdcall Tandrelo_GetDeviceInfo(int32_t type, int32_t instance, void *info)'),
        OpenDevicePath: lib.func('__stdcall', 'Tandrelo_OpenDevicePath', 'uint32_t',
            [koffi.out(koffi.pointer(Device)), 'int32_t', 'const char *']),
        WatchDevices: lib.func('__stdcall', 'Tandrelo_WatchDevices', 'uint32_t',
            ['int32_t', 'uint32_t', koffi.pointer(DeviceEvent), 'uintptr_t', koffi.out(koffi.pointer('void *'))]),
        UnwatchDevices: fn('uint32_t __stdcall Tandrelo_UnwatchDevices(void *watch)'),
        RecvStrcodePipe: fn('uint32_t __stdcall Tandrelo_RecvStrcodePipe(TandreloDevice device, uint32_t pipe, void *text, const uint32_t *count, uint32_t timeout)'),
        // Submitted transfers: the library writes the buffer until the callback.
        SubmitRecv: lib.func('__stdcall', 'Tandrelo_SubmitRecv', 'uint32_t',
            [Device, 'uint32_t', 'void *', 'uint32_t', 'uint32_t', koffi.pointer(TransferProc), 'uintptr_t',
                koffi.out(koffi.pointer('void *'))]),
        SubmitSend: lib.func('__stdcall', 'Tandrelo_SubmitSend', 'uint32_t',
            [Device, 'uint32_t', 'const void *', 'uint32_t', 'uint32_t', koffi.pointer(TransferProc), 'uintptr_t',
                koffi.out(koffi.pointer('void *'))]),
        CancelTransfer: fn('uint32_t __stdcall Tandrelo_CancelTransfer(void *transfer)'),
        registerTransferProc: (fn) => koffi.register(fn, koffi.pointer(TransferProc)),
    };
}

let loaded = null;

// A folder names the Tandrelo.dll in it: the settings file and the log lie
// beside the DLL, so a folder of the application's own keeps them across a
// reinstall of the package, which replaces bin/<arch>.
function dllFile(dllPath) {
    const file = path.resolve(dllPath === undefined ? defaultDllPath() : dllPath);
    let folder = false;
    try {
        folder = fs.statSync(file).isDirectory();
    } catch {
        // Not there: checkDll names it.
    }
    return folder ? path.join(file, 'Tandrelo.dll') : file;
}

// Loads the DLL once per process: from dllPath (a file, or a folder holding
// Tandrelo.dll), or from bin/<arch> of the package.
function load(dllPath) {
    const file = dllFile(dllPath);
    if (loaded !== null) {
        if (file.toLowerCase() === loaded.path.toLowerCase()) return loaded;
        throw packageError('ERR_TANDRELO_LOADED', `Tandrelo.dll is loaded from ${loaded.path} already, not from ${file}`);
    }
    checkDll(file);
    const koffi = loadKoffi();
    const lib = koffi.load(file);
    loaded = { path: file, calls: declare(koffi, lib) };
    return loaded;
}

function calls() {
    return (loaded === null ? load() : loaded).calls;
}

module.exports = { load, calls, loadedPath: () => (loaded === null ? null : loaded.path), packageError };
