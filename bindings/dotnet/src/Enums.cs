namespace Tandrelo
{
    /// <summary>What a library call reports; every failure is thrown as a <see cref="TandreloException"/>.</summary>
    public enum TandreloStatus : uint
    {
        Ok = 0x00000000,
        /// <summary>The OS or the driver refused a request (also: the DLL could not be loaded).</summary>
        IoError = 0x20210001,
        /// <summary>Nothing found to open; the device is broken; nothing to close.</summary>
        NoDevice = 0x20210002,
        /// <summary>The handle is not an open device.</summary>
        BadHandle = 0x20210003,
        /// <summary>Null pointer, zero length, type out of range.</summary>
        BadParameter = 0x20210004,
        /// <summary>All 16 device slots taken, or out of memory.</summary>
        NoMemory = 0x20210005,
        /// <summary>The event of an overlapped transfer could not be made.</summary>
        NoEvent = 0x20210006,
        /// <summary>Claimed by another open (single open only).</summary>
        DeviceBusy = 0x2021000E,
        /// <summary>The transfer did not complete in time.</summary>
        Timeout = 0x2021000F,
        /// <summary>A submitted transfer was cancelled by the application or by its device's close.</summary>
        Cancelled = 0x20210010,
        /// <summary>A submitted transfer still runs: its wait ran out first.</summary>
        Pending = 0x20210011,
    }

    /// <summary>Device type codes. Any, KT4100Family and KL73Family are requests that expand into concrete types.</summary>
    public enum DeviceType
    {
        /// <summary>The stub device program, its host named in Tandrelo.ini beside the DLL.</summary>
        Stub = -2,
        /// <summary>Types 0 to 14 in order (never the stub).</summary>
        Any = -1,
        /// <summary>Tries KT4100Kestrune, KT4100WinUsb, KT6200, then the stub.</summary>
        KT4100Family = 0,
        KT62D = 1,
        KN2700 = 2,
        KV300 = 3,
        /// <summary>Three sub-paths: writes on \0, reads on \1 and \2.</summary>
        LMR20 = 4,
        KL73T = 5,
        LMR21 = 6,
        /// <summary>Finds nothing.</summary>
        LMRFamily = 7,
        /// <summary>\\.\Kestrune0 to \\.\Kestrune15.</summary>
        KT4100Kestrune = 8,
        KT4100WinUsb = 9,
        /// <summary>Tries KL73T, then KT73.</summary>
        KL73Family = 10,
        KT73 = 11,
        KT6200 = 12,
        Q900 = 13,
        KT9400 = 14,
    }
}
