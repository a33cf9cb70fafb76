// Tandrelo.Net against the stub device program (echoing) and simulated devices of the maker's
// driver served by sim_device_host: a KT-4100 on \\.\Kestrune0 and an LMR-20 whose input pipe 0
// answers each write with the bytes written and pipe 1 with them reversed.
//   Tests.dll REPORT devices VERSION ARCH HOST   the device and library tests; HOST is
//                                                sim_device_host.exe, to plug a device in
//   Tests.dll REPORT slow-stub                   against the stub playing tools/stub/examples/slow.rules
//   Tests.dll REPORT exit-in-flight              leaves work running when Main returns: the exit
//                                                code tells whether the process ended cleanly
//   Tests.dll REPORT load-wrong FILE ARCH        FILE is the other architecture's DLL, alone
//   Tests.dll REPORT load-missing ARCH           no Tandrelo.dll anywhere
//   Tests.dll REPORT load-fallback FILE          a wrong DLL in runtimes/, the right one FILE beside
//   Tests.dll REPORT load-probed FILE            the package in a NuGet cache that Tests.deps.json
//                                                names: FILE in its runtimes folder, nothing beside
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Tandrelo.Tests
{
    static partial class Program
    {
        static readonly TimeSpan Short = TimeSpan.FromMilliseconds(300);
        static readonly TimeSpan Long = TimeSpan.FromSeconds(3);

        static int Main(string[] args)
        {
            string report = args[0], mode = args[1];
            switch (mode)
            {
                case "devices": return Runner.Run(report, DeviceTests(args[2], args[3]).Concat(ComeAndGoTests(args[4])));
                case "slow-stub": return Runner.Run(report, SlowStubTests());
                case "exit-in-flight": return Runner.Run(report, One("the process ends with a receive in flight and a watcher running", ExitInFlight));
                case "load-wrong": return Runner.Run(report, One("a DLL of the other architecture", () => WrongDll(args[2], args[3])));
                case "load-missing": return Runner.Run(report, One("no DLL at all", () => MissingDll(args[2])));
                case "load-fallback": return Runner.Run(report, One("a wrong DLL is passed over for the right one", () => Fallback(args[2])));
                case "load-probed": return Runner.Run(report, One("the DLL of the package's runtimes folder in the NuGet cache", () => Fallback(args[2])));
                default: return 2;
            }
        }

        static IEnumerable<KeyValuePair<string, Action>> One(string name, Action body)
        {
            yield return new KeyValuePair<string, Action>(name, body);
        }

        static byte[] Ascii(string text)
        {
            return Encoding.ASCII.GetBytes(text);
        }

        static IEnumerable<KeyValuePair<string, Action>> DeviceTests(string version, string arch)
        {
            var tests = new List<KeyValuePair<string, Action>>();
            Action<string, Action> add = (name, body) => tests.Add(new KeyValuePair<string, Action>(name, body));

            add("the library: the DLL from the package's runtimes folder, its version, types, paths, status names", () =>
            {
                string expected = Path.Combine("runtimes", "win-" + arch, "native", "Tandrelo.dll");
                Assert.True(Library.DllPath.EndsWith(expected, StringComparison.OrdinalIgnoreCase), "loaded " + Library.DllPath);
                Assert.Equal("Tandrelo", Library.ModuleInfo.Name, "module name");
                Assert.Equal(version, Library.ModuleInfo.Version, "module version");
                IReadOnlyDictionary<DeviceType, string> types = Library.DeviceTypes;
                Assert.Equal(15, types.Count, "device types");
                Assert.True(types.Values.All(n => n.Length > 0), "every type has a name");
                Assert.Equal(@"\\.\Kestrune0", Library.DevicePath(DeviceType.KT4100Kestrune, 0), "path of instance 0");
                Assert.Equal(null, Library.DevicePath(DeviceType.LMRFamily, 0), "a type without paths");
                Assert.Equal("Timeout", Library.StatusName(TandreloStatus.Timeout), "status name");
                Assert.Equal("Unknown", Library.StatusName((TandreloStatus)12345), "unknown status");
                Assert.Throws<ArgumentOutOfRangeException>(() => Library.DevicePath(DeviceType.KT4100Kestrune, 16), "instance 16");
            });

            add("open: the type opened, and failures as exceptions with their status", () =>
            {
                // Types in order from 0: the LMR-20 (4) comes before the KT-4100 (8).
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.Any))
                    Assert.Equal(DeviceType.LMR20, device.Type, "Any opens the first type attached");
                Assert.Fails(TandreloStatus.NoDevice, () => TandreloDevice.Open(DeviceType.LMRFamily), "a type that finds nothing");
                using (TandreloDevice single = TandreloDevice.OpenSingle(DeviceType.KT4100Kestrune, TimeSpan.Zero))
                {
                    var clock = Stopwatch.StartNew();
                    TandreloException busy = Assert.Fails(TandreloStatus.DeviceBusy,
                        () => TandreloDevice.OpenSingle(DeviceType.KT4100Kestrune, TimeSpan.FromMilliseconds(200)), "a claimed type");
                    Assert.True(clock.ElapsedMilliseconds >= 180, "waited for the claim: " + clock.ElapsedMilliseconds + " ms");
                    Assert.True(busy.Message.Contains("DeviceBusy"), busy.Message);
                }
            });

            add("send and receive through the driver, whole arrays and parts of them", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                {
                    Assert.Equal(5, device.Send(Ascii("HELLO"), Long), "sent");
                    Assert.Bytes(Ascii("HELLO"), device.Receive(64, Long), "received");

                    Assert.Equal(3, device.Send(Ascii("xxABCxx"), 2, 3, Long), "sent from an offset");
                    byte[] buffer = Enumerable.Repeat((byte)0xEE, 10).ToArray();
                    Assert.Equal(3, device.Receive(buffer, 4, 5, Long), "received into a part");
                    Assert.Bytes(new byte[] { 0xEE, 0xEE, 0xEE, 0xEE, 0x41, 0x42, 0x43, 0, 0, 0xEE }, buffer,
                                 "the part holds the bytes, its rest is zero, the array outside it untouched");
                    Assert.Throws<ArgumentOutOfRangeException>(() => device.Receive(buffer, 8, 5, Long), "a part outside the array");
                }
            });

            add("send and receive on the stub device", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.Stub))
                {
                    Assert.Equal(DeviceType.Stub, device.Type, "type");
                    byte[] data = { 0x02, 0x00, 0xFF, 0x03 };
                    Assert.Equal(4, device.Send(data, Long), "sent");
                    byte[] buffer = new byte[16];
                    Assert.Equal(4, device.Receive(buffer, Long), "received");
                    Assert.Bytes(data.Concat(new byte[12]).ToArray(), buffer, "the reply and zeros after it");
                }
            });

            add("strcode: text out, [xx] per byte back; text the library would change is refused", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.Stub))
                {
                    device.SendText("[STX]PING[ETX]", Long);
                    Assert.Equal("[02][50][49][4e][47][03]", device.ReceiveText(64, Long), "reply");
                    device.SendText("A[FF*][FF]", Long);
                    Assert.Equal("[41][0c][ff]", device.ReceiveText(16, Long), "form feed and a byte in hexadecimal");
                    Assert.Throws<ArgumentException>(() => device.SendText("\u20ac", Long), "a character outside ASCII");
                    Assert.Throws<ArgumentException>(() => device.SendText("A\0B", Long), "a NUL");
                    Assert.Throws<ArgumentOutOfRangeException>(() => device.SendText(new string('A', 4097), Long), "4097 characters");
                    Assert.Fails(TandreloStatus.BadParameter, () => device.SendText("", Long), "an empty text");
                }
            });

            add("a time-out is a TandreloTimeoutException, on the stub and through the driver", () =>
            {
                foreach (DeviceType type in new[] { DeviceType.Stub, DeviceType.KT4100Kestrune })
                {
                    using (TandreloDevice device = TandreloDevice.Open(type))
                    {
                        var clock = Stopwatch.StartNew();
                        TandreloException late = Assert.Fails(TandreloStatus.Timeout, () => device.Receive(16, Short), type + " receive");
                        Assert.True(late is TandreloTimeoutException, type + ": " + late.GetType().Name);
                        Assert.True(clock.ElapsedMilliseconds >= 250 && clock.ElapsedMilliseconds < 2500,
                                    type + ": returned after " + clock.ElapsedMilliseconds + " ms");
                        Assert.True(late.Message.StartsWith("Receive: Timeout (0x2021000F)"), late.Message);
                        Assert.Fails(TandreloStatus.Timeout, () => device.ReceiveText(4, Short), type + " text");
                        byte[] none;
                        Assert.True(!device.TryReceive(16, Short, out none) && none == null, type + ": TryReceive gives false");
                        // A time-out does not break the device.
                        device.Send(Ascii("OK"), Long);
                        Assert.Bytes(Ascii("OK"), device.Receive(16, Long), type + " after the time-outs");
                    }
                }
            });

            add("a failure in the driver carries the OS error, and the device is broken afterwards", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                {
                    TandreloException failure = Assert.Fails(TandreloStatus.IoError, () => device.Receive(16, Short, 1),
                                                             "pipe 1 of a device with one input");
                    Assert.True(failure.OsError != 0, "OS error " + failure.OsError);
                    Assert.True(failure.Message.Contains("OS error " + failure.OsError), failure.Message);
                    Assert.Fails(TandreloStatus.NoDevice, () => device.Send(Ascii("X"), Short), "a broken device");
                    Assert.Equal(TandreloStatus.NoDevice, device.LastStatus, "LastStatus");
                }
            });

            add("a chunked receive reports each chunk's total, and an exception of the progress comes out after it", () =>
            {
                byte[] reply = Enumerable.Range(0, 1300).Select(i => (byte)(i * 7)).ToArray();
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                {
                    device.Send(reply, Long);
                    var totals = new Totals();
                    Assert.Bytes(reply, device.ReceiveChunked(4096, Long, totals), "the reply");
                    Assert.Equal("512 1024 1300", string.Join(" ", totals.Seen), "progress");

                    device.Send(reply, Long);
                    var thrower = new Totals { ThrowAt = 512 };
                    var thrown = Assert.Throws<InvalidOperationException>(() => device.ReceiveChunked(4096, Long, thrower), "progress that throws");
                    Assert.Equal("progress at 512", thrown.Message, "the progress's own exception");
                    Assert.Equal("512", string.Join(" ", thrower.Seen), "no more reports after it threw");
                    device.Send(Ascii("NEXT"), Long);
                    Assert.Bytes(Ascii("NEXT"), device.Receive(64, Long), "the device after it");
                }
            });

            add("a chunked reply of a multiple of 512 bytes ends in a time-out that carries the bytes", () =>
            {
                byte[] reply = Enumerable.Range(0, 1024).Select(i => (byte)i).ToArray();
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                {
                    device.Send(reply, Long);
                    TandreloException late = Assert.Fails(TandreloStatus.Timeout, () => device.ReceiveChunked(4096, Short), "1024 bytes");
                    Assert.Bytes(reply, late.Received, "Received");
                }
            });

            add("a dual receive gives each pipe its bytes and status", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.LMR20))
                {
                    device.Send(Ascii("HELLO"), Long);
                    DualReceiveResult both = device.ReceiveDual(64, 64, Long);
                    Assert.Equal(TandreloStatus.Ok, both.StatusA, "status A");
                    Assert.Equal(TandreloStatus.Ok, both.StatusB, "status B");
                    Assert.Bytes(Ascii("HELLO"), both.A, "A");
                    Assert.Bytes(Ascii("OLLEH"), both.B, "B");

                    // The asynchronous receive reads the pipe asked for.
                    device.Send(Ascii("PQ"), Long);
                    Assert.Bytes(Ascii("QP"), device.ReceiveAsync(64, Long, CancellationToken.None, 1).Result, "async on pipe 1");
                    Assert.Bytes(Ascii("PQ"), device.Receive(64, Long, 0), "then pipe 0");

                    // Pipe 0 only: A gets its bytes, B times out.
                    device.Send(Ascii("XY"), Long);
                    device.Receive(64, Long, 1);
                    DualReceiveResult onlyA = device.ReceiveDual(64, 64, Short);
                    Assert.Bytes(Ascii("XY"), onlyA.A, "A alone");
                    Assert.Equal(TandreloStatus.Timeout, onlyA.StatusB, "B");
                    Assert.Equal(0, onlyA.B.Length, "B's bytes");
                }
            });

            add("a control transfer: nothing on the stub, refused through the driver", () =>
            {
                using (TandreloDevice stub = TandreloDevice.Open(DeviceType.Stub))
                    Assert.Equal(0, stub.ControlTransfer(0xC0, 0x01, 0, 0, new byte[64]), "stub");
                using (TandreloDevice kernel = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                    Assert.Fails(TandreloStatus.IoError, () => kernel.ControlTransfer(0xC0, 0x01, 0, 0, new byte[64]), "kernel driver");
            });

            add("async: the caller's thread is free, and the token ends a receive that has nothing to get", () =>
            {
                foreach (DeviceType type in new[] { DeviceType.KT4100Kestrune, DeviceType.Stub })
                {
                    using (TandreloDevice device = TandreloDevice.Open(type))
                    {
                        Assert.Equal(2, device.SendAsync(Ascii("AB"), Long).Result, type + ": sent");
                        Assert.Bytes(Ascii("AB"), device.ReceiveAsync(64, Long).Result, type + ": received");

                        using (var cancel = new CancellationTokenSource())
                        {
                            var clock = Stopwatch.StartNew();
                            Task<byte[]> waiting = device.ReceiveAsync(64, Timeout.InfiniteTimeSpan, cancel.Token);
                            Assert.True(clock.ElapsedMilliseconds < 100, type + ": ReceiveAsync returned after " + clock.ElapsedMilliseconds + " ms");
                            Thread.Sleep(400);
                            Assert.True(!waiting.IsCompleted, type + ": done before the cancel: " + waiting.Status);
                            cancel.Cancel();
                            clock.Restart();
                            try { waiting.Wait(5000); } catch (AggregateException) { }
                            Assert.Equal(TaskStatus.Canceled, waiting.Status, type + ": status after the cancel");
                            Assert.True(clock.ElapsedMilliseconds < 1500, type + ": the cancel took " + clock.ElapsedMilliseconds + " ms");
                        }
                        // Nothing was left reading: the next reply reaches the next receive.
                        device.Send(Ascii("CD"), Long);
                        Assert.Bytes(Ascii("CD"), device.Receive(64, Long), type + ": after the cancel");

                        TandreloException late = Assert.Fails(TandreloStatus.Timeout, () => device.ReceiveAsync(8, Short).GetAwaiter().GetResult(),
                                                              type + ": an async time-out");
                        Assert.True(late is TandreloTimeoutException, type + ": " + late.GetType().Name);
                    }
                }
            });

            add("async: receives in flight end in order with their own bytes, a cancel ends only its own, and continuations leave the library's thread", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                using (var cancel = new CancellationTokenSource())
                using (var hold = new ManualResetEventSlim(false))
                {
                    Task<byte[]> first = device.ReceiveAsync(16, Long);
                    Task<byte[]> second = device.ReceiveAsync(16, Long, cancel.Token);
                    Task<byte[]> third = device.ReceiveAsync(16, Long);
                    // A continuation that blocks: on the library's thread it would hold up the later
                    // callbacks (and the close, hence the release in finally).
                    Task held = third.ContinueWith(t => hold.Wait(), TaskContinuationOptions.ExecuteSynchronously);
                    try
                    {
                        device.Send(Ascii("ONE"), Long);
                        Assert.Bytes(Ascii("ONE"), first.Result, "the first");
                        Assert.True(!second.IsCompleted && !third.IsCompleted, "the others still wait: " + second.Status + ", " + third.Status);
                        cancel.Cancel();
                        try { second.Wait(2000); } catch (AggregateException) { }
                        Assert.Equal(TaskStatus.Canceled, second.Status, "the one cancelled");
                        Assert.True(!third.IsCompleted, "the third after the cancel of the second: " + third.Status);
                        device.Send(Ascii("TWO"), Long);
                        Assert.Bytes(Ascii("TWO"), third.Result, "the third");
                        Task<byte[]> fourth = device.ReceiveAsync(16, Long);
                        device.Send(Ascii("FOUR"), Long);
                        Assert.True(fourth.Wait(2000), "the fourth did not end while the third's continuation blocked: " + fourth.Status);
                        Assert.Bytes(Ascii("FOUR"), fourth.Result, "the fourth");
                        Assert.True(!held.IsCompleted, "the continuation still blocks");
                        hold.Set();
                        Assert.True(held.Wait(2000), "the continuation ended");
                    }
                    finally
                    {
                        hold.Set();
                    }
                }
            });

            add("async: a cancel that races the reply loses nothing: the task has the bytes, or the next receive does", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                {
                    int received = 0, cancelled = 0;
                    for (int i = 0; i < 40; i++)
                    {
                        byte[] reply = { (byte)i, 0x5A };
                        using (var cancel = new CancellationTokenSource())
                        {
                            Task<byte[]> waiting = device.ReceiveAsync(16, Long, cancel.Token);
                            device.Send(reply, Long);
                            // Some cancels after the reply has come, some before.
                            if (i % 3 > 0) Thread.Sleep(i % 3 == 1 ? 1 : 10);
                            cancel.Cancel();
                            try { waiting.Wait(3000); } catch (AggregateException) { }
                            if (waiting.Status == TaskStatus.RanToCompletion)
                            {
                                Assert.Bytes(reply, waiting.Result, "round " + i + ": the task's bytes");
                                received++;
                                continue;
                            }
                            Assert.Equal(TaskStatus.Canceled, waiting.Status, "round " + i);
                            cancelled++;
                        }
                        Assert.Bytes(reply, device.Receive(16, Long), "round " + i + ": the reply after the cancel");
                    }
                    byte[] none;
                    Assert.True(!device.TryReceive(16, Short, out none), "a reply left over: " + Assert.Hex(none));
                    Console.Error.WriteLine("cancel races: {0} received by the task, {1} cancelled", received, cancelled);
                }
            });

            add("async: a token cancelled before the send leaves the device untouched", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                using (var cancel = new CancellationTokenSource())
                {
                    cancel.Cancel();
                    Task<int> send = device.SendAsync(Ascii("NO"), Long, cancel.Token);
                    Assert.Equal(TaskStatus.Canceled, send.Status, "send");
                    Assert.Equal(TaskStatus.Canceled, device.ReceiveAsync(8, Long, cancel.Token).Status, "receive");
                    byte[] none;
                    Assert.True(!device.TryReceive(8, Short, out none), "nothing was sent");
                }
            });

            add("the handle closes once: Dispose twice, then a new open in the same place", () =>
            {
                TandreloDevice first = TandreloDevice.OpenSingle(DeviceType.KT4100Kestrune, TimeSpan.Zero);
                IntPtr address = first.DangerousGetHandle();
                first.Dispose();
                first.Dispose();
                Assert.True(first.IsClosed, "closed");
                Assert.Throws<ObjectDisposedException>(() => first.Send(Ascii("X"), Short), "a call after Dispose");
                using (TandreloDevice second = TandreloDevice.OpenSingle(DeviceType.KT4100Kestrune, TimeSpan.Zero))
                {
                    // The slot is the same, its generation is not: the old value stays refused.
                    Assert.True(address != second.DangerousGetHandle(), "a new open has a handle value of its own");
                    first.Dispose();
                    first = null;
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    second.Send(Ascii("STILL"), Long);
                    Assert.Bytes(Ascii("STILL"), second.Receive(16, Long), "the new device after another Dispose and a collection");
                }
                AssertNoCloseFailureLogged();
            });

            add("the finalizer closes a device left undisposed, once", () =>
            {
                OpenAndDrop();
                GC.Collect();
                GC.WaitForPendingFinalizers();
                // The single open's claim is gone only if the device was closed.
                using (TandreloDevice again = TandreloDevice.OpenSingle(DeviceType.KT4100Kestrune, TimeSpan.Zero))
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    again.Send(Ascii("AGAIN"), Long);
                    Assert.Bytes(Ascii("AGAIN"), again.Receive(16, Long), "the device opened after the finalizer");
                }
                AssertNoCloseFailureLogged();
            });

            add("a Dispose with async receives in flight ends them before it returns, then the device opens again", () =>
            {
                foreach (DeviceType type in new[] { DeviceType.KT4100Kestrune, DeviceType.Stub })
                {
                    TandreloDevice device = TandreloDevice.OpenSingle(type, TimeSpan.Zero);
                    Task<byte[]> waiting = device.ReceiveAsync(64, Timeout.InfiniteTimeSpan);
                    Task<byte[]> queued = device.ReceiveAsync(64, Timeout.InfiniteTimeSpan);
                    Thread.Sleep(200);
                    var clock = Stopwatch.StartNew();
                    device.Dispose();
                    Assert.True(clock.ElapsedMilliseconds < 3500, type + ": Dispose took " + clock.ElapsedMilliseconds + " ms");
                    foreach (Task<byte[]> task in new[] { waiting, queued })
                    {
                        // The close ends them, and their callbacks have run when it returns.
                        Assert.Equal(TaskStatus.Faulted, task.Status, type + ": status");
                        Assert.True(task.Exception.InnerException is ObjectDisposedException, type + ": " + task.Exception.InnerException.GetType().Name);
                    }
                    Assert.True(device.ReceiveAsync(8, Short).Exception.InnerException is ObjectDisposedException, type + ": a receive after Dispose");
                    using (TandreloDevice again = TandreloDevice.OpenSingle(type, TimeSpan.Zero))
                    {
                        again.Send(Ascii("Z"), Long);
                        Assert.Bytes(Ascii("Z"), again.Receive(16, Long), type + ": a new open");
                    }
                }
            });

            // Handles the runtime lets go of only at a collection are counted after one: a handle
            // that a receive keeps shows as 40 more.
            add("async receives that time out and are cancelled leave no handle behind", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                {
                    Action cycle = () =>
                    {
                        for (int i = 0; i < 10; i++)
                        {
                            Assert.Throws<TandreloTimeoutException>(
                                () => device.ReceiveAsync(8, TimeSpan.FromMilliseconds(20)).GetAwaiter().GetResult(), "time-out " + i);
                            using (var cancel = new CancellationTokenSource(TimeSpan.FromMilliseconds(20)))
                                Assert.Throws<OperationCanceledException>(
                                    () => device.ReceiveAsync(8, Long, cancel.Token).GetAwaiter().GetResult(), "cancel " + i);
                        }
                    };
                    cycle();
                    int before = Handles.AfterCollection();
                    cycle();
                    cycle();
                    int after = Handles.AfterCollection();
                    Assert.True(after - before <= 4, string.Format("handles of the process: {0} before 40 more receives, {1} after", before, after));
                }
            });

            add("arguments out of range are refused before the library sees them", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune))
                {
                    var cases = new Dictionary<string, Action>
                    {
                        { "max 0", () => device.Receive(0, Short) },
                        { "negative time-out", () => device.Receive(8, TimeSpan.FromMilliseconds(-2)) },
                        { "time-out of 50 days", () => device.Send(Ascii("X"), TimeSpan.FromDays(50)) },
                        { "count past the end", () => device.Send(new byte[4], 1, 4, Short) },
                        { "chunked max 0", () => device.ReceiveChunked(0, Short) },
                    };
                    foreach (var c in cases) Assert.Throws<ArgumentException>(c.Value, c.Key);
                    Assert.Throws<ArgumentNullException>(() => device.Send(null, Short), "null data");
                }
            });
            return tests;
        }

        // The stub answers "MEASURE" with "21.7 C" 1.5 s after it took the command: many slices of
        // an asynchronous receive run out before the answer comes, and must lose nothing.
        static IEnumerable<KeyValuePair<string, Action>> SlowStubTests()
        {
            byte[] answer = Ascii("21.7 C");
            yield return new KeyValuePair<string, Action>("async: a late answer reaches a receive that waited in slices", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.Stub))
                {
                    device.Send(Ascii("MEASURE"), Long);
                    var clock = Stopwatch.StartNew();
                    Assert.Bytes(answer, device.ReceiveAsync(64, TimeSpan.FromSeconds(5)).Result, "the answer");
                    Assert.True(clock.ElapsedMilliseconds >= 1000, "came after " + clock.ElapsedMilliseconds + " ms");
                }
            });
            yield return new KeyValuePair<string, Action>("async: a cancel before the answer loses it not for the next receive", () =>
            {
                using (TandreloDevice device = TandreloDevice.Open(DeviceType.Stub))
                using (var cancel = new CancellationTokenSource(TimeSpan.FromMilliseconds(300)))
                {
                    device.Send(Ascii("MEASURE"), Long);
                    Task<byte[]> waiting = device.ReceiveAsync(64, TimeSpan.FromSeconds(5), cancel.Token);
                    try { waiting.Wait(5000); } catch (AggregateException) { }
                    Assert.Equal(TaskStatus.Canceled, waiting.Status, "cancelled");
                    Assert.Bytes(answer, device.Receive(64, TimeSpan.FromSeconds(3)), "the answer, received again");
                }
            });
        }

        static void ExitInFlight()
        {
            TandreloDevice device = TandreloDevice.Open(DeviceType.KT4100Kestrune);
            Task<byte[]> pending = device.ReceiveAsync(64, Timeout.InfiniteTimeSpan);
            var watcher = new DeviceWatcher(DeviceType.Stub, includePresent: true);
            var seen = new Seen();
            watcher.Arrived += seen.Add;
            watcher.Start();
            Assert.Equal(1, seen.WaitFor(1).Count, "the stub's arrival");
            Thread.Sleep(100);
            Assert.True(!pending.IsCompleted, "the receive ended: " + pending.Status);
            GC.KeepAlive(device);
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        static void OpenAndDrop()
        {
            TandreloDevice.OpenSingle(DeviceType.KT4100Kestrune, TimeSpan.Zero);
        }

        // A second close of a handle would be refused with BadHandle, and logged beside the DLL.
        static void AssertNoCloseFailureLogged()
        {
            string log = Path.Combine(Path.GetDirectoryName(Library.DllPath), "Tandrelo.log");
            string text = File.Exists(log) ? File.ReadAllText(log) : "";
            Assert.True(!text.Contains("Tandrelo_CloseDevice"), "the log has a close failure:\n" + text);
        }

        // Wine answers 0 to GetProcessHandleCount; the system's handle table tells.
        static class Handles
        {
            [DllImport("ntdll.dll")]
            static extern int NtQuerySystemInformation(int kind, IntPtr info, int length, out int returned);

            [DllImport("kernel32.dll")]
            static extern uint GetCurrentProcessId();

            public static int AfterCollection()
            {
                for (int i = 0; i < 2; i++)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    Thread.Sleep(100);
                }
                return OfThisProcess();
            }

            public static int OfThisProcess()
            {
                const int SystemHandleInformation = 16;
                const int InfoLengthMismatch = unchecked((int)0xC0000004);
                // Entries: process id (16 bits), back trace index, type, attributes, handle value,
                // object address, access; after the count, aligned to a pointer.
                int entry = IntPtr.Size == 8 ? 24 : 16;
                ushort pid = (ushort)GetCurrentProcessId();
                for (int size = 1 << 20; ; size *= 2)
                {
                    IntPtr table = Marshal.AllocHGlobal(size);
                    try
                    {
                        int returned;
                        int status = NtQuerySystemInformation(SystemHandleInformation, table, size, out returned);
                        if (status == InfoLengthMismatch) continue;
                        if (status != 0) throw new TestFailure("NtQuerySystemInformation: 0x" + status.ToString("x8"));
                        int count = Marshal.ReadInt32(table), mine = 0;
                        for (int i = 0; i < count; i++)
                        {
                            if ((ushort)Marshal.ReadInt16(table, IntPtr.Size + i * entry) == pid) mine++;
                        }
                        Assert.True(mine > 0, "no handle of this process in the table");
                        return mine;
                    }
                    finally
                    {
                        Marshal.FreeHGlobal(table);
                    }
                }
            }
        }

        sealed class Totals : IProgress<int>
        {
            public readonly List<int> Seen = new List<int>();
            public int ThrowAt = -1;

            public void Report(int total)
            {
                Seen.Add(total);
                if (total == ThrowAt) throw new InvalidOperationException("progress at " + total);
            }
        }

        static void WrongDll(string file, string arch)
        {
            for (int attempt = 0; attempt < 2; attempt++)
            {
                var failure = Assert.Throws<TandreloLoadException>(() => TandreloDevice.Open(DeviceType.Stub), "attempt " + attempt);
                Assert.Equal(Path.GetFullPath(file), failure.FileName, "FileName");
                Assert.Equal(arch, failure.Architecture, "Architecture");
                Assert.Equal(193, failure.OsError, "OsError");
                Assert.Equal(TandreloStatus.IoError, failure.Status, "Status");
                string other = arch == "x64" ? "x86" : "x64";
                Assert.Equal(string.Format("{0} is a DLL for {1}, but this process is {2}: it needs runtimes\\win-{2}\\native\\Tandrelo.dll",
                                           Path.GetFullPath(file), other, arch), failure.Message, "Message");
            }
        }

        static void MissingDll(string arch)
        {
            var failure = Assert.Throws<TandreloLoadException>(() => { var unused = Library.ModuleInfo; }, "ModuleInfo");
            Assert.Equal("Tandrelo.dll", failure.FileName, "FileName");
            Assert.Equal(126, failure.OsError, "OsError");
            string expected = Path.Combine(AppContext.BaseDirectory, "runtimes", "win-" + arch, "native", "Tandrelo.dll");
            Assert.True(failure.Message.StartsWith("Tandrelo.dll for " + arch + " not found; looked for "), failure.Message);
            Assert.True(failure.Message.Contains(expected), "names " + expected + ": " + failure.Message);
        }

        static void Fallback(string file)
        {
            Assert.Equal(Path.GetFullPath(file), Library.DllPath, "DllPath");
            Assert.Equal("Tandrelo", Library.ModuleInfo.Name, "ModuleInfo");
        }
    }
}
