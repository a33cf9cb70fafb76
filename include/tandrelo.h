/*
 * Tandrelo: one handle-based interface for exchanging byte buffers with the
 * maker's USB devices, whichever driver serves them.
 *
 * For 32-bit and 64-bit Windows: a process loads the Tandrelo.dll of its own
 * architecture (x86 or x64), which both export the same calls. Every call uses
 * the standard calling convention (__stdcall; x64 has but one) and is exported
 * under its undecorated name. Handles, pointers and the progress callback's
 * user value are as wide as a pointer; every other argument is 32 bits wide.
 *
 * Threads: every call may be made from any thread at any time, also on a
 * handle that another thread is closing. On one device, one send and one
 * receive may run at once (the dual and chunked receives are receives), each
 * with its own time-out and outcome; a second call of the same direction
 * waits for the first within its own time-out, and ends with Timeout, having
 * started nothing, if that passes first. The pass-through calls and
 * Tandrelo_ControlTransfer take no turn: they may run beside any call, and
 * what two reads on one pipe come to is the driver's (the stub device serves
 * one read per pipe). A close while another thread is inside a call on the
 * device ends that call with BadHandle (within 100 ms plus the transport's
 * cancel wait: 3 s at most on the stub device) and returns once it has ended.
 * A handle carries its slot and a generation: a closed handle gives BadHandle
 * and never reaches a device opened later in the same slot (the generation
 * comes round again only after about 2^28 opens of one slot). Calls on
 * different devices never wait for each other. The progress callback is called
 * with no library lock held.
 */
#ifndef TANDRELO_H
#define TANDRELO_H

/* The library's version: the DLL's version resource and Tandrelo_GetModuleInfo
 * carry the same. */
#define TANDRELO_VERSION_MAJOR 1
#define TANDRELO_VERSION_MINOR 6
#define TANDRELO_VERSION_PATCH 15
#define TANDRELO_VERSION_BUILD 5
#define TANDRELO_VERSION_TEXT "1.6.15.5"

/* A resource script takes the version and nothing else. */
#ifndef RC_INVOKED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TANDRELO_STATIC declares the calls without __declspec(dllimport), for a
 * program that defines them itself: one that binds the DLL at run time with
 * LoadLibrary and GetProcAddress behind functions of these names, as
 * tandrelo.exe does. There is no static library of Tandrelo: an application
 * that links the import library leaves it undefined. */
#if defined(TANDRELO_BUILDING_DLL) || defined(TANDRELO_STATIC)
#define TANDRELO_API
#else
#define TANDRELO_API __declspec(dllimport)
#endif
#define TANDRELO_CALL __stdcall

/* An open device: the value an open call hands out (its slot and generation,
 * not an address). */
typedef void* TandreloDevice;

/* Win32's OVERLAPPED; applications that include windows.h pass OVERLAPPED*. */
struct _OVERLAPPED;

/* Names: every status and device type has a prefixed name, "Tandrelo" and the
 * short name (TandreloOk, TandreloTimeout, TandreloTypeStub, and the types
 * TandreloStatusCode and TandreloDeviceType). The short names (Ok, Timeout,
 * TypeStub, StatusCode, DeviceType) stay for code written against them; define
 * TANDRELO_NO_BARE_NAMES before the include to leave them out, so that they
 * cannot clash with an application's own names or another header's (such as
 * Gdiplus::Ok). */

/* Tracing: with [Trace] File= in Tandrelo.ini (relative to the DLL's folder)
 * or the environment variable TANDRELO_TRACE (which wins), every transfer of
 * every call is written to a pcapng trace (link type 249, the USB capture
 * pseudo-header) from the first open to the last close, bounded by [Trace]
 * MaxBytes= (default 64 MiB) with one older ".1" file. A trace that cannot be
 * written changes no call's result: tracing stops, with one line in the log.
 * The guide's "Tracing and replaying a session" says more. */

/* What every call that can fail returns. Failures are also written to the
 * error log beside the DLL, one line each, except that a send that reached the
 * shared send step writes two (one under Tandrelo_SendData, one under its own
 * name); NoDevice and DeviceBusy never are. Every such line reaches the log,
 * from any thread and any process that loads the DLL from that folder, in a
 * folder of any name and path length. */
typedef uint32_t TandreloStatusCode;
enum {
    TandreloOk           = 0x00000000,
    TandreloIoError      = 0x20210001, /* the OS or the driver refused a request */
    TandreloNoDevice     = 0x20210002, /* nothing found to open; device broken; nothing to close */
    TandreloBadHandle    = 0x20210003, /* the handle is not an open device */
    TandreloBadParameter = 0x20210004, /* null pointer, zero length, type out of range */
    TandreloNoMemory     = 0x20210005, /* all 16 device slots taken, or out of memory */
    TandreloNoEvent      = 0x20210006, /* the event of an overlapped transfer could not be made */
    TandreloDeviceBusy   = 0x2021000E, /* claimed by another open (single open only) */
    TandreloTimeout      = 0x2021000F, /* the transfer did not complete in time */
    TandreloCancelled    = 0x20210010, /* a submitted transfer was cancelled, or its device closed */
    TandreloPending      = 0x20210011  /* Tandrelo_WaitTransfer: the transfer still runs */
#ifndef TANDRELO_NO_BARE_NAMES
    /* In the same enumeration, so that old and new names compare without warnings. */
    ,
    Ok           = TandreloOk,
    IoError      = TandreloIoError,
    NoDevice     = TandreloNoDevice,
    BadHandle    = TandreloBadHandle,
    BadParameter = TandreloBadParameter,
    NoMemory     = TandreloNoMemory,
    NoEvent      = TandreloNoEvent,
    DeviceBusy   = TandreloDeviceBusy,
    Timeout      = TandreloTimeout
#endif
};

/* Device type codes. -1 and the family codes 0 and 10 are open requests that
 * expand into concrete types; 7 finds nothing. */
typedef int32_t TandreloDeviceType;
enum {
    TandreloTypeStub           = -2, /* the stub device program, host in the settings file */
    TandreloTypeAny            = -1, /* types 0 to 14 in order (never the stub) */
    TandreloTypeKT4100Family   = 0,  /* tries 8, 9, 12, then the stub */
    TandreloTypeKT62D          = 1,
    TandreloTypeKN2700         = 2,
    TandreloTypeKV300          = 3,
    TandreloTypeLMR20          = 4,  /* three sub-paths: writes on \0, reads on \1 and \2 */
    TandreloTypeKL73T          = 5,
    TandreloTypeLMR21          = 6,
    TandreloTypeLMRFamily      = 7,
    TandreloTypeKT4100Kestrune = 8,  /* \\.\Kestrune0 to \\.\Kestrune15 */
    TandreloTypeKT4100WinUsb   = 9,  /* WinUSB */
    TandreloTypeKL73Family     = 10, /* tries 5, then 11 */
    TandreloTypeKT73           = 11,
    TandreloTypeKT6200         = 12,
    TandreloTypeQ900           = 13, /* WinUSB */
    TandreloTypeKT9400         = 14  /* WinUSB */
#ifndef TANDRELO_NO_BARE_NAMES
    ,
    TypeStub           = TandreloTypeStub,
    TypeAny            = TandreloTypeAny,
    TypeKT4100Family   = TandreloTypeKT4100Family,
    TypeKT62D          = TandreloTypeKT62D,
    TypeKN2700         = TandreloTypeKN2700,
    TypeKV300          = TandreloTypeKV300,
    TypeLMR20          = TandreloTypeLMR20,
    TypeKL73T          = TandreloTypeKL73T,
    TypeLMR21          = TandreloTypeLMR21,
    TypeLMRFamily      = TandreloTypeLMRFamily,
    TypeKT4100Kestrune = TandreloTypeKT4100Kestrune,
    TypeKT4100WinUsb   = TandreloTypeKT4100WinUsb,
    TypeKL73Family     = TandreloTypeKL73Family,
    TypeKT73           = TandreloTypeKT73,
    TypeKT6200         = TandreloTypeKT6200,
    TypeQ900           = TandreloTypeQ900,
    TypeKT9400         = TandreloTypeKT9400
#endif
};

#ifndef TANDRELO_NO_BARE_NAMES
typedef TandreloStatusCode StatusCode;
typedef TandreloDeviceType DeviceType;
#endif

/* Progress of Tandrelo_RecvDataEx: called on the caller's thread after every
 * chunk with the caller's user value and the bytes received so far. It must
 * return normally: no C++ exception, longjmp or thread exit out of it (as with
 * every C library's callbacks). It may send on the device and may close it
 * (the receive then ends with BadHandle); a receive on the same device from
 * inside it ends with Timeout at once. */
typedef void (TANDRELO_CALL* TandreloProgress)(uintptr_t user, uint32_t total);

/* ---- library ------------------------------------------------------------ */

/* The status of the device's most recent failed transfer, never cleared by a
 * success; 0 for none and for a handle that is not open. Writes no log line. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_GetLastError(TandreloDevice device);

/* Fills two 16-character fields of info (32 characters): the name "Tandrelo"
 * and the version, TANDRELO_VERSION_TEXT; behind each NUL nothing is written. */
TANDRELO_API void TANDRELO_CALL Tandrelo_GetModuleInfo(char* info);

/* The name of a device type 0 to 14. *length holds the buffer size on entry
 * (when both pointers are given) and the name's length on return. Null pointers
 * are allowed; other types give BadParameter and an empty name. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_GetDriverIdName(
    TandreloDeviceType type, char* name, int32_t* length);

/* The path of a type's instance 0..15, opening and claiming nothing; *length as above. NoDevice
 * when none (no log line); BadParameter (logged) for a type, instance or pointer out of range. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_GetDevicePath(
    TandreloDeviceType type, int32_t instance, char* buffer, int32_t* length);

/* The short name of a status ("Ok", "Timeout", ...), "Unknown" for others; never logs. */
TANDRELO_API const char* TANDRELO_CALL Tandrelo_GetStatusName(TandreloStatusCode status);

/* ---- open and close ----------------------------------------------------- */

/* Opens the first free device of *type (instances 0 to 15). A device that
 * another open, in any process, holds is skipped. For the requests -1, 0 and
 * 10, *type afterwards holds the type opened (-1), or the request (0, 10).
 * A WinUSB device whose interface has a control or isochronous endpoint does
 * not open: IoError, with the OS error ERROR_NOT_SUPPORTED. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_OpenDevice(
    TandreloDevice* device, TandreloDeviceType* type);

/* As Tandrelo_OpenDevice, but also claims the type, and waits (in 20 ms steps,
 * for up to timeout ms) while the device or the type is held: DeviceBusy. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_OpenDeviceSingle(
    TandreloDevice* device, TandreloDeviceType* type, uint32_t timeout);

/* Closes the device and releases its claims. A failed close (IoError: a
 * handle or a claim's mutex could not be closed, on every transport) keeps the
 * handle valid; closing again retries it. Calls that other threads are making
 * on the device end first (BadHandle). */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_CloseDevice(TandreloDevice device);

/* ---- blocking transfers ------------------------------------------------- */
/* *length: in, bytes to send or the buffer's capacity; out, bytes moved.
 * timeout in ms, 0xFFFFFFFF waits without limit. A request is never left
 * running when a call returns. A failed transfer (other than Timeout, and a
 * receive aborted by a cancel) marks the device broken: every later transfer
 * returns NoDevice until it is closed and opened again. After a failed receive
 * GetLastError() holds the failure's OS error (0 after a Timeout). A send does
 * not set it back: after a send's Timeout it is what the cancelled write left
 * (ERROR_OPERATION_ABORTED on kernel-driver and WinUSB devices). Receive pipe
 * indexes are the low 8 bits of the value: 2 and up are BadParameter; pipe 1
 * on a device with one input fails in the driver (IoError, and the device is
 * broken).
 * Stub device: a receive returns within its timeout plus at most 1 s (the
 * grace that its cancel gives a reply already on its way), whatever the stub
 * program answers meanwhile; "ready" answers do not end the wait. A send
 * reports the count the stub acknowledges, but an acknowledgement of more
 * bytes than were sent counts as the bytes sent. A data write or read on the
 * stub's pipes that fails fails the call (IoError).
 * A request that not even its cancel ends (a driver that ignores it) fails
 * the call with IoError and breaks the device. The device's handles are then
 * closed under it, unless another thread is inside a call on the device; a
 * request that still runs stays the library's until the device is closed, so
 * the caller's buffer of such a receive may still be written until then.
 * Stub device, a send beside a read: a send may come while a read (a receive,
 * or a read of Tandrelo_RecvPipe) is under way on the same stub device, from
 * the same thread or another. The stub's control pipe carries one exchange at
 * a time: the send waits for the read's exchange under way (one answer of the
 * stub, usually its 100 ms "not yet"), goes before the read's next request,
 * and each gets its own bytes. A send that cannot have the pipe within 2 s
 * (the stub holds back the read's answer) is refused with IoError and OS
 * error ERROR_BUSY (170), having sent nothing; the device stays usable. An
 * answer that comes after its read gave up is dropped, with its data, where
 * the stub program tags its replies (tandrelo-stub does). An open of the stub
 * tries its one path once: a stub that never answers fails it with NoDevice
 * after one 2 s hello wait. */

/* Sends on pipe 0. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_SendData(
    TandreloDevice device, const void* data, uint32_t* length, uint32_t timeout);

/* Sends on pipe 0, whatever pipe says: applications pass any value there. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_SendDataPipe(
    TandreloDevice device, uint32_t pipe, const void* data, uint32_t* length, uint32_t timeout);

/* Receives on pipe 0; the unread rest of the buffer is set to zero. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvData(
    TandreloDevice device, void* buffer, uint32_t* length, uint32_t timeout);

/* Receives on pipe 0 or 1. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvDataPipe(
    TandreloDevice device, uint32_t pipe, void* buffer, uint32_t* length, uint32_t timeout);

/* As Tandrelo_RecvData, but a Timeout writes no log line (for polling). */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvDammy(
    TandreloDevice device, void* buffer, uint32_t* length, uint32_t timeout);

/* As Tandrelo_RecvDataPipe, but a Timeout writes no log line. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvDammyPipe(
    TandreloDevice device, uint32_t pipe, void* buffer, uint32_t* length, uint32_t timeout);

/* Receives on two pipes at once, each slot with its own status and length
 * (capacities > 0). Slot A waits up to timeout, slot B 100 ms more. Returns
 * status A if it failed, else status B. Null status pointers: BadParameter.
 * The OS error is not set back: after a Timeout it is what the cancelled read
 * left. The stub device serves one read, on pipe 0 only, so there slot B
 * always fails (IoError: ERROR_BUSY on pipe 0, ERROR_INVALID_HANDLE on pipe 1)
 * and the device is broken; the call returns status A if A failed (Timeout
 * when nothing came for it), else IoError. With both slots on pipe 0, B's
 * failure also cancels A's read, which then reports Ok with 0 bytes. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvDualPipe(
    TandreloDevice device, uint32_t pipeA, void* bufferA, int32_t* lengthA,
    TandreloStatusCode* statusA, uint32_t pipeB, void* bufferB, int32_t* lengthB,
    TandreloStatusCode* statusB, uint32_t timeout);

/* Receives a long reply on pipe 0 in 512-byte chunks, two reads in flight (one
 * on the stub device, which serves one read at a time). Ends at the first chunk
 * shorter than 512 bytes or when the buffer is full; timeout applies to each
 * chunk (on the stub device plus at most 1 s, as above). progress may be null.
 * The OS error is not set back: after a Timeout it is what the cancelled reads
 * left. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvDataEx(
    TandreloDevice device, void* buffer, uint32_t* length, uint32_t timeout,
    TandreloProgress progress, uintptr_t user);

/* ---- pass-through (Windows booleans: nonzero for success) --------------- */
/* These hand the request to the device's driver as they are. The caller owns
 * the OVERLAPPED record, its event and the buffer until the read has completed,
 * or has been cancelled and then collected with wait set. *transferred is
 * written only while the call runs, and means something only when the request
 * completed at once: nothing writes it after the call has returned, on any
 * device (a pending request's count is in the record, and the collect gives
 * it), so a variable that lives for the call alone serves. A handle that is
 * not open gives 0 with ERROR_INVALID_HANDLE. */

/* Starts a read on pipe 0 or 1. 0 with GetLastError() == ERROR_IO_PENDING
 * means it is under way (no log line). overlapped may be null only on WinUSB
 * devices (the read is synchronous: it has completed when the call returns)
 * and on the stub device (nonzero at once, nothing is read); kernel-driver
 * devices refuse it with ERROR_INVALID_PARAMETER. The stub device runs one
 * read per pipe of a device at a time (a second: 0 with ERROR_BUSY); a send
 * may come while it runs (see the stub paragraph above Tandrelo_SendData). */
TANDRELO_API int TANDRELO_CALL Tandrelo_RecvPipe(TandreloDevice device, uint32_t pipe, void* buffer,
                                               uint32_t length, uint32_t* transferred,
                                               struct _OVERLAPPED* overlapped);

/* Collects a read started by Tandrelo_RecvPipe; wait nonzero blocks until it
 * ends. Without wait a read still running answers 0 with ERROR_IO_INCOMPLETE
 * at once, on every device. overlapped and transferred are required. */
TANDRELO_API int TANDRELO_CALL Tandrelo_GetRecvOverlappedResult(TandreloDevice device,
                                                              uint32_t pipe,
                                                              struct _OVERLAPPED* overlapped,
                                                              uint32_t* transferred, int wait);

/* Cancels the reads under way on the pipe, whichever thread started them. On
 * kernel-driver devices whose one handle serves both directions (all but type
 * 4) it ends every request on the handle, a send under way too. */
TANDRELO_API int TANDRELO_CALL Tandrelo_GetRecvCancel(TandreloDevice device, uint32_t pipe);

/* A USB control transfer with the 8-byte setup packet as it lies in memory.
 * WinUSB devices only: kernel-driver devices answer 0 and leave the OS error as
 * it was; the stub device answers nonzero and does nothing. Without overlapped
 * it has completed when the call returns; with one it goes pending (0 with
 * ERROR_IO_PENDING, which, unlike a read's, writes a log line). */
TANDRELO_API int TANDRELO_CALL Tandrelo_ControlTransfer(TandreloDevice device, const void* setup,
                                                      void* buffer, uint32_t length,
                                                      uint32_t* transferred,
                                                      struct _OVERLAPPED* overlapped);

/* ---- strcode: bytes as text --------------------------------------------- */
/* Outgoing text: plain characters, or a byte in brackets by its control name
 * ([STX], [CR], [FF*] for form feed) or in hexadecimal ([1B], [FF]). A token
 * of up to three characters that is no name is read as the C library's %x
 * reads a number (leading blanks, a + or - sign and a 0x prefix are taken,
 * then hexadecimal digits as far as they go; 0 when there is none), and its
 * low 8 bits are sent, a negative number as its two's complement: [-1] sends
 * 0xFF, [+1], [0x1] and [ 1] send 0x01, [-FF] sends 0x01. At most 4096
 * characters are encoded. Replies come back as [xx] per byte. */

/* Encodes text and sends it on pipe 0. An empty text is BadParameter. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_SendStrcode(
    TandreloDevice device, const char* text, uint32_t timeout);

/* As Tandrelo_SendStrcode; sends on pipe 0 whatever pipe says. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_SendStrcodePipe(
    TandreloDevice device, uint32_t pipe, const char* text, uint32_t timeout);

/* Receives up to *count bytes on pipe 0 into text (4 * *count + 1 characters)
 * as "[02][41][03]"; *count is not written. On failure text is untouched.
 * The largest count that means something is 1048576 (1 MiB, whose text takes
 * 4 MiB): a larger one asks for 1 MiB, so text needs no more than
 * 4 * 1048576 + 1 characters, and the time-out holds whatever the count. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvStrcode(
    TandreloDevice device, char* text, const uint32_t* count, uint32_t timeout);

/* As Tandrelo_RecvStrcode on pipe 0 or 1. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_RecvStrcodePipe(
    TandreloDevice device, uint32_t pipe, char* text, const uint32_t* count, uint32_t timeout);

/* ---- submitted transfers (they do not block) ---------------------------- */

/* A submitted transfer. The value carries a slot and the slot's generation:
 * a stale or foreign value is refused (BadHandle), never followed. 4096 may
 * exist at once in a process. */
typedef void* TandreloTransfer;

/* Called once per transfer, on a library thread, after the request has ended
 * and the buffer is no longer touched: status and length are the transfer's
 * outcome (length: the bytes moved, also when the status is not Ok; the
 * buffer's bytes past it are untouched). The transfer value is invalid once
 * the callback returns. The callback must return normally (no C++ exception,
 * longjmp or thread exit). It may submit new transfers (the way to stream),
 * call the blocking calls, cancel, and close its own device; a close from
 * inside it returns once every other request of the device has ended, and
 * their callbacks (TandreloCancelled) run right after it returns. Two
 * devices' callbacks must not close each other's device at once.
 *
 * Threads: the library starts no thread of its own for them. Each device with
 * transfers in flight occupies one thread of the process's default thread
 * pool (the stub device two: one runs its requests), from the submit that
 * finds none in flight until nothing of that device is in flight; that thread
 * runs the device's callbacks one after the other. While nothing is in flight
 * the library holds no thread; the pool keeps idle threads for a while, as
 * the system decides for any of its users, and ends them itself. A callback that
 * blocks holds up only its own device's later callbacks. Callbacks never run
 * on the submitting thread inside the submit. */
typedef void (TANDRELO_CALL* TandreloTransferProc)(uintptr_t user, TandreloTransfer transfer,
                                                   TandreloStatusCode status, uint32_t length);

/* Starts a receive on pipe (0 or 1) into buffer, or a send of data on pipe 0
 * (the send's pipe is ignored, as Tandrelo_SendDataPipe ignores it), with a
 * time-out in ms (0xFFFFFFFF: none) that counts from when the request reaches
 * the transport. proc null: the caller collects the outcome with
 * Tandrelo_WaitTransfer. Ok: the transfer runs and *transfer names it; the
 * buffer must stay valid until the transfer has ended. Null buffer or
 * transfer, zero length, receive pipe out of range: BadParameter; a receive
 * buffer that cannot be written: IoError; not an open device: BadHandle; a
 * broken device: NoDevice; NoMemory when 4096 transfers exist.
 *
 * Order: on each pipe and direction, transfers end (their callbacks run, or
 * they become collectable) in the order they were submitted, with their data
 * in that order. At most 63 requests per device are with the system at once;
 * more wait in the library's queue and start as earlier ones end.
 * The stub device carries one request at a time: its transfers are queued and
 * run one after the other; each waits its turn beside the blocking calls.
 *
 * What a cancel or a time-out reaches, per transport:
 * - the kernel-driver paths: the one request (CancelIoEx with its record);
 * - WinUSB: the system aborts the whole pipe. Other submitted transfers on the
 *   pipe that it ended before they moved a byte are started again, in order,
 *   and lose nothing; one that had moved bytes completes Ok with them. A
 *   blocking receive running on that pipe at that moment ends as aborted.
 * - the stub: the one request running; a stub send cannot be cancelled once
 *   it runs (it is done when the transport returns). */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_SubmitRecv(
    TandreloDevice device, uint32_t pipe, void* buffer, uint32_t length, uint32_t timeout,
    TandreloTransferProc proc, uintptr_t user, TandreloTransfer* transfer);
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_SubmitSend(
    TandreloDevice device, uint32_t pipe, const void* data, uint32_t length, uint32_t timeout,
    TandreloTransferProc proc, uintptr_t user, TandreloTransfer* transfer);

/* Ends that one transfer early: it completes with TandreloCancelled and the
 * bytes it moved (or Ok, when it completed before the cancel reached it). Ok:
 * the cancel is under way. A transfer that has ended already, or a stale or
 * foreign value: BadHandle. Never waits for the end. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_CancelTransfer(TandreloTransfer transfer);

/* For a transfer submitted without proc: waits up to timeout ms for it to end;
 * then returns its status (*length: the bytes it moved; length may be null) and
 * frees it. TandreloPending when the wait ran out first: it still runs (wait
 * again, or cancel and wait). A transfer with a callback: BadParameter; a stale
 * or foreign value: BadHandle.
 *
 * Close: Tandrelo_CloseDevice with transfers in flight ends each with
 * TandreloCancelled before it returns; the callbacks have run by then. A
 * transfer without a callback that a close ended stays valid until
 * Tandrelo_WaitTransfer collects it.
 *
 * Unloading the library (FreeLibrary) with transfers in flight returns at once
 * but does not unload it then: each device's work holds a reference to the
 * module, so the library stays, and its transfers run on (data, time-out,
 * cancel), until the last has ended and its callback returned; the unload
 * then closes the devices still open. A transfer without a time-out keeps the
 * library loaded until it ends: close the devices first. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_WaitTransfer(TandreloTransfer transfer,
                                                                  uint32_t timeout,
                                                                  uint32_t* length);

/* ---- devices that come and go ------------------------------------------- */
/* Which device is which, opening the one meant, hearing when one arrives or
 * leaves, and waiting for one. */

/* One present device, as Tandrelo_GetDeviceInfo describes it. */
typedef struct TandreloDeviceInfo {
    uint32_t size;           /* set by the caller to sizeof(TandreloDeviceInfo) */
    int32_t  type;           /* the concrete type */
    int32_t  instance;       /* as Tandrelo_GetDevicePath counts */
    char     path[260];      /* as Tandrelo_GetDevicePath gives it */
    uint16_t vendorId, productId;  /* 0 where the path carries none */
    char     serial[128];    /* the serial number the path carries, "" where none */
    uint32_t held;           /* nonzero: claimed by an open in this or another process */
} TandreloDeviceInfo;

/* Fills info for one instance (0 to 15) of a concrete type that is present,
 * without opening it. Unlike Tandrelo_GetDevicePath, a kernel-driver name
 * (\\.\KestruneN) that the system does not define, and a stub device whose
 * pipes are not there, give NoDevice. Ok; NoDevice when that instance is not
 * there; BadParameter for a null info, a wrong size, an instance out of range
 * or a type that is a request (-1, 0, 7, 10) or out of range. The serial is
 * as the system's path spells it (lower case under some systems). */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_GetDeviceInfo(
    TandreloDeviceType type, int32_t instance, TandreloDeviceInfo* info);

/* Opens the device at path (as Tandrelo_GetDevicePath, Tandrelo_GetDeviceInfo
 * or an event gives it) as the concrete type given, with the claims of
 * Tandrelo_OpenDevice: DeviceBusy when another open holds it; NoDevice when it
 * is not there, or the path is not one of that type's present devices;
 * BadParameter for a null pointer or a type that is a request. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_OpenDevicePath(
    TandreloDevice* device, TandreloDeviceType type, const char* path);

enum { TandreloDeviceArrived = 1, TandreloDeviceRemoved = 2 };
enum { TandreloWatchPresent = 1 };  /* report the devices already there as arrivals first */
typedef void (TANDRELO_CALL* TandreloDeviceEventProc)(uintptr_t user, uint32_t event,
                                                      int32_t type, const char* path);

/* Watches a type: a concrete type, or a request (-1, 0 and 10 expand as for
 * opens; -2 is the stub device). *watch is written before the first event is
 * delivered, so proc may unwatch with it. proc runs on a library thread, one
 * event at a time (for every watch of the process), in the order things
 * happened, and may call any function of the library; path is valid during
 * the call. An arrival is reported once the device can be opened; a device
 * that leaves and comes back between two looks of the library is reported
 * neither way. The library's thread and its hidden window exist only while a
 * watch does. The stub device has no system notice: its pipes are looked for
 * every 100 ms while a watch includes it.
 * An open device that is removed while a watch of its type exists is broken
 * at once: a blocking call in flight on it ends with IoError, later calls
 * give NoDevice. BadParameter: null proc or watch, unknown flags, a type that
 * is neither (7, or out of range). NoMemory: 64 watches exist. IoError: the
 * library's thread or window could not be made. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_WatchDevices(
    TandreloDeviceType type, uint32_t flags, TandreloDeviceEventProc proc, uintptr_t user,
    void** watch);

/* Ends a watch: after it returns, proc is not running and is never called
 * again for it. Called from inside proc, it returns at once and no later event
 * comes. The last unwatch ends the library's thread. BadParameter for null,
 * BadHandle for a value that is not a watch or was unwatched already. Unloading
 * the DLL ends every watch still there, after the callback running then. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_UnwatchDevices(void* watch);

/* As Tandrelo_OpenDevice, but when nothing of *type can be opened now, waits
 * up to timeout ms (0xFFFFFFFF: no limit) for one to arrive and opens it: Ok
 * with the device, or Timeout. Other failures of the open are returned at
 * once. Called from inside a watch's proc it does not wait (the events it
 * would wait for come on that thread): Timeout when nothing opens. */
TANDRELO_API TandreloStatusCode TANDRELO_CALL Tandrelo_WaitForDevice(
    TandreloDevice* device, TandreloDeviceType* type, uint32_t timeout);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* TANDRELO_H */
