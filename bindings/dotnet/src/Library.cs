using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Tandrelo
{
    /// <summary>The library's name and version, as Tandrelo_GetModuleInfo reports them.</summary>
    public struct ModuleInfo
    {
        public ModuleInfo(string name, string version)
            : this()
        {
            Name = name;
            Version = version;
        }

        public string Name { get; private set; }
        public string Version { get; private set; }

        public override string ToString()
        {
            return Name + " " + Version;
        }
    }

    /// <summary>Calls that concern the library rather than one device.</summary>
    public static unsafe class Library
    {
        /// <summary>The full path of the Tandrelo.dll this process loaded (loading it on first use).</summary>
        public static string DllPath
        {
            get { return NativeApi.Instance.FileName; }
        }

        /// <summary>The name and version of the loaded Tandrelo.dll.</summary>
        public static ModuleInfo ModuleInfo
        {
            get
            {
                byte* info = stackalloc byte[32];
                for (int i = 0; i < 32; i++) info[i] = 0;
                NativeApi.Instance.GetModuleInfo(info);
                return new ModuleInfo(Ansi(info, 16), Ansi(info + 16, 16));
            }
        }

        /// <summary>The concrete device types 0 to 14 and their names.</summary>
        public static IReadOnlyDictionary<DeviceType, string> DeviceTypes
        {
            get
            {
                NativeApi api = NativeApi.Instance;
                var types = new Dictionary<DeviceType, string>();
                byte* name = stackalloc byte[64];
                for (int type = 0; type <= 14; type++)
                {
                    int length = 64;
                    if (api.GetDriverIdName(type, name, ref length) == 0 && length < 64)
                        types.Add((DeviceType)type, Ansi(name, length));
                }
                return types;
            }
        }

        /// <summary>The path that instance 0 to 15 of a type resolves to, opening nothing; null when
        /// there is none (no such device attached, or a type without paths).</summary>
        public static string DevicePath(DeviceType type, int instance)
        {
            if (instance < 0 || instance > 15) throw new ArgumentOutOfRangeException("instance", instance, "0 to 15");
            byte* path = stackalloc byte[256];
            int length = 256;
            uint status = NativeApi.Instance.GetDevicePath((int)type, instance, path, ref length);
            if (status == (uint)TandreloStatus.NoDevice) return null;
            if (status != 0) throw TandreloException.For("DevicePath", (TandreloStatus)status, 0);
            return Ansi(path, Math.Min(length, 255));
        }

        /// <summary>The devices of a type that are there, opening none; for a request (Any,
        /// KT4100Family, KL73Family) those of each type it tries, in its order; none for LMRFamily.</summary>
        public static IReadOnlyList<DeviceInfo> Devices(DeviceType type)
        {
            NativeApi api = NativeApi.Instance;
            var found = new List<DeviceInfo>();
            const int Size = 408, PathAt = 12, VendorAt = 272, SerialAt = 276, HeldAt = 404;
            byte* info = stackalloc byte[Size];
            foreach (DeviceType concrete in ConcreteTypes(type))
            {
                for (int instance = 0; instance < 16; instance++)
                {
                    for (int i = 0; i < Size; i++) info[i] = 0;
                    *(uint*)info = Size;
                    uint status = api.GetDeviceInfo((int)concrete, instance, info);
                    if (status == (uint)TandreloStatus.NoDevice) continue;
                    if (status != 0) throw TandreloException.For("Devices", (TandreloStatus)status, 0);
                    found.Add(new DeviceInfo((DeviceType)(*(int*)(info + 4)), *(int*)(info + 8),
                                             Ansi(info + PathAt, VendorAt - PathAt), *(ushort*)(info + VendorAt),
                                             *(ushort*)(info + VendorAt + 2), Ansi(info + SerialAt, HeldAt - SerialAt),
                                             *(uint*)(info + HeldAt) != 0));
                }
            }
            return found;
        }

        // The concrete types a request tries, as the opens expand it.
        static DeviceType[] ConcreteTypes(DeviceType type)
        {
            switch (type)
            {
                case DeviceType.Any:
                    return new[]
                    {
                        DeviceType.KT62D, DeviceType.KN2700, DeviceType.KV300, DeviceType.LMR20, DeviceType.KL73T,
                        DeviceType.LMR21, DeviceType.KT4100Kestrune, DeviceType.KT4100WinUsb, DeviceType.KT73,
                        DeviceType.KT6200, DeviceType.Q900, DeviceType.KT9400,
                    };
                case DeviceType.KT4100Family:
                    return new[] { DeviceType.KT4100Kestrune, DeviceType.KT4100WinUsb, DeviceType.KT6200, DeviceType.Stub };
                case DeviceType.KL73Family:
                    return new[] { DeviceType.KL73T, DeviceType.KT73 };
                case DeviceType.LMRFamily:
                    return new DeviceType[0];
                default:
                    return new[] { type };
            }
        }

        /// <summary>The short name of a status ("Ok", "Timeout", ...); "Unknown" for other values.</summary>
        public static string StatusName(TandreloStatus status)
        {
            return Marshal.PtrToStringAnsi(NativeApi.Instance.GetStatusName((uint)status));
        }

        internal static string Ansi(byte* text, int max)
        {
            int length = 0;
            while (length < max && text[length] != 0) length++;
            return Marshal.PtrToStringAnsi((IntPtr)text, length);
        }
    }
}
