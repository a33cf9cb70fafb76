using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;

namespace Tandrelo
{
    // The library's calls, bound by GetProcAddress in the Tandrelo.dll that NativeLoader loaded, so
    // that no runtime's own probing (which differs between .NET Framework and .NET Core) can pick
    // another file. Handles, buffers and the callback's user value are pointer-wide; the rest 32 bits.
    internal sealed unsafe class NativeApi
    {
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint GetLastErrorFn(IntPtr device);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void GetModuleInfoFn(byte* info);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint GetDriverIdNameFn(int type, byte* name, ref int length);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint GetDevicePathFn(int type, int instance, byte* buffer, ref int length);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate IntPtr GetStatusNameFn(uint status);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint OpenDeviceFn(out IntPtr device, ref int type);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint OpenDeviceSingleFn(out IntPtr device, ref int type, uint timeout);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint CloseDeviceFn(IntPtr device);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint SendDataFn(IntPtr device, byte* data, ref uint length, uint timeout);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint RecvDataPipeFn(IntPtr device, uint pipe, byte* buffer, ref uint length, uint timeout);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint RecvDualPipeFn(IntPtr device, uint pipeA, byte* bufferA, ref int lengthA,
            out uint statusA, uint pipeB, byte* bufferB, ref int lengthB, out uint statusB, uint timeout);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void ProgressFn(UIntPtr user, uint total);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint RecvDataExFn(IntPtr device, byte* buffer, ref uint length, uint timeout,
            ProgressFn progress, UIntPtr user);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate int RecvPipeFn(IntPtr device, uint pipe, IntPtr buffer, uint length, IntPtr transferred,
            IntPtr overlapped);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate int GetRecvOverlappedResultFn(IntPtr device, uint pipe, IntPtr overlapped,
            out uint transferred, int wait);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate int GetRecvCancelFn(IntPtr device, uint pipe);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate int ControlTransferFn(IntPtr device, byte* setup, byte* buffer, uint length,
            out uint transferred, IntPtr overlapped);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint SendStrcodeFn(IntPtr device, byte* text, uint timeout);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint RecvStrcodePipeFn(IntPtr device, uint pipe, byte* text, ref uint count, uint timeout);

        // Submitted transfers. The callback's user value names a GCHandle of the transfer's state.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void TransferProc(IntPtr user, IntPtr transfer, uint status, uint length);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint SubmitFn(IntPtr device, uint pipe, IntPtr buffer, uint length, uint timeout,
            TransferProc proc, IntPtr user, out IntPtr transfer);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint CancelTransferFn(IntPtr transfer);

        // Devices that come and go.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint GetDeviceInfoFn(int type, int instance, byte* info);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint OpenDevicePathFn(out IntPtr device, int type, byte* path);
        [UnmanagedFunctionPointer(CallingConvention.StdCall, SetLastError = true)]
        internal delegate uint WaitForDeviceFn(out IntPtr device, ref int type, uint timeout);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void DeviceEventProc(IntPtr user, uint kind, int type, IntPtr path);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint WatchDevicesFn(int type, uint flags, DeviceEventProc proc, IntPtr user, IntPtr watch);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint UnwatchDevicesFn(IntPtr watch);

        internal GetLastErrorFn GetLastError;
        internal GetModuleInfoFn GetModuleInfo;
        internal GetDriverIdNameFn GetDriverIdName;
        internal GetDevicePathFn GetDevicePath;
        internal GetStatusNameFn GetStatusName;
        internal OpenDeviceFn OpenDevice;
        internal OpenDeviceSingleFn OpenDeviceSingle;
        internal CloseDeviceFn CloseDevice;
        internal SendDataFn SendData;
        internal RecvDataPipeFn RecvDataPipe;
        // As RecvDataPipe, but a Timeout writes no log line: for polling.
        internal RecvDataPipeFn RecvDammyPipe;
        internal RecvDualPipeFn RecvDualPipe;
        internal RecvDataExFn RecvDataEx;
        internal RecvPipeFn RecvPipe;
        internal GetRecvOverlappedResultFn GetRecvOverlappedResult;
        internal GetRecvCancelFn GetRecvCancel;
        internal ControlTransferFn ControlTransfer;
        internal SendStrcodeFn SendStrcode;
        internal RecvStrcodePipeFn RecvStrcodePipe;
        internal SubmitFn SubmitRecv;
        internal SubmitFn SubmitSend;
        internal CancelTransferFn CancelTransfer;
        internal GetDeviceInfoFn GetDeviceInfo;
        internal OpenDevicePathFn OpenDevicePath;
        internal WaitForDeviceFn WaitForDevice;
        internal WatchDevicesFn WatchDevices;
        internal UnwatchDevicesFn UnwatchDevices;

        internal string FileName;

        static NativeApi s_api;

        // Loaded on the first call. Two threads may both load: LoadLibrary counts the module once
        // more and one table wins, so no lock is needed.
        internal static NativeApi Instance
        {
            get
            {
                NativeApi api = Volatile.Read(ref s_api);
                if (api != null) return api;
                api = NativeLoader.Load();
                return Interlocked.CompareExchange(ref s_api, api, null) ?? api;
            }
        }

        internal static NativeApi Bind(IntPtr module, string fileName, string architecture)
        {
            var api = new NativeApi { FileName = fileName };
            api.GetLastError = Get<GetLastErrorFn>(module, "Tandrelo_GetLastError", fileName, architecture);
            api.GetModuleInfo = Get<GetModuleInfoFn>(module, "Tandrelo_GetModuleInfo", fileName, architecture);
            api.GetDriverIdName = Get<GetDriverIdNameFn>(module, "Tandrelo_GetDriverIdName", fileName, architecture);
            api.GetDevicePath = Get<GetDevicePathFn>(module, "Tandrelo_GetDevicePath", fileName, architecture);
            api.GetStatusName = Get<GetStatusNameFn>(module, "Tandrelo_GetStatusName", fileName, architecture);
            api.OpenDevice = Get<OpenDeviceFn>(module, "Tandrelo_OpenDevice", fileName, architecture);
            api.OpenDeviceSingle = Get<OpenDeviceSingleFn>(module, "Tandrelo_OpenDeviceSingle", fileName, architecture);
            api.CloseDevice = Get<CloseDeviceFn>(module, "Tandrelo_CloseDevice", fileName, architecture);
            api.SendData = Get<SendDataFn>(module, "Tandrelo_SendData", fileName, architecture);
            api.RecvDataPipe = Get<RecvDataPipeFn>(module, "Tandrelo_RecvDataPipe", fileName, architecture);
            api.RecvDammyPipe = Get<RecvDataPipeFn>(module, "Tandrelo_RecvDammyPipe", fileName, architecture);
            api.RecvDualPipe = Get<RecvDualPipeFn>(module, "Tandrelo_RecvDualPipe", fileName, architecture);
            api.RecvDataEx = Get<RecvDataExFn>(module, "Tandrelo_RecvDataEx", fileName, architecture);
            api.RecvPipe = Get<RecvPipeFn>(module, "Tandrelo_RecvPipe", fileName, architecture);
            api.GetRecvOverlappedResult = Get<GetRecvOverlappedResultFn>(module, "Tandrelo_GetRecvOverlappedResult", fileName, architecture);
            api.GetRecvCancel = Get<GetRecvCancelFn>(module, "Tandrelo_GetRecvCancel", fileName, architecture);
            api.ControlTransfer = Get<ControlTransferFn>(module, "Tandrelo_ControlTransfer", fileName, architecture);
            api.SendStrcode = Get<SendStrcodeFn>(module, "Tandrelo_SendStrcode", fileName, architecture);
            api.RecvStrcodePipe = Get<RecvStrcodePipeFn>(module, "Tandrelo_RecvStrcodePipe", fileName, architecture);
            api.SubmitRecv = Get<SubmitFn>(module, "Tandrelo_SubmitRecv", fileName, architecture);
            api.SubmitSend = Get<SubmitFn>(module, "Tandrelo_SubmitSend", fileName, architecture);
            api.CancelTransfer = Get<CancelTransferFn>(module, "Tandrelo_CancelTransfer", fileName, architecture);
            api.GetDeviceInfo = Get<GetDeviceInfoFn>(module, "Tandrelo_GetDeviceInfo", fileName, architecture);
            api.OpenDevicePath = Get<OpenDevicePathFn>(module, "Tandrelo_OpenDevicePath", fileName, architecture);
            api.WaitForDevice = Get<WaitForDeviceFn>(module, "Tandrelo_WaitForDevice", fileName, architecture);
            api.WatchDevices = Get<WatchDevicesFn>(module, "Tandrelo_WatchDevices", fileName, architecture);
            api.UnwatchDevices = Get<UnwatchDevicesFn>(module, "Tandrelo_UnwatchDevices", fileName, architecture);
            return api;
        }

        static T Get<T>(IntPtr module, string name, string fileName, string architecture) where T : class
        {
            IntPtr address = Kernel32.GetProcAddress(module, name);
            if (address == IntPtr.Zero)
            {
                int error = Marshal.GetLastWin32Error();
                throw new TandreloLoadException(
                    string.Format("{0} ({1}) has no export {2}: not a Tandrelo.dll this package can use",
                                  fileName, architecture, name),
                    fileName, architecture, error);
            }
            return (T)(object)Marshal.GetDelegateForFunctionPointer(address, typeof(T));
        }
    }

    internal static class Kernel32
    {
        internal const uint LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        internal static extern IntPtr LoadLibraryExW(string fileName, IntPtr reserved, uint flags);

        [DllImport("kernel32.dll", CharSet = CharSet.Ansi, SetLastError = true, BestFitMapping = false)]
        internal static extern IntPtr GetProcAddress(IntPtr module, string name);
    }

    // Finds the Tandrelo.dll of the process's architecture and loads it by its full path, before the
    // first call. The package carries runtimes/win-x86/native/Tandrelo.dll and
    // runtimes/win-x64/native/Tandrelo.dll; .NET Core copies the right one beside the application
    // or names its folder in NATIVE_DLL_SEARCH_DIRECTORIES; .NET Framework probes neither, and the
    // package's build targets copy both runtimes folders beside the application.
    internal static class NativeLoader
    {
        internal const string DllName = "Tandrelo.dll";
        const ushort MachineX86 = 0x014c;
        const ushort MachineX64 = 0x8664;

        internal static string Architecture
        {
            get { return IntPtr.Size == 8 ? "x64" : "x86"; }
        }

        internal static NativeApi Load()
        {
            string architecture = Architecture;
            ushort wanted = IntPtr.Size == 8 ? MachineX64 : MachineX86;
            var tried = new List<string>();
            var seen = new HashSet<string>(StringComparer.OrdinalIgnoreCase);
            string wrong = null;
            ushort wrongMachine = 0;
            foreach (string candidate in Candidates(architecture))
            {
                if (!seen.Add(candidate)) continue;
                tried.Add(candidate);
                if (!File.Exists(candidate)) continue;
                ushort machine = MachineOf(candidate);
                if (machine != wanted)
                {
                    // A later folder may hold the right one; this one is named if none does.
                    if (wrong == null) { wrong = candidate; wrongMachine = machine; }
                    continue;
                }
                IntPtr module = Kernel32.LoadLibraryExW(candidate, IntPtr.Zero, Kernel32.LOAD_WITH_ALTERED_SEARCH_PATH);
                if (module == IntPtr.Zero)
                {
                    int error = Marshal.GetLastWin32Error();
                    throw new TandreloLoadException(
                        string.Format("cannot load {0} into this {1} process: Windows error {2}", candidate,
                                      architecture, error),
                        candidate, architecture, error);
                }
                return NativeApi.Bind(module, candidate, architecture);
            }
            if (wrong != null)
            {
                const int ErrorBadExeFormat = 193;
                throw new TandreloLoadException(
                    string.Format("{0} is {1}, but this process is {2}: it needs runtimes\\win-{2}\\native\\{3}",
                                  wrong, Describe(wrongMachine), architecture, DllName),
                    wrong, architecture, ErrorBadExeFormat);
            }
            const int ErrorModNotFound = 126;
            throw new TandreloLoadException(
                string.Format("{0} for {1} not found; looked for {2}", DllName, architecture,
                              string.Join(", ", tried.ToArray())),
                DllName, architecture, ErrorModNotFound);
        }

        static IEnumerable<string> Candidates(string architecture)
        {
            string assemblyDir = null;
            try
            {
                string location = typeof(NativeLoader).Assembly.Location;
                if (!string.IsNullOrEmpty(location)) assemblyDir = Path.GetDirectoryName(location);
            }
            catch (NotSupportedException)
            {
                // Loaded from memory: the application's folder stands in.
            }
            string baseDir = AppDomain.CurrentDomain.BaseDirectory;
            string runtime = Path.Combine(Path.Combine(Path.Combine("runtimes", "win-" + architecture), "native"), DllName);

            if (assemblyDir != null) yield return Path.Combine(assemblyDir, runtime);
            if (!string.IsNullOrEmpty(baseDir)) yield return Path.Combine(baseDir, runtime);
            // .NET Core: the folders its dependency file names, the package's own runtimes folder among them.
            string searched = AppContext.GetData("NATIVE_DLL_SEARCH_DIRECTORIES") as string;
            if (searched != null)
            {
                foreach (string dir in searched.Split(new[] { Path.PathSeparator }, StringSplitOptions.RemoveEmptyEntries))
                    yield return Path.Combine(dir, DllName);
            }
            if (assemblyDir != null) yield return Path.Combine(assemblyDir, DllName);
            if (!string.IsNullOrEmpty(baseDir)) yield return Path.Combine(baseDir, DllName);
        }

        // The machine field of a PE file's header; 0 when the file is no PE image.
        static ushort MachineOf(string file)
        {
            try
            {
                using (var stream = new FileStream(file, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
                using (var reader = new BinaryReader(stream))
                {
                    if (stream.Length < 0x40 || reader.ReadUInt16() != 0x5A4D) return 0;
                    stream.Position = 0x3C;
                    int at = reader.ReadInt32();
                    if (at < 0 || at > stream.Length - 6) return 0;
                    stream.Position = at;
                    if (reader.ReadUInt32() != 0x00004550) return 0;
                    return reader.ReadUInt16();
                }
            }
            catch (IOException)
            {
                return 0;
            }
            catch (UnauthorizedAccessException)
            {
                return 0;
            }
        }

        static string Describe(ushort machine)
        {
            switch (machine)
            {
                case MachineX86: return "a DLL for x86";
                case MachineX64: return "a DLL for x64";
                case 0: return "not a Windows DLL";
                default: return string.Format("a DLL for another machine (0x{0:X4})", machine);
            }
        }
    }
}
