// Compiled (not run) against index.d.ts by tools/run-tests.sh: what an
// application in TypeScript writes type-checks, and what it must not write
// does not.
import tandrelo, { openAsync, Type, Status, TandreloError, type Device, type DualSlot, type DeviceInfo, type TransferStream } from 'tandrelo';

export async function ping(): Promise<string> {
    const device: Device = await openAsync(Type.Stub);
    try {
        const sent: number = await device.sendAsync(Buffer.from('PING'), { timeout: 1000 });
        const reply: Buffer = device.recv(64, { timeout: Infinity, pipe: 0, quiet: true });
        const chunked: Buffer = await device.recvChunkedAsync(4096, { onProgress: (received, size) => received / size });
        const [a, b]: [DualSlot, DualSlot] = device.recvDual(16, 16, { pipeA: 0, pipeB: 1 });
        const text: string = await device.recvTextAsync(8);
        const moved: number = device.controlTransfer({ requestType: 0xc0, request: 1 }, new Uint8Array(4));
        device.sendText('[STX]PING[ETX]');
        return `${sent} ${reply.length} ${chunked.length} ${a.error?.code} ${b.data.length} ${text} ${moved}`;
    } catch (error) {
        if (error instanceof TandreloError && (error.isTimeout || error.status === Status.Timeout)) return error.call;
        throw error;
    } finally {
        await device.closeAsync();
    }
}

export function disposeAndLookUp(): void {
    using device = tandrelo.open(tandrelo.Type.KT4100Kestrune);
    const path: string | null = tandrelo.getDevicePath(Type.LMR20, 0);
    const name: string | undefined = tandrelo.typeName(device.type);
    const timeout: 0x2021000f = tandrelo.Status.Timeout;
    console.log(path, name, timeout, tandrelo.moduleInfo().version, tandrelo.statusName(Status.IoError));

    // @ts-expect-error text is sent with sendText, bytes with send
    device.send('PING');
    // @ts-expect-error the receive returns a Buffer
    const wrong: string = device.recv(16);
    // @ts-expect-error the type is read-only
    device.type = 3;
    console.log(wrong);
}

// Devices that come and go.
export async function lifeCycle(): Promise<number> {
    const listed: DeviceInfo[] = tandrelo.devices(Type.Any);
    const watch = tandrelo.watch(Type.Any, { present: true });
    watch.on('arrive', (event) => console.log(event.type, event.path));
    watch.on('remove', ({ path }) => console.log('removed', path));
    const device: Device = await tandrelo.waitForDeviceAsync(Type.KT4100Kestrune, { timeout: 5000 });
    const again: Device = await tandrelo.openPathAsync(Type.KN2700, listed[0].path);
    await device.closeAsync();
    await again.closeAsync();
    await watch.close();
    return listed.length;
}

// Submitted transfers.
export async function streamed(signal: AbortSignal): Promise<number> {
    const device: Device = await openAsync(Type.KT4100Kestrune);
    const sent: number = await device.write(new Uint8Array([1, 2]), { timeout: 500, signal });
    const reply: Buffer = await device.read(64, { timeout: Infinity, pipe: 1, signal });
    const stream: TransferStream = device.stream(512, { inFlight: 4, signal });
    let total = sent + reply.length;
    for await (const chunk of stream) {
        total += chunk.length;
        if (total > 4096) break;
    }
    stream.readable().pipe(process.stdout);
    const inFlight: number = device.transfersInFlight + stream.inFlight;
    console.log(stream.endedBy?.code, inFlight);
    // @ts-expect-error a read takes a size, not a buffer
    await device.read(Buffer.alloc(4));
    await device.closeAsync();
    return total;
}
