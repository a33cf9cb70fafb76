using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace Tandrelo
{
    /// <summary>A device that is there, as <see cref="Library.Devices"/> finds it without opening it.</summary>
    public sealed class DeviceInfo
    {
        internal DeviceInfo(DeviceType type, int instance, string path, ushort vendorId, ushort productId,
                            string serial, bool held)
        {
            Type = type;
            Instance = instance;
            Path = path;
            VendorId = vendorId;
            ProductId = productId;
            Serial = serial;
            Held = held;
        }

        /// <summary>The concrete type.</summary>
        public DeviceType Type { get; private set; }
        /// <summary>The instance, as <see cref="Library.DevicePath"/> counts it.</summary>
        public int Instance { get; private set; }
        /// <summary>The path, for <see cref="TandreloDevice.OpenPath"/>.</summary>
        public string Path { get; private set; }
        /// <summary>0 where the path carries none.</summary>
        public ushort VendorId { get; private set; }
        /// <summary>0 where the path carries none.</summary>
        public ushort ProductId { get; private set; }
        /// <summary>The serial number the path carries, "" where none.</summary>
        public string Serial { get; private set; }
        /// <summary>Claimed by an open in this or another process.</summary>
        public bool Held { get; private set; }

        public override string ToString()
        {
            return string.Format("{0} #{1} {2}{3}", Type, Instance, Path, Held ? " (held)" : "");
        }
    }

    public enum DeviceChange
    {
        Arrived = 1,
        Removed = 2,
    }

    /// <summary>One arrival or removal that a <see cref="DeviceWatcher"/> reports.</summary>
    public sealed class DeviceEventArgs : EventArgs
    {
        internal DeviceEventArgs(DeviceChange change, DeviceType type, string path)
        {
            Change = change;
            Type = type;
            Path = path;
        }

        public DeviceChange Change { get; private set; }
        /// <summary>The concrete type of the device.</summary>
        public DeviceType Type { get; private set; }
        /// <summary>Its path, for <see cref="TandreloDevice.OpenPath"/>.</summary>
        public string Path { get; private set; }
    }

    /// <summary>Reports devices of a type (or a request: Any, KT4100Family, KL73Family; Stub) as
    /// they arrive and leave. Subscribe to <see cref="Arrived"/> and <see cref="Removed"/>, then
    /// <see cref="Start"/>; <see cref="Stop"/> or Dispose ends it. An arrival is reported once the
    /// device can be opened, so OpenPath from the handler works. The handlers run on a thread of
    /// the library, one event at a time for every watcher of the process, in the order things
    /// happened: keep them short. A started watcher stays alive while it runs, referenced or not.</summary>
    public sealed class DeviceWatcher : IDisposable
    {
        const uint WatchPresent = 1;

        // One callback for every watch, never collected: the library may call it at any time.
        static readonly NativeApi.DeviceEventProc s_event = OnEvent;

        readonly DeviceType type;
        readonly bool includePresent;
        // Null when not running.
        Running running;
        Exception thrown;
        bool disposed;

        /// <param name="type">the type or request to watch</param>
        /// <param name="includePresent">report the devices already there as arrivals first</param>
        public DeviceWatcher(DeviceType type, bool includePresent = false)
        {
            this.type = type;
            this.includePresent = includePresent;
        }

        public DeviceType Type
        {
            get { return type; }
        }

        public event EventHandler<DeviceEventArgs> Arrived;
        public event EventHandler<DeviceEventArgs> Removed;

        /// <summary>True from Start until Stop, or until a handler threw.</summary>
        public bool IsRunning
        {
            get { return Volatile.Read(ref running) != null; }
        }

        /// <summary>Starts the watch. A watcher runs once at a time; after Stop it can start again.</summary>
        public void Start()
        {
            if (disposed) throw new ObjectDisposedException(GetType().FullName);
            NativeApi api = NativeApi.Instance;
            var run = new Running(this);
            if (Interlocked.CompareExchange(ref running, run, null) != null)
            {
                run.Free();
                throw new InvalidOperationException("the watcher runs already");
            }
            thrown = null;
            uint status = api.WatchDevices((int)type, includePresent ? WatchPresent : 0, s_event,
                                           GCHandle.ToIntPtr(run.Root), run.Cell);
            if (status != 0)
            {
                Interlocked.CompareExchange(ref running, null, run);
                run.Free();
                throw TandreloException.For("DeviceWatcher.Start", (TandreloStatus)status, 0);
            }
        }

        /// <summary>Ends the watch: once it returns no handler runs for it, nor is called again.
        /// From inside a handler it returns at once, and no later event comes. It waits for a
        /// handler running on another thread: a handler must not wait for the thread that stops
        /// it. An exception that a handler threw (which stopped the watcher) comes out here.</summary>
        public void Stop()
        {
            End();
            Exception failure = Interlocked.Exchange(ref thrown, null);
            if (failure != null) ExceptionDispatchInfo.Capture(failure).Throw();
        }

        /// <summary>As Stop, but a handler's exception is not thrown.</summary>
        public void Dispose()
        {
            disposed = true;
            End();
        }

        void End()
        {
            Running run = Interlocked.Exchange(ref running, null);
            if (run == null) return;
            NativeApi.Instance.UnwatchDevices(Marshal.ReadIntPtr(run.Cell));
            // No later call of the callback for this watch: its root can go.
            run.Free();
        }

        // What one run holds: the root that keeps the watcher alive while the library may call it,
        // and the unmanaged cell that the library writes the watch's value into before the first
        // event, so that a handler can stop the watcher before Start has returned.
        sealed class Running
        {
            internal readonly GCHandle Root;
            internal readonly IntPtr Cell;

            internal Running(DeviceWatcher watcher)
            {
                Cell = Marshal.AllocHGlobal(IntPtr.Size);
                Marshal.WriteIntPtr(Cell, IntPtr.Zero);
                Root = GCHandle.Alloc(watcher);
            }

            internal void Free()
            {
                Root.Free();
                Marshal.FreeHGlobal(Cell);
            }
        }

        static void OnEvent(IntPtr user, uint kind, int type, IntPtr path)
        {
            var watcher = (DeviceWatcher)GCHandle.FromIntPtr(user).Target;
            var args = new DeviceEventArgs((DeviceChange)kind, (DeviceType)type, Marshal.PtrToStringAnsi(path));
            EventHandler<DeviceEventArgs> handler = kind == (uint)DeviceChange.Arrived ? watcher.Arrived : watcher.Removed;
            if (handler == null) return;
            try
            {
                handler(watcher, args);
            }
            catch (Exception e)
            {
                // It must not unwind through the library's frames: kept for Stop, and the watch ends.
                Interlocked.CompareExchange(ref watcher.thrown, e, null);
                watcher.End();
            }
        }
    }
}
