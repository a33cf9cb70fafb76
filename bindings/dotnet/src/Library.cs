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
