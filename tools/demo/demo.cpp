// Shows what the library does, against the stub device program in echo mode:
// open a device, send a command written as text, read the reply, list the
// device types, close. Uses nothing but the public header.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "tandrelo.h"

namespace {

// Prints the outcome of one call and reduces it to success or failure, so that main can chain the
// steps on it.
bool Check(const char* what, TandreloStatusCode status) {
    std::printf("  %-44s -> %s (0x%08x)\n", what, Tandrelo_GetStatusName(status),
                static_cast<unsigned>(status));
    return status == TandreloOk;
}

// "[02][41]..." back into bytes, shown with control characters by name.
std::string Readable(const char* strcode) {
    // The index is the byte value. Byte 12 shows as [FF*], which keeps it apart from the [FF]
    // printed for byte 255.
    static const char* const kNames[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
        "VT",  "FF*", "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    std::string text;
    // Each byte takes four characters, so the loop moves on by 4 and stops at the end or at a
    // piece that is too short: "[02][41]" becomes "[STX]A".
    for (const char* p = strcode; p[0] == '[' && std::strlen(p) >= 4; p += 4) {
        unsigned byte = 0;
        if (std::sscanf(p + 1, "%2x", &byte) != 1) break;
        // Written as strcode that sends the bytes again, as tandrelo.exe writes them.
        if (byte < 32) {
            // A literal '[' would read as the start of a bracketed byte, so it goes to the
            // hexadecimal branch and comes out as [5B].
            text += std::string("[") + kNames[byte] + "]";
        } else if (byte < 127 && byte != '[') {
            text += static_cast<char>(byte);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "[%02X]", byte);
            text += hex;
        }
    }
    return text;
}

}  // namespace

int main() {
    // One buffer holds two strings: the name from offset 0 and the version from offset 16.
    char info[32] = {};
    Tandrelo_GetModuleInfo(info);
    std::printf("Tandrelo demo: %s version %s\n\n", info, info + 16);
    std::printf(
        "There is no hardware here. The stub device program (tandrelo-stub.exe, started\n"
        "by this demo in echo mode) stands in for a device: it answers over named\n"
        "pipes on the host that Tandrelo.ini names, and sends back what it is sent.\n\n");

    std::printf("1. Open the stub device by its own type, -2, and close it again.\n");
    TandreloDevice device = nullptr;
    TandreloDeviceType type = TandreloTypeStub;
    if (!Check("Tandrelo_OpenDevice(type -2)", Tandrelo_OpenDevice(&device, &type))) {
        std::printf("\nNo stub device answered. Is tandrelo-stub.exe running, and does\n"
                    "Tandrelo.ini beside Tandrelo.dll say [Stub] IpAddress=\".\"?\n");
        return 1;
    }
    Check("Tandrelo_CloseDevice", Tandrelo_CloseDevice(device));

    std::printf("\n2. Open the family request 0: types 8, 9 and 12 are tried first; with\n"
                "   no such hardware attached the stub device is opened.\n");
    // The variable is passed by address and was used for the first open, so the request is set
    // anew.
    type = TandreloTypeKT4100Family;
    if (!Check("Tandrelo_OpenDevice(type 0)", Tandrelo_OpenDevice(&device, &type))) return 1;
    std::printf("  the type variable still says %d (the request), as for every family\n",
                static_cast<int>(type));

    const char command[] = "[STX]STATUS?[ETX][CR][LF]";
    std::printf("\n3. Send a command written in strcode: bytes as text, control characters\n"
                "   in brackets by name, any byte in brackets as hexadecimal.\n");
    std::printf("  command text: %s\n", command);
    // From here a failure is kept in ok instead of ending the program, because the device is open
    // and step 6 still has to close it.
    bool ok = Check("Tandrelo_SendStrcode", Tandrelo_SendStrcode(device, command, 2000));

    std::printf("\n4. Receive the reply (up to 64 bytes, 2 s at most); it comes back as\n"
                "   [xx] per byte.\n");
    // Four characters for each of the 64 bytes and one for the terminator, 257 in all.
    char reply[4 * 64 + 1] = {};
    const uint32_t count = 64;
    // Without a successful send there is no reply to wait for, so the receive is skipped and the
    // run counts as failed.
    if (ok && Check("Tandrelo_RecvStrcode", Tandrelo_RecvStrcode(device, reply, &count, 2000))) {
        std::printf("  reply as strcode: %s\n", reply);
        std::printf("  reply decoded:    %s  (%u bytes; the stub echoed the command)\n",
                    Readable(reply).c_str(), static_cast<unsigned>(std::strlen(reply) / 4));
    } else {
        ok = false;
    }

    std::printf("\n5. The device types the library knows (Tandrelo_GetDriverIdName):\n");
    // Numbers in the range for which the call gives another status than TandreloOk are passed over
    // without a line.
    for (TandreloDeviceType t = 0; t <= TandreloTypeKT9400; ++t) {
        char name[64] = {};
        // Set again on each round, since the call gets its address along with the buffer.
        int32_t length = sizeof name;
        if (Tandrelo_GetDriverIdName(t, name, &length) == TandreloOk) {
            std::printf("  %2d  %s\n", static_cast<int>(t), name[0] != '\0' ? name : "(no name)");
        }
    }

    std::printf("\n6. Close the device.\n");
    // Check stands before ok, so the short circuit cannot skip the close after an earlier failure.
    ok = Check("Tandrelo_CloseDevice", Tandrelo_CloseDevice(device)) && ok;

    std::printf("\n%s\n", ok ? "Done: the command went out and its echo came back."
                             : "Something failed; see the statuses above and Tandrelo.log.");
    return ok ? 0 : 1;
}
