/// <reference types="node" />
// Tandrelo for Node.js: the types of require('tandrelo') and import 'tandrelo'.

/** Bytes to send: a Buffer, any TypedArray or DataView, or an ArrayBuffer. */
export type Bytes = Buffer | NodeJS.TypedArray | DataView | ArrayBuffer;

/**
 * Loads Tandrelo.dll once per process, from dllPath or from bin/<process.arch> of the package. dllPath may name
 * the DLL or a folder that holds Tandrelo.dll; the settings file Tandrelo.ini and the log Tandrelo.log lie beside
 * it. Returns the full path of the DLL.
 */
export function load(dllPath?: string): string;
/** The path the DLL was loaded from; null before the first load. */
export function dllPath(): string | null;

export function open(type: number): Device;
export function openAsync(type: number): Promise<Device>;
/** Also claims the type; waits up to timeout ms while the device or the type is held (DeviceBusy). */
export function openSingle(type: number, timeout?: number): Device;
export function openSingleAsync(type: number, timeout?: number): Promise<Device>;

export interface TransferOptions {
    /** Milliseconds; Infinity waits without limit. Default DEFAULT_TIMEOUT. */
    timeout?: number;
}

export interface RecvOptions extends TransferOptions {
    /** Input pipe 0 or 1 (default 0). */
    pipe?: number;
    /** A Timeout writes no line to the error log (for polling). */
    quiet?: boolean;
}

export interface RecvChunkedOptions extends TransferOptions {
    /** Called after every chunk with the bytes received so far and the size asked for. */
    onProgress?: (received: number, size: number) => void;
}

export interface RecvDualOptions extends TransferOptions {
    /** Default 0. */
    pipeA?: number;
    /** Default 1. */
    pipeB?: number;
}

export interface RecvTextOptions extends TransferOptions {
    pipe?: number;
}

export interface DualSlot {
    /** The bytes the slot received; empty when it failed. */
    data: Buffer;
    /** null when the slot ended Ok. */
    error: TandreloError | null;
}

export interface ReadOptions extends TransferOptions {
    /** Input pipe 0 or 1 (default 0). */
    pipe?: number;
    /** Aborting cancels this one transfer; the promise rejects with an AbortError. */
    signal?: AbortSignal;
}

export interface WriteOptions extends TransferOptions {
    signal?: AbortSignal;
}

export interface StreamOptions {
    /** Receives kept submitted, 1 to 63 (default 4). */
    inFlight?: number;
    /** Input pipe 0 or 1 (default 0). */
    pipe?: number;
    /** Of each receive, in milliseconds; default Infinity. A receive that times out ends the stream with Timeout. */
    timeout?: number;
    /** Aborting cancels what is in flight; the iteration then rejects with an AbortError. */
    signal?: AbortSignal;
}

/**
 * Received chunks, in the order their receives were submitted. Ends (done) when the device is closed, removed or
 * broken; return() (a break out of for await) cancels what is in flight and resolves once all of it has ended.
 */
export interface TransferStream extends AsyncIterableIterator<Buffer> {
    next(): Promise<IteratorResult<Buffer, undefined>>;
    return(): Promise<IteratorResult<Buffer, undefined>>;
    /** A Readable of the same chunks; destroying it ends the stream as return() does ('close' once all has ended). */
    readable(options?: import('stream').ReadableOptions): import('stream').Readable;
    /** Receives of the stream in flight. */
    readonly inFlight: number;
    /** The error whose status ended the stream (Cancelled, BadHandle, NoDevice, IoError); null otherwise. */
    readonly endedBy: TandreloError | null;
}

/** What read() and write() reject with when their signal aborts: name "AbortError", code "ABORT_ERR". */
export interface AbortError extends Error {
    name: 'AbortError';
    code: 'ABORT_ERR';
    /** The signal's reason. */
    cause?: unknown;
    /** read(): the bytes that came before the cancel, when any came. */
    received?: Buffer;
    /** write(): the bytes sent before the cancel. */
    sent?: number;
}

/** The fields of a USB setup packet; its length is that of the data. */
export interface SetupPacket {
    requestType: number;
    request: number;
    value?: number;
    index?: number;
}

/** An open device. The promise forms run on a worker thread, one call per device at a time. */
export class Device {
    private constructor();
    /** The type opened: for the request Type.Any the concrete type, else the request. */
    readonly type: number;
    readonly closed: boolean;

    /** Returns the bytes sent. */
    send(data: Bytes, options?: TransferOptions): number;
    sendAsync(data: Bytes, options?: TransferOptions): Promise<number>;
    /** Returns exactly the bytes received, at most size. */
    recv(size: number, options?: RecvOptions): Buffer;
    recvAsync(size: number, options?: RecvOptions): Promise<Buffer>;
    /** A long reply in 512-byte chunks; the time-out applies to each chunk. */
    recvChunked(size: number, options?: RecvChunkedOptions): Buffer;
    recvChunkedAsync(size: number, options?: RecvChunkedOptions): Promise<Buffer>;
    /** Receives on two pipes at once; each slot has its own outcome. */
    recvDual(sizeA: number, sizeB: number, options?: RecvDualOptions): [DualSlot, DualSlot];
    recvDualAsync(sizeA: number, sizeB: number, options?: RecvDualOptions): Promise<[DualSlot, DualSlot]>;
    /** Sends text in strcode: "[STX]PING[ETX]"; at most 4096 8-bit characters. */
    sendText(text: string, options?: TransferOptions): void;
    sendTextAsync(text: string, options?: TransferOptions): Promise<void>;
    /** Receives up to count bytes as strcode text: "[02][50][03]". */
    recvText(count: number, options?: RecvTextOptions): string;
    recvTextAsync(count: number, options?: RecvTextOptions): Promise<string>;
    /** A USB control transfer (WinUSB devices); returns the bytes transferred. */
    controlTransfer(setup: Bytes | SetupPacket, data?: Bytes): number;
    controlTransferAsync(setup: Bytes | SetupPacket, data?: Bytes): Promise<number>;
    /**
     * A receive on a submitted transfer (no worker thread): resolves with exactly the bytes received. A failure
     * (Timeout, Cancelled by a close, ...) rejects with a TandreloError whose received holds what came before it.
     */
    read(size: number, options?: ReadOptions): Promise<Buffer>;
    /** A send of a copy of data on a submitted transfer: resolves with the bytes sent; a failure carries them as sent. */
    write(data: Bytes, options?: WriteOptions): Promise<number>;
    /** Chunks of up to size bytes, inFlight receives kept submitted. Throws an AbortError if the signal is aborted. */
    stream(size: number, options?: StreamOptions): TransferStream;
    /** Submitted transfers (read, write, stream) of this device in flight. */
    readonly transfersInFlight: number;
    /**
     * Closing a closed device does nothing. With submitted transfers in flight it throws ERR_TANDRELO_BUSY and
     * closes nothing: their ends need this thread, which the close would block (use closeAsync()).
     */
    close(): void;
    /**
     * Cancels the device's submitted transfers and runs after the calls queued before it; calls made later are
     * refused.
     */
    closeAsync(): Promise<void>;
    [Symbol.dispose](): void;
    [Symbol.asyncDispose](): Promise<void>;
}

/** What every failed call throws (or rejects with). */
export class TandreloError extends Error {
    /** The export that failed, such as "Tandrelo_RecvData". */
    readonly call: string;
    /** The status value, one of Status. */
    readonly status: number;
    /** The status name, such as "Timeout". */
    readonly code: StatusName;
    /** The Windows error the call left. */
    readonly osError: number;
    readonly isTimeout: boolean;
    /** What a receive got before it failed, when it got anything. */
    readonly received?: Buffer;
    /** write(): the bytes sent before it failed. */
    readonly sent?: number;
}

export type StatusName = keyof typeof Status | 'Unknown';

export const Status: Readonly<{
    Ok: 0x00000000;
    IoError: 0x20210001;
    NoDevice: 0x20210002;
    BadHandle: 0x20210003;
    BadParameter: 0x20210004;
    NoMemory: 0x20210005;
    NoEvent: 0x20210006;
    DeviceBusy: 0x2021000e;
    Timeout: 0x2021000f;
    Cancelled: 0x20210010;
    Pending: 0x20210011;
}>;

export function statusName(status: number): StatusName;

export const Type: Readonly<{
    Stub: -2;
    Any: -1;
    KT4100Family: 0;
    KT62D: 1;
    KN2700: 2;
    KV300: 3;
    LMR20: 4;
    KL73T: 5;
    LMR21: 6;
    LMRFamily: 7;
    KT4100Kestrune: 8;
    KT4100WinUsb: 9;
    KL73Family: 10;
    KT73: 11;
    KT6200: 12;
    Q900: 13;
    KT9400: 14;
}>;

/** The name of a device type 0 to 14; undefined for other codes. */
export function typeName(type: number): string | undefined;
/** The path an open of the type would try for the instance (0 to 15), opening nothing; null for none. */
export function getDevicePath(type: number, instance?: number): string | null;
export function moduleInfo(): { name: string; version: string };

/** A device that is there, as Tandrelo_GetDeviceInfo describes it. */
export interface DeviceInfo {
    type: number;
    instance: number;
    path: string;
    /** 0 where the path carries none. */
    vendorId: number;
    productId: number;
    /** "" where the path carries none. */
    serial: string;
    /** Claimed by an open in this or another process. */
    held: boolean;
}
export interface DeviceEvent {
    type: number;
    path: string;
}
/** The devices of a type or request that are there, opening none. */
export function devices(type: number): DeviceInfo[];
/** Opens the device at path (as devices() or a watch gives it) as the type. */
export function openPath(type: number, path: string): Device;
export function openPathAsync(type: number, path: string): Promise<Device>;
/** A watch of a type: 'arrive' and 'remove' events, in order, on this thread. */
export class Watch {
    on(event: 'arrive' | 'remove', listener: (event: DeviceEvent) => void): this;
    once(event: 'arrive' | 'remove', listener: (event: DeviceEvent) => void): this;
    off(event: 'arrive' | 'remove', listener: (event: DeviceEvent) => void): this;
    /** Ends the watch; no event is emitted once it was called. */
    close(): Promise<void>;
}
/** present: the devices already there come first, as arrivals. */
export function watch(type: number, options?: { present?: boolean }): Watch;
/** Opens a device of the type, waiting up to timeout ms (default: no limit) for one to arrive. */
export function waitForDeviceAsync(type: number, options?: { timeout?: number }): Promise<Device>;

/** The time-out of a call whose options name none, in milliseconds. */
export const DEFAULT_TIMEOUT: number;
/** The largest size of recv, recvAsync and the chunked receives: 2147483647 on ia32 and x64. */
export const MAX_RECV_BYTES: number;
/** The largest count of recvText: 1048576 (the library receives no more in one strcode call). */
export const MAX_TEXT_COUNT: number;

declare const tandrelo: {
    load: typeof load;
    dllPath: typeof dllPath;
    open: typeof open;
    openAsync: typeof openAsync;
    openSingle: typeof openSingle;
    openSingleAsync: typeof openSingleAsync;
    Device: typeof Device;
    TandreloError: typeof TandreloError;
    Status: typeof Status;
    statusName: typeof statusName;
    Type: typeof Type;
    typeName: typeof typeName;
    getDevicePath: typeof getDevicePath;
    moduleInfo: typeof moduleInfo;
    devices: typeof devices;
    openPath: typeof openPath;
    openPathAsync: typeof openPathAsync;
    watch: typeof watch;
    waitForDeviceAsync: typeof waitForDeviceAsync;
    Watch: typeof Watch;
    DEFAULT_TIMEOUT: typeof DEFAULT_TIMEOUT;
    MAX_RECV_BYTES: typeof MAX_RECV_BYTES;
    MAX_TEXT_COUNT: typeof MAX_TEXT_COUNT;
};
export default tandrelo;
