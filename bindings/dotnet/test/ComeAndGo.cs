// Devices that come and go: a KN-2700 (type 2, no other of its type attached) plugged in and
// pulled out by a sim_device_host of its own, which announces both as Windows does.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Tandrelo.Tests
{
    static partial class Program
    {
        static readonly TimeSpan Plugged = TimeSpan.FromSeconds(10);

        // A device plugged in while this lives: its host reads standard input until its end,
        // then pulls the device out again.
        sealed class PluggedDevice : IDisposable
        {
            readonly Process host;

            public PluggedDevice(string hostExe, DeviceType type)
            {
                var start = new ProcessStartInfo(hostExe, "--plug " + (int)type)
                {
                    UseShellExecute = false,
                    RedirectStandardInput = true,
                    RedirectStandardOutput = true,
                };
                host = Process.Start(start);
                for (string line; (line = host.StandardOutput.ReadLine()) != null;)
                {
                    if (line == "serving") return;
                    if (line.StartsWith((int)type + " ")) Path = line.Substring(line.IndexOf(' ') + 1);
                }
                throw new TestFailure("sim_device_host --plug " + (int)type + " did not start: exit " + host.ExitCode);
            }

            public string Path { get; private set; }

            public void Dispose()
            {
                host.StandardInput.Close();
                Assert.True(host.WaitForExit(10000), "sim_device_host did not end");
                Assert.Equal(0, host.ExitCode, "sim_device_host's exit code");
                host.Dispose();
            }
        }

        // Events as a watcher's handlers get them, for the test thread to wait for.
        sealed class Seen
        {
            readonly List<DeviceEventArgs> events = new List<DeviceEventArgs>();

            public void Add(object sender, DeviceEventArgs e)
            {
                lock (events)
                {
                    events.Add(e);
                    Monitor.PulseAll(events);
                }
            }

            public List<DeviceEventArgs> WaitFor(int count, int ms = 5000)
            {
                var clock = Stopwatch.StartNew();
                lock (events)
                {
                    while (events.Count < count && clock.ElapsedMilliseconds < ms)
                        Monitor.Wait(events, TimeSpan.FromMilliseconds(Math.Max(1, ms - clock.ElapsedMilliseconds)));
                    return events.ToList();
                }
            }
        }

        // The top-level windows of this process, hidden ones included.
        static class Windows
        {
            delegate bool EnumProc(IntPtr window, IntPtr user);

            [DllImport("user32.dll")]
            static extern bool EnumWindows(EnumProc proc, IntPtr user);

            [DllImport("user32.dll")]
            static extern uint GetWindowThreadProcessId(IntPtr window, out uint process);

            [DllImport("kernel32.dll")]
            static extern uint GetCurrentProcessId();

            public static int OfThisProcess()
            {
                uint self = GetCurrentProcessId();
                int count = 0;
                EnumProc proc = (window, user) =>
                {
                    uint owner;
                    GetWindowThreadProcessId(window, out owner);
                    if (owner == self) count++;
                    return true;
                };
                EnumWindows(proc, IntPtr.Zero);
                GC.KeepAlive(proc);
                return count;
            }

            // The library's thread destroys its window as it ends, a moment after the last Stop.
            public static bool Become(int count)
            {
                for (int i = 0; i < 100; i++)
                {
                    if (OfThisProcess() == count) return true;
                    Thread.Sleep(10);
                }
                return false;
            }
        }

        static string Describe(IEnumerable<DeviceEventArgs> events)
        {
            return "[" + string.Join(", ", events.Select(e => e.Change + " " + e.Type + " " + e.Path)) + "]";
        }

        static IEnumerable<KeyValuePair<string, Action>> ComeAndGoTests(string simHost)
        {
            var tests = new List<KeyValuePair<string, Action>>();
            Action<string, Action> add = (name, body) => tests.Add(new KeyValuePair<string, Action>(name, body));

            add("devices lists what is there without opening it; OpenPath opens the one named, once", () =>
            {
                DeviceInfo lmr = Library.Devices(DeviceType.LMR20).Single();
                Assert.Equal(DeviceType.LMR20, lmr.Type, "type");
                Assert.Equal(0x3B5D, (int)lmr.VendorId, "vendor id");
                Assert.True(lmr.ProductId != 0, "a product id");
                Assert.True(lmr.Serial.StartsWith("TDSIM", StringComparison.OrdinalIgnoreCase), "serial " + lmr.Serial);
                Assert.True(!lmr.Held, "held before an open");
                Assert.Equal(@"\\.\Kestrune0", Library.Devices(DeviceType.KT4100Kestrune).Single().Path, "the kernel-driver name");
                Assert.Equal("DALVORN Stub Device", Library.Devices(DeviceType.Stub).Single().Path, "the stub");
                DeviceInfo[] any = Library.Devices(DeviceType.Any).ToArray();
                Assert.True(any.Any(d => d.Type == DeviceType.LMR20) && any.Any(d => d.Type == DeviceType.KT4100Kestrune) &&
                            any.All(d => d.Type != DeviceType.Stub), "Any: " + string.Join(", ", any.Select(d => d.ToString())));
                Assert.Equal(0, Library.Devices(DeviceType.LMRFamily).Count, "a request that finds nothing");

                using (TandreloDevice device = TandreloDevice.OpenPath(DeviceType.LMR20, lmr.Path))
                {
                    Assert.Equal(DeviceType.LMR20, device.Type, "type opened");
                    Assert.True(Library.Devices(DeviceType.LMR20).Single().Held, "held while open");
                    device.Send(Ascii("PATH"), Long);
                    Assert.Bytes(Ascii("PATH"), device.Receive(16, Long), "pipe 0");
                    Assert.Bytes(Ascii("HTAP"), device.Receive(16, Long, 1), "pipe 1");
                    Assert.Fails(TandreloStatus.DeviceBusy, () => TandreloDevice.OpenPath(DeviceType.LMR20, lmr.Path), "a second open");
                }
                using (TandreloDevice stub = TandreloDevice.OpenPath(DeviceType.Stub, "DALVORN Stub Device"))
                {
                    stub.Send(Ascii("S"), Long);
                    Assert.Bytes(Ascii("S"), stub.Receive(16, Long), "the stub by its path");
                }
                Assert.Fails(TandreloStatus.NoDevice, () => TandreloDevice.OpenPath(DeviceType.KT4100Kestrune, @"\\.\Kestrune15"), "a name not there");
                Assert.Fails(TandreloStatus.NoDevice, () => TandreloDevice.OpenPath(DeviceType.KN2700, lmr.Path), "a path of another type");
                Assert.Throws<ArgumentNullException>(() => TandreloDevice.OpenPath(DeviceType.LMR20, null), "a null path");
            });

            add("WaitFor: a time-out while nothing is there, then the device that arrives", () =>
            {
                var clock = Stopwatch.StartNew();
                Assert.Throws<TandreloTimeoutException>(() => TandreloDevice.WaitFor(DeviceType.KN2700, TimeSpan.FromMilliseconds(300)), "nothing there");
                Assert.True(clock.ElapsedMilliseconds >= 250, "waited " + clock.ElapsedMilliseconds + " ms");

                Task<TandreloDevice> waiting = Task.Factory.StartNew(() => TandreloDevice.WaitFor(DeviceType.KN2700, Plugged),
                                                                     TaskCreationOptions.LongRunning);
                Thread.Sleep(300);
                Assert.True(!waiting.IsCompleted, "done before the plug: " + waiting.Status);
                using (var plugged = new PluggedDevice(simHost, DeviceType.KN2700))
                {
                    Assert.True(waiting.Wait(5000), "the wait did not end after the plug");
                    using (TandreloDevice device = waiting.Result)
                    {
                        Assert.Equal(DeviceType.KN2700, device.Type, "type");
                        Assert.Equal(plugged.Path, Library.Devices(DeviceType.KN2700).Single().Path, "the path plugged");
                        device.Send(Ascii("WAITED"), Long);
                        Assert.Bytes(Ascii("WAITED"), device.Receive(16, Long), "the device waited for");
                    }
                }
            });

            add("WaitForAsync: a device there at once, a time-out, a cancel, then the device that arrives", () =>
            {
                using (TandreloDevice there = TandreloDevice.WaitForAsync(DeviceType.KT4100Kestrune, TimeSpan.Zero).Result)
                    Assert.Equal(DeviceType.KT4100Kestrune, there.Type, "a device there");
                var clock = Stopwatch.StartNew();
                Assert.Throws<TandreloTimeoutException>(
                    () => TandreloDevice.WaitForAsync(DeviceType.KN2700, TimeSpan.FromMilliseconds(300)).GetAwaiter().GetResult(), "nothing there");
                Assert.True(clock.ElapsedMilliseconds >= 250, "waited " + clock.ElapsedMilliseconds + " ms");
                using (var cancel = new CancellationTokenSource(TimeSpan.FromMilliseconds(300)))
                {
                    Task<TandreloDevice> cancelled = TandreloDevice.WaitForAsync(DeviceType.KN2700, Plugged, cancel.Token);
                    try { cancelled.Wait(3000); } catch (AggregateException) { }
                    Assert.Equal(TaskStatus.Canceled, cancelled.Status, "after the cancel");
                }

                Task<TandreloDevice> arriving = TandreloDevice.WaitForAsync(DeviceType.KN2700, Plugged);
                Thread.Sleep(300);
                Assert.True(!arriving.IsCompleted, "done before the plug: " + arriving.Status);
                using (var plugged = new PluggedDevice(simHost, DeviceType.KN2700))
                {
                    Assert.True(arriving.Wait(5000), "the wait did not end after the plug");
                    using (TandreloDevice device = arriving.Result)
                    {
                        Assert.Equal(DeviceType.KN2700, device.Type, "type");
                        device.Send(Ascii("ASYNC"), Long);
                        Assert.Bytes(Ascii("ASYNC"), device.Receive(16, Long), "the device waited for");
                    }
                }
            });

            add("a watcher hears the arrival (its handler opens the path) and the removal, and ends a receive in flight", () =>
            {
                var seen = new Seen();
                var opened = new List<string>();
                var stopsItself = new Seen();
                using (var watcher = new DeviceWatcher(DeviceType.KN2700))
                using (var once = new DeviceWatcher(DeviceType.Any))
                {
                    watcher.Arrived += (sender, e) =>
                    {
                        try
                        {
                            using (TandreloDevice opening = TandreloDevice.OpenPath(e.Type, e.Path)) opened.Add("ok");
                        }
                        catch (TandreloException failure)
                        {
                            opened.Add(failure.Status.ToString());
                        }
                        seen.Add(sender, e);
                    };
                    watcher.Removed += seen.Add;
                    // Stops itself at its first event: the removal must not reach it.
                    once.Arrived += (sender, e) =>
                    {
                        ((DeviceWatcher)sender).Stop();
                        stopsItself.Add(sender, e);
                    };
                    once.Removed += stopsItself.Add;
                    watcher.Start();
                    once.Start();
                    Assert.Throws<InvalidOperationException>(() => watcher.Start(), "a second start");
                    Task<byte[]> pending;
                    string path;
                    TandreloDevice device;
                    using (var plugged = new PluggedDevice(simHost, DeviceType.KN2700))
                    {
                        path = plugged.Path;
                        List<DeviceEventArgs> events = seen.WaitFor(1);
                        Assert.Equal(1, events.Count, "arrivals " + Describe(events));
                        Assert.Equal(DeviceChange.Arrived, events[0].Change, "the arrival");
                        Assert.Equal(DeviceType.KN2700, events[0].Type, "its type");
                        Assert.Equal(path, events[0].Path, "its path");
                        Assert.Equal("ok", string.Join(" ", opened), "the open inside the handler");
                        Assert.Equal(DeviceChange.Arrived, stopsItself.WaitFor(1).Single().Change, "the watcher that stops itself");
                        Assert.True(!once.IsRunning, "stopped from inside its handler");

                        device = TandreloDevice.OpenPath(DeviceType.KN2700, path);
                        pending = device.ReceiveAsync(16, Timeout.InfiniteTimeSpan);
                        Thread.Sleep(200);
                        Assert.True(!pending.IsCompleted, "the receive ended early: " + pending.Status);
                    }
                    var clock = Stopwatch.StartNew();
                    List<DeviceEventArgs> all = seen.WaitFor(2);
                    Assert.Equal(2, all.Count, "events " + Describe(all));
                    Assert.True(all[1].Change == DeviceChange.Removed && all[1].Path == path, "the removal: " + Describe(all));
                    try { pending.Wait(3000); } catch (AggregateException) { }
                    Assert.Equal(TaskStatus.Faulted, pending.Status, "the receive in flight after the removal");
                    Assert.True(pending.Exception.InnerException is TandreloException, pending.Exception.InnerException.ToString());
                    Assert.True(clock.ElapsedMilliseconds < 3000, "it ended after " + clock.ElapsedMilliseconds + " ms");
                    device.Dispose();
                    watcher.Stop();
                    Assert.True(!watcher.IsRunning, "stopped");
                    Thread.Sleep(200);
                    Assert.Equal(1, stopsItself.WaitFor(1, 0).Count, "events after the stop inside the handler");
                }
            });

            add("a watcher with includePresent reports what is there; a handler's exception stops it and comes out of Stop", () =>
            {
                var seen = new Seen();
                using (var watcher = new DeviceWatcher(DeviceType.Stub, includePresent: true))
                {
                    watcher.Arrived += (sender, e) =>
                    {
                        seen.Add(sender, e);
                        throw new InvalidOperationException("from the handler");
                    };
                    watcher.Start();
                    DeviceEventArgs present = seen.WaitFor(1).Single();
                    Assert.True(present.Change == DeviceChange.Arrived && present.Type == DeviceType.Stub &&
                                present.Path == "DALVORN Stub Device", "present: " + Describe(new[] { present }));
                    for (int i = 0; i < 50 && watcher.IsRunning; i++) Thread.Sleep(20);
                    Assert.True(!watcher.IsRunning, "the exception stopped it");
                    var thrown = Assert.Throws<InvalidOperationException>(() => watcher.Stop(), "Stop");
                    Assert.Equal("from the handler", thrown.Message, "the handler's exception");
                    watcher.Stop();
                    // It can start again.
                    watcher.Start();
                    Assert.Equal(2, seen.WaitFor(2).Count, "the second start's present device");
                }
                Assert.Fails(TandreloStatus.BadParameter, () => new DeviceWatcher(DeviceType.LMRFamily).Start(), "a type that is no type");
            });
            // A watch has the library start a thread and make a hidden window, and end both at the
            // last Stop: the window tells whether a watch is left, and one handle kept per watch
            // shows as 8 more.
            add("watchers and waits that have ended leave no watch and no handle behind", () =>
            {
                int none = Windows.OfThisProcess();
                Action cycle = () =>
                {
                    for (int i = 0; i < 4; i++)
                    {
                        Assert.Throws<TandreloTimeoutException>(
                            () => TandreloDevice.WaitForAsync(DeviceType.KN2700, TimeSpan.FromMilliseconds(20)).GetAwaiter().GetResult(), "wait " + i);
                        Assert.True(Windows.Become(none), "the wait's watch is left: " + Windows.OfThisProcess() + " windows");
                        var seen = new Seen();
                        using (var watcher = new DeviceWatcher(DeviceType.Stub, includePresent: true))
                        {
                            watcher.Arrived += seen.Add;
                            watcher.Start();
                            Assert.Equal(1, seen.WaitFor(1).Count, "watch " + i);
                            int running = Windows.OfThisProcess();
                            Assert.True(running > none, "windows while a watch runs: " + running + ", none running: " + none);
                        }
                        Assert.True(Windows.Become(none), "the watch is left: " + Windows.OfThisProcess() + " windows");
                    }
                };
                cycle();
                int before = Handles.AfterCollection();
                cycle();
                cycle();
                int after = Handles.AfterCollection();
                Assert.True(after - before <= 3, string.Format("handles of the process: {0} before 16 more watches, {1} after", before, after));
            });
            return tests;
        }
    }
}
