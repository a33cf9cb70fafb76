using System;

namespace Tandrelo
{
    /// <summary>A failed library call: its status, and the OS error the call left.</summary>
    public class TandreloException : Exception
    {
        public TandreloException(string message, TandreloStatus status, int osError)
            : base(message)
        {
            Status = status;
            OsError = osError;
        }

        /// <summary>The status the library returned.</summary>
        public TandreloStatus Status { get; private set; }

        /// <summary>The Windows error code the call left (GetLastError), 0 when none.</summary>
        public int OsError { get; private set; }

        /// <summary>The bytes a receive had received before it failed (ReceiveChunked); null when none.</summary>
        public byte[] Received { get; internal set; }

        internal static TandreloException For(string call, TandreloStatus status, int osError)
        {
            string text = string.Format("{0}: {1} (0x{2:X8})", call, Library.StatusName(status), (uint)status);
            if (osError != 0) text += string.Format(", OS error {0}", osError);
            if (status == TandreloStatus.Timeout) return new TandreloTimeoutException(text, osError);
            return new TandreloException(text, status, osError);
        }
    }

    /// <summary>A transfer that did not complete in time (status Timeout). It derives from
    /// TandreloException, not from System.TimeoutException, so that one catch takes every failure.</summary>
    public class TandreloTimeoutException : TandreloException
    {
        public TandreloTimeoutException(string message, int osError)
            : base(message, TandreloStatus.Timeout, osError)
        {
        }
    }

    /// <summary>Tandrelo.dll could not be loaded: missing, of the other architecture, or refused by Windows.
    /// Status is IoError and OsError the loader's error (126 not found, 193 wrong architecture).</summary>
    public class TandreloLoadException : TandreloException
    {
        public TandreloLoadException(string message, string fileName, string architecture, int osError)
            : base(message, TandreloStatus.IoError, osError)
        {
            FileName = fileName;
            Architecture = architecture;
        }

        /// <summary>The file that was refused, or the name looked for when none was found.</summary>
        public string FileName { get; private set; }

        /// <summary>The process's architecture: "x86" or "x64".</summary>
        public string Architecture { get; private set; }
    }
}
