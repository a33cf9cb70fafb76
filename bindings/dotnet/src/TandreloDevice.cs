using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Tandrelo
{
    /// <summary>The result of <see cref="TandreloDevice.ReceiveDual"/>: each pipe's bytes and status.</summary>
    public sealed class DualReceiveResult
    {
        internal DualReceiveResult(byte[] a, TandreloStatus statusA, byte[] b, TandreloStatus statusB)
        {
            A = a;
            StatusA = statusA;
            B = b;
            StatusB = statusB;
        }

        public byte[] A { get; private set; }
        public TandreloStatus StatusA { get; private set; }
        public byte[] B { get; private set; }
        public TandreloStatus StatusB { get; private set; }
    }

    /// <summary>An open device. Dispose (or using) closes it; a device left undisposed is closed
    /// by the finalizer, and never twice. Calls on a disposed device throw ObjectDisposedException.
    /// Calls may come from any thread; the library's own rules apply (one blocking send and one
    /// blocking receive at once per device; submitted transfers, the tasks, without that limit).</summary>
    public sealed unsafe class TandreloDevice : SafeHandle
    {
        const uint Infinite = 0xFFFFFFFF;
        const int MaxTextLength = 4096;

        TandreloDevice()
            : base(IntPtr.Zero, true)
        {
        }

        /// <summary>The type opened: the concrete type for a request of Any, else the request.</summary>
        public DeviceType Type { get; private set; }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        // SafeHandle calls this once, from Dispose or from the finalizer. A close that fails leaves
        // the library's handle valid, but SafeHandle has no way to retry it.
        protected override bool ReleaseHandle()
        {
            return NativeApi.Instance.CloseDevice(handle) == 0;
        }

        // The end of an open: the device made before the call takes the handle (so that no
        // failure can come between the open and its owner), or the failure is thrown.
        TandreloDevice Opened(string call, uint status, int osError, IntPtr opened, int type)
        {
            if (status != 0) throw TandreloException.For(call, (TandreloStatus)status, osError);
            SetHandle(opened);
            Type = (DeviceType)type;
            return this;
        }

        /// <summary>Opens the first free device of a type (instances 0 to 15).</summary>
        public static TandreloDevice Open(DeviceType type)
        {
            NativeApi api = NativeApi.Instance;
            var device = new TandreloDevice();
            int requested = (int)type;
            IntPtr handle;
            uint status = api.OpenDevice(out handle, ref requested);
            return device.Opened("Open", status, Marshal.GetLastWin32Error(), handle, requested);
        }

        /// <summary>Opens a device and claims its type, waiting up to <paramref name="wait"/> while
        /// the device or the type is held (then DeviceBusy).</summary>
        public static TandreloDevice OpenSingle(DeviceType type, TimeSpan wait)
        {
            uint ms = Milliseconds(wait, "wait");
            NativeApi api = NativeApi.Instance;
            var device = new TandreloDevice();
            int requested = (int)type;
            IntPtr handle;
            uint status = api.OpenDeviceSingle(out handle, ref requested, ms);
            return device.Opened("OpenSingle", status, Marshal.GetLastWin32Error(), handle, requested);
        }

        /// <summary>Opens the device at path (as <see cref="Library.Devices"/>, a
        /// <see cref="DeviceWatcher"/> or <see cref="Library.DevicePath"/> gives it) as the concrete
        /// type given, with the claims of <see cref="Open"/>: DeviceBusy when another open holds it,
        /// NoDevice when it is not there or is not a device of that type.</summary>
        public static TandreloDevice OpenPath(DeviceType type, string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            NativeApi api = NativeApi.Instance;
            var device = new TandreloDevice();
            IntPtr ansi = Marshal.StringToHGlobalAnsi(path);
            try
            {
                IntPtr handle;
                uint status = api.OpenDevicePath(out handle, (int)type, (byte*)ansi);
                return device.Opened("OpenPath", status, Marshal.GetLastWin32Error(), handle, (int)type);
            }
            finally
            {
                Marshal.FreeHGlobal(ansi);
            }
        }

        /// <summary>As <see cref="Open"/>, but when nothing of the type can be opened now, waits up
        /// to <paramref name="timeout"/> for one to arrive and opens it; TandreloTimeoutException
        /// when none did. Other failures of the open are thrown at once. It blocks the calling
        /// thread; called from a <see cref="DeviceWatcher"/>'s handler it does not wait.</summary>
        public static TandreloDevice WaitFor(DeviceType type, TimeSpan timeout)
        {
            uint ms = Milliseconds(timeout, "timeout");
            NativeApi api = NativeApi.Instance;
            var device = new TandreloDevice();
            int requested = (int)type;
            IntPtr handle;
            uint status = api.WaitForDevice(out handle, ref requested, ms);
            return device.Opened("WaitFor", status, Marshal.GetLastWin32Error(), handle, requested);
        }

        /// <summary>As <see cref="WaitFor"/>, but no thread waits: the task gives the device that
        /// could be opened at once or the first that arrives and opens; a TandreloTimeoutException
        /// when none did within the time-out; cancelled by the token. Built on a
        /// <see cref="DeviceWatcher"/>: the open of an arrival runs on the library's thread.</summary>
        public static Task<TandreloDevice> WaitForAsync(DeviceType type, TimeSpan timeout,
                                                        CancellationToken token = default(CancellationToken))
        {
            uint ms = Milliseconds(timeout, "timeout");
            if (token.IsCancellationRequested) return Cancelled<TandreloDevice>(token);
            return new DeviceWait(type, token).Start(ms);
        }

        /// <summary>The status of the device's most recent failed transfer; Ok for none.</summary>
        public TandreloStatus LastStatus
        {
            get { return (TandreloStatus)Call(api => api.GetLastError(handle)); }
        }

        /// <summary>Sends the bytes on pipe 0; returns the count the device took.</summary>
        public int Send(byte[] data, TimeSpan timeout)
        {
            if (data == null) throw new ArgumentNullException("data");
            return Send(data, 0, data.Length, timeout);
        }

        /// <summary>Sends count bytes of data from offset on pipe 0; returns the count the device took.</summary>
        public int Send(byte[] data, int offset, int count, TimeSpan timeout)
        {
            CheckRange(data, offset, count, "data");
            uint ms = Milliseconds(timeout, "timeout");
            return Call(api =>
            {
                uint length = (uint)count;
                uint status;
                fixed (byte* p = data)
                {
                    status = api.SendData(handle, count == 0 ? null : p + offset, ref length, ms);
                }
                Check("Send", status);
                return (int)length;
            });
        }

        /// <summary>Receives up to max bytes on a pipe (0 or 1) and returns them.</summary>
        public byte[] Receive(int max, TimeSpan timeout, int pipe = 0)
        {
            var buffer = new byte[CheckMax(max)];
            return Trim(buffer, Receive(buffer, 0, max, timeout, pipe));
        }

        /// <summary>Receives into buffer; returns the count. The rest of the buffer is set to zero.</summary>
        public int Receive(byte[] buffer, TimeSpan timeout, int pipe = 0)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            return Receive(buffer, 0, buffer.Length, timeout, pipe);
        }

        /// <summary>Receives into count bytes of buffer from offset; returns the count received.</summary>
        public int Receive(byte[] buffer, int offset, int count, TimeSpan timeout, int pipe = 0)
        {
            CheckRange(buffer, offset, count, "buffer");
            uint ms = Milliseconds(timeout, "timeout");
            uint length;
            uint status = ReceiveCore(buffer, offset, count, ms, pipe, false, out length);
            Check("Receive", status);
            return (int)length;
        }

        /// <summary>For polling: as Receive, but a time-out returns false (and writes no log line).</summary>
        public bool TryReceive(int max, TimeSpan timeout, out byte[] data, int pipe = 0)
        {
            var buffer = new byte[CheckMax(max)];
            uint ms = Milliseconds(timeout, "timeout");
            uint length;
            uint status = ReceiveCore(buffer, 0, max, ms, pipe, true, out length);
            data = null;
            if (status == (uint)TandreloStatus.Timeout) return false;
            Check("TryReceive", status);
            data = Trim(buffer, (int)length);
            return true;
        }

        /// <summary>Encodes text as strcode ("[STX]PING[ETX]") and sends it on pipe 0: ASCII, at
        /// most 4096 characters.</summary>
        public void SendText(string text, TimeSpan timeout)
        {
            if (text == null) throw new ArgumentNullException("text");
            // The library encodes 4096 characters at most and reads up to a NUL; ANSI code pages
            // would turn other characters into '?': refused rather than sent otherwise.
            if (text.Length > MaxTextLength)
                throw new ArgumentOutOfRangeException("text", text.Length, "at most 4096 characters");
            foreach (char c in text)
            {
                if (c == '\0' || c > '\x7F')
                    throw new ArgumentException("strcode text is ASCII without NUL; write other bytes as [xx]", "text");
            }
            uint ms = Milliseconds(timeout, "timeout");
            IntPtr ansi = Marshal.StringToHGlobalAnsi(text);
            try
            {
                Call(api =>
                {
                    Check("SendText", api.SendStrcode(handle, (byte*)ansi, ms));
                    return 0;
                });
            }
            finally
            {
                Marshal.FreeHGlobal(ansi);
            }
        }

        /// <summary>Receives up to count bytes on a pipe as strcode text, "[02][41][03]".</summary>
        public string ReceiveText(int count, TimeSpan timeout, int pipe = 0)
        {
            CheckMax(count);
            uint ms = Milliseconds(timeout, "timeout");
            var text = new byte[checked(4 * count + 1)];
            return Call(api =>
            {
                uint wanted = (uint)count;
                uint status;
                fixed (byte* p = text)
                {
                    status = api.RecvStrcodePipe(handle, (uint)pipe, p, ref wanted, ms);
                    Check("ReceiveText", status);
                    return Library.Ansi(p, text.Length);
                }
            });
        }

        /// <summary>Receives a long reply on pipe 0 in 512-byte chunks, up to max bytes;
        /// <paramref name="timeout"/> applies to each chunk. progress gets the total after every
        /// chunk, on this thread. A failure after some chunks (a reply of a multiple of 512 bytes
        /// ends with a time-out) carries them in <see cref="TandreloException.Received"/>.</summary>
        public byte[] ReceiveChunked(int max, TimeSpan timeout, IProgress<int> progress = null)
        {
            var buffer = new byte[CheckMax(max)];
            uint ms = Milliseconds(timeout, "timeout");
            Exception thrown = null;
            // Kept in a variable so that the collector leaves it while the DLL may call it.
            NativeApi.ProgressFn callback = null;
            if (progress != null)
            {
                callback = (user, total) =>
                {
                    // An exception must not unwind through the DLL's frames: kept for later.
                    if (thrown != null) return;
                    try { progress.Report((int)total); }
                    catch (Exception e) { thrown = e; }
                };
            }
            return Call(api =>
            {
                uint length = (uint)max;
                uint status;
                fixed (byte* p = buffer)
                {
                    status = api.RecvDataEx(handle, p, ref length, ms, callback, UIntPtr.Zero);
                }
                int osError = Marshal.GetLastWin32Error();
                GC.KeepAlive(callback);
                if (thrown != null) ExceptionDispatchInfo.Capture(thrown).Throw();
                if (status != 0)
                {
                    TandreloException failure = TandreloException.For("ReceiveChunked", (TandreloStatus)status, osError);
                    // These two keep the chunks that completed; the others leave the count as it was.
                    bool keeps = status == (uint)TandreloStatus.Timeout || status == (uint)TandreloStatus.IoError;
                    if (keeps && length > 0 && length <= max) failure.Received = Trim(buffer, (int)length);
                    throw failure;
                }
                return Trim(buffer, (int)length);
            });
        }

        /// <summary>Receives on two pipes at once, each with its own status; pipe B waits 100 ms
        /// longer than pipe A. Throws only when the call failed before either read began.</summary>
        public DualReceiveResult ReceiveDual(int maxA, int maxB, TimeSpan timeout, int pipeA = 0, int pipeB = 1)
        {
            var a = new byte[CheckMax(maxA)];
            var b = new byte[CheckMax(maxB)];
            uint ms = Milliseconds(timeout, "timeout");
            return Call(api =>
            {
                int lengthA = maxA, lengthB = maxB;
                uint statusA, statusB, status;
                fixed (byte* pa = a)
                fixed (byte* pb = b)
                {
                    status = api.RecvDualPipe(handle, (uint)pipeA, pa, ref lengthA, out statusA,
                                              (uint)pipeB, pb, ref lengthB, out statusB, ms);
                }
                int osError = Marshal.GetLastWin32Error();
                // Both slots read Ok after a failure before the reads.
                if (status != 0 && statusA == 0 && statusB == 0)
                    throw TandreloException.For("ReceiveDual", (TandreloStatus)status, osError);
                return new DualReceiveResult(Trim(a, statusA == 0 ? lengthA : 0), (TandreloStatus)statusA,
                                             Trim(b, statusB == 0 ? lengthB : 0), (TandreloStatus)statusB);
            });
        }

        /// <summary>A USB control transfer (WinUSB devices; the stub device does nothing and returns 0).
        /// The setup packet is made of the fields given, wLength being buffer's length. Returns the
        /// count moved. A refusal throws with Status IoError and the driver's OsError.</summary>
        public int ControlTransfer(byte requestType, byte request, ushort value, ushort index, byte[] buffer)
        {
            int length = buffer == null ? 0 : buffer.Length;
            if (length > 0xFFFF) throw new ArgumentOutOfRangeException("buffer", length, "at most 65535 bytes");
            byte[] setup =
            {
                requestType, request, (byte)value, (byte)(value >> 8), (byte)index, (byte)(index >> 8),
                (byte)length, (byte)(length >> 8),
            };
            return Call(api =>
            {
                uint transferred = 0;
                int done;
                // Without an OVERLAPPED record the transfer has ended when the call returns, so a
                // buffer pinned for the call is enough.
                fixed (byte* s = setup)
                fixed (byte* p = buffer)
                {
                    done = api.ControlTransfer(handle, s, length == 0 ? null : p, (uint)length, out transferred, IntPtr.Zero);
                }
                if (done == 0)
                    throw TandreloException.For("ControlTransfer", TandreloStatus.IoError, Marshal.GetLastWin32Error());
                return (int)transferred;
            });
        }

        /// <summary>Receives up to max bytes on a pipe (0 or 1) without blocking any thread: a
        /// transfer of the library's that ends when bytes come (the task gives them), when the
        /// time-out passes (TandreloTimeoutException), when the token is cancelled (the task is
        /// cancelled) or when the device is disposed (ObjectDisposedException). Bytes that came
        /// while it was being ended are returned, not lost. Several may be in flight at once; on
        /// one pipe they end in the order they were started.</summary>
        public Task<byte[]> ReceiveAsync(int max, TimeSpan timeout, CancellationToken token = default(CancellationToken), int pipe = 0)
        {
            CheckMax(max);
            uint ms = Milliseconds(timeout, "timeout");
            if (token.IsCancellationRequested) return Cancelled<byte[]>(token);
            var transfer = new ReceiveTransfer(this, new byte[max], token);
            Submit(transfer, true, (uint)pipe, ms);
            return transfer.Source.Task;
        }

        /// <summary>Sends data on pipe 0 without blocking any thread; the task gives the count the
        /// device took. The time-out, the token and Dispose end it as they end ReceiveAsync; one
        /// they end after the device took part of the data gives that count instead. The array is
        /// used in place: leave it as it is until the task has ended.</summary>
        public Task<int> SendAsync(byte[] data, TimeSpan timeout, CancellationToken token = default(CancellationToken))
        {
            if (data == null) throw new ArgumentNullException("data");
            uint ms = Milliseconds(timeout, "timeout");
            if (token.IsCancellationRequested) return Cancelled<int>(token);
            var transfer = new SendTransfer(this, data, token);
            Submit(transfer, false, 0, ms);
            return transfer.Source.Task;
        }

        // Set by Dispose before the close, which ends the transfers in flight with Cancelled: their
        // tasks then say the device was disposed rather than cancelled.
        volatile bool disposed;

        protected override void Dispose(bool disposing)
        {
            disposed = true;
            base.Dispose(disposing);
        }

        // One callback for every transfer, never collected: the library may call it at any time.
        static readonly NativeApi.TransferProc s_transferEnded = TransferEnded;

        static void TransferEnded(IntPtr user, IntPtr transfer, uint status, uint length)
        {
            GCHandle self = GCHandle.FromIntPtr(user);
            var ended = (AsyncTransfer)self.Target;
            self.Free();
            ended.End((TandreloStatus)status, length);
        }

        // A transfer holds no reference on the handle: a Dispose closes the device at once, and the
        // close ends the transfer. The state is rooted by its GCHandle (and so is the device, which
        // the finalizer therefore never meets with transfers in flight) until the callback.
        void Submit(AsyncTransfer transfer, bool receive, uint pipe, uint ms)
        {
            transfer.Pin = GCHandle.Alloc(transfer.Buffer, GCHandleType.Pinned);
            GCHandle self = GCHandle.Alloc(transfer);
            uint status = 0;
            IntPtr submitted = IntPtr.Zero;
            try
            {
                status = Call(api =>
                {
                    IntPtr id;
                    uint result = (receive ? api.SubmitRecv : api.SubmitSend)(handle, pipe, transfer.Pin.AddrOfPinnedObject(),
                        (uint)transfer.Buffer.Length, ms, s_transferEnded, GCHandle.ToIntPtr(self), out id);
                    submitted = id;
                    return result;
                });
            }
            catch (ObjectDisposedException e)
            {
                self.Free();
                transfer.Pin.Free();
                transfer.Fail(e);
                return;
            }
            if (status != 0)
            {
                // Not started: no callback comes.
                self.Free();
                transfer.Pin.Free();
                transfer.Fail(TandreloException.For(receive ? "ReceiveAsync" : "SendAsync", (TandreloStatus)status, 0));
                return;
            }
            transfer.Id = submitted;
            if (transfer.Token.CanBeCanceled) transfer.Watch();
        }

        // One WaitForAsync: a watch of the type started before the first try, so that nothing that
        // arrives in between is missed; whichever open wins gives the task its device, any other
        // is closed again.
        sealed class DeviceWait
        {
            readonly DeviceType type;
            readonly CancellationToken token;
            readonly DeviceWatcher watcher;
            readonly TaskCompletionSource<TandreloDevice> source =
                new TaskCompletionSource<TandreloDevice>(TaskCreationOptions.RunContinuationsAsynchronously);
            // Set once each is there; taken by the first Release that finds it.
            IDisposable timer, registration;

            internal DeviceWait(DeviceType type, CancellationToken token)
            {
                this.type = type;
                this.token = token;
                watcher = new DeviceWatcher(type);
                watcher.Arrived += (sender, e) =>
                {
                    if (source.Task.IsCompleted) return;
                    TandreloDevice device;
                    try
                    {
                        device = OpenPath(e.Type, e.Path);
                    }
                    catch (TandreloException)
                    {
                        // Another open took it first: wait for the next.
                        return;
                    }
                    Give(device);
                };
            }

            internal Task<TandreloDevice> Start(uint ms)
            {
                try
                {
                    watcher.Start();
                    Give(Open(type));
                }
                catch (TandreloException e)
                {
                    if (e.Status != TandreloStatus.NoDevice && e.Status != TandreloStatus.DeviceBusy) End(e);
                }
                if (source.Task.IsCompleted) return source.Task;
                if (ms != Infinite)
                    Interlocked.Exchange(ref timer, new Timer(_ => End(TandreloException.For("WaitForAsync", TandreloStatus.Timeout, 0)),
                                                              null, ms, Timeout.Infinite));
                if (token.CanBeCanceled) Interlocked.Exchange(ref registration, token.Register(() => End(null)));
                // The end may have come before the timer or the registration was there.
                if (source.Task.IsCompleted) Release();
                return source.Task;
            }

            void Give(TandreloDevice device)
            {
                if (source.TrySetResult(device)) Release();
                else device.Dispose();
            }

            // null: cancelled by the token.
            void End(Exception failure)
            {
                bool ended = failure == null ? source.TrySetCanceled(token) : source.TrySetException(failure);
                if (ended) Release();
            }

            // From inside the watcher's handler its Stop returns at once; elsewhere it waits for a
            // handler that runs, whose open then loses and is closed again.
            void Release()
            {
                watcher.Dispose();
                IDisposable t = Interlocked.Exchange(ref timer, null);
                if (t != null) t.Dispose();
                IDisposable r = Interlocked.Exchange(ref registration, null);
                if (r != null) r.Dispose();
            }
        }

        abstract class AsyncTransfer
        {
            static readonly IDisposable Ended = new NoRegistration();
            static readonly Action<object> CancelCallback = state => ((AsyncTransfer)state).Cancel();

            internal readonly TandreloDevice Device;
            internal readonly byte[] Buffer;
            internal readonly CancellationToken Token;
            internal GCHandle Pin;
            // Written before the token is watched; read by the token's callback.
            internal IntPtr Id;
            // The token's registration; Ended once the transfer has ended.
            IDisposable registration;

            protected AsyncTransfer(TandreloDevice device, byte[] buffer, CancellationToken token)
            {
                Device = device;
                Buffer = buffer;
                Token = token;
            }

            internal void Watch()
            {
                IDisposable watching = Token.Register(CancelCallback, this);
                // The transfer may have ended already, even before its submit returned.
                if (Interlocked.CompareExchange(ref registration, watching, null) != null) watching.Dispose();
            }

            void Cancel()
            {
                if (Volatile.Read(ref registration) == Ended) return;
                // A transfer that ended just now answers BadHandle: nothing to do then.
                NativeApi.Instance.CancelTransfer(Id);
            }

            // On the library's thread, once: the buffer is no longer touched.
            internal void End(TandreloStatus status, uint length)
            {
                Pin.Free();
                IDisposable watching = Interlocked.Exchange(ref registration, Ended);
                if (watching != null) watching.Dispose();
                Finish(status, (int)Math.Min(length, (uint)Buffer.Length));
            }

            protected abstract void Finish(TandreloStatus status, int length);

            internal abstract void Fail(Exception failure);

            // The exception or the cancel for an end other than Ok; null for a cancel by the token.
            protected Exception Failure(string call, TandreloStatus status)
            {
                if (status == TandreloStatus.Cancelled)
                {
                    if (Device.disposed) return new ObjectDisposedException(typeof(TandreloDevice).FullName);
                    if (Token.IsCancellationRequested) return null;
                }
                return TandreloException.For(call, status, 0);
            }

            sealed class NoRegistration : IDisposable
            {
                public void Dispose()
                {
                }
            }
        }

        sealed class ReceiveTransfer : AsyncTransfer
        {
            // Continuations run on the thread pool, not on the library's thread.
            internal readonly TaskCompletionSource<byte[]> Source =
                new TaskCompletionSource<byte[]>(TaskCreationOptions.RunContinuationsAsynchronously);

            internal ReceiveTransfer(TandreloDevice device, byte[] buffer, CancellationToken token)
                : base(device, buffer, token)
            {
            }

            protected override void Finish(TandreloStatus status, int length)
            {
                // Bytes that came before a time-out or a cancel ended the receive are the answer.
                bool keep = status == TandreloStatus.Ok ||
                            (length > 0 && (status == TandreloStatus.Timeout || status == TandreloStatus.Cancelled));
                if (keep)
                {
                    Source.TrySetResult(Trim(Buffer, length));
                    return;
                }
                Exception failure = Failure("ReceiveAsync", status);
                if (failure == null) Source.TrySetCanceled(Token);
                else Source.TrySetException(failure);
            }

            internal override void Fail(Exception failure)
            {
                Source.TrySetException(failure);
            }
        }

        sealed class SendTransfer : AsyncTransfer
        {
            internal readonly TaskCompletionSource<int> Source =
                new TaskCompletionSource<int>(TaskCreationOptions.RunContinuationsAsynchronously);

            internal SendTransfer(TandreloDevice device, byte[] data, CancellationToken token)
                : base(device, data, token)
            {
            }

            protected override void Finish(TandreloStatus status, int length)
            {
                // A send ended after the device took part of the data says how much it took.
                bool partial = length > 0 && (status == TandreloStatus.Timeout || status == TandreloStatus.Cancelled);
                if (status == TandreloStatus.Ok || partial)
                {
                    Source.TrySetResult(length);
                    return;
                }
                Exception failure = Failure("SendAsync", status);
                if (failure == null) Source.TrySetCanceled(Token);
                else Source.TrySetException(failure);
            }

            internal override void Fail(Exception failure)
            {
                Source.TrySetException(failure);
            }
        }

        uint ReceiveCore(byte[] buffer, int offset, int count, uint ms, int pipe, bool quiet, out uint received)
        {
            uint length = (uint)count;
            uint status = Call(api =>
            {
                fixed (byte* p = buffer)
                {
                    return quiet ? api.RecvDammyPipe(handle, (uint)pipe, count == 0 ? null : p + offset, ref length, ms)
                                 : api.RecvDataPipe(handle, (uint)pipe, count == 0 ? null : p + offset, ref length, ms);
                }
            });
            received = length;
            return status;
        }

        // Every call holds a reference on the handle, so that a Dispose on another thread closes
        // the device only once the call has returned.
        T Call<T>(Func<NativeApi, T> body)
        {
            NativeApi api = NativeApi.Instance;
            bool added = false;
            try
            {
                DangerousAddRef(ref added);
                return body(api);
            }
            finally
            {
                if (added) DangerousRelease();
            }
        }

        static void Check(string call, uint status)
        {
            if (status != 0) throw TandreloException.For(call, (TandreloStatus)status, Marshal.GetLastWin32Error());
        }

        static uint Milliseconds(TimeSpan span, string name)
        {
            if (span == Timeout.InfiniteTimeSpan) return Infinite;
            if (span < TimeSpan.Zero || span.TotalMilliseconds >= Infinite)
                throw new ArgumentOutOfRangeException(name, span, "0 to 49 days, or Timeout.InfiniteTimeSpan");
            return (uint)Math.Ceiling(span.TotalMilliseconds);
        }

        static int CheckMax(int max)
        {
            if (max <= 0) throw new ArgumentOutOfRangeException("max", max, "at least 1 byte");
            return max;
        }

        static void CheckRange(byte[] array, int offset, int count, string name)
        {
            if (array == null) throw new ArgumentNullException(name);
            if (offset < 0 || count < 0 || offset > array.Length - count)
                throw new ArgumentOutOfRangeException(name, "offset and count lie outside the array");
        }

        static byte[] Trim(byte[] buffer, int length)
        {
            if (length == buffer.Length) return buffer;
            var bytes = new byte[length];
            Buffer.BlockCopy(buffer, 0, bytes, 0, length);
            return bytes;
        }

        static Task<T> Cancelled<T>(CancellationToken token)
        {
            var source = new TaskCompletionSource<T>();
            source.TrySetCanceled(token);
            return source.Task;
        }
    }
}
