/*
 * Two constant tables describe each device type: one row gives where its path comes from and which
 * transport serves it, the other gives its name. An open passes through FindType to check the type
 * and later to pick the transport, while TypeName serves both the public name query and the
 * single-open claim. Nothing here changes at run time, so lookups need no lock.
 */
#include "device_types.h"

namespace {

// Types 2, 4, 5, 6, 11 and 12 share this class, so only their match strings tell them apart.
constexpr InterfaceClassId kImaging = {0x6bdd1fc6, 0x810f, 0x11d0,
                                       {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};
constexpr InterfaceClassId kClassKT62D = {0x5d2e9a47, 0xc31b, 0x4f86,
                                          {0x9e, 0x0d, 0x7c, 0x58, 0xb2, 0xc6, 0x8f, 0x13}};
constexpr InterfaceClassId kClassKV300 = {0x8f14c6d2, 0x6e59, 0x4e3a,
                                          {0xa1, 0xc7, 0x2d, 0x96, 0xe0, 0x5b, 0x4a, 0x38}};
// Type 9 sets no match string within this class; type 14 narrows it to one.
constexpr InterfaceClassId kClassWinUsb = {0xa3c70e58, 0x19d4, 0x4b62,
                                           {0x8f, 0x35, 0x6e, 0x2b, 0x9d, 0x14, 0xc7, 0xa0}};
constexpr InterfaceClassId kClassQ900 = {0x2b96f4e1, 0xd08a, 0x47c5,
                                         {0xb6, 0xf4, 0x91, 0x3a, 0x5c, 0x7d, 0x20, 0xf8}};

// The row is still non-null, so OpenType does not answer BadParameter for such a type; its
// transport kind selects the null entry of kTransports.
constexpr TypeInfo kNoPath = {PathSource::None, nullptr, nullptr, TransportKind::None};

constexpr TypeInfo Imaging(const char* match, TransportKind transport = TransportKind::KernelFile) {
    return {PathSource::InterfaceClass, &kImaging, match, transport};
}

// Rows for types -2 to 14.
constexpr TypeInfo kTypes[] = {
    {PathSource::StubName, nullptr, nullptr, TransportKind::Stub},                        // -2
    kNoPath,                                                                             // -1
    kNoPath,                                                                             // 0
    {PathSource::InterfaceClass, &kClassKT62D, nullptr, TransportKind::KernelFile},      // 1
    Imaging("vid_3b5d&pid_7a10"),                                                        // 2
    {PathSource::InterfaceClass, &kClassKV300, "vid_3b5d&pid_7c40", TransportKind::KernelFile},  // 3
    Imaging("vid_3b5d&pid_7a12", TransportKind::KernelFileThree),                        // 4
    Imaging("vid_3b5d&pid_7b25"),                                                        // 5
    Imaging("vid_3b5d&pid_7a13"),                                                        // 6
    kNoPath,                                                                             // 7
    {PathSource::KestruneName, nullptr, nullptr, TransportKind::KernelFile},             // 8
    {PathSource::InterfaceClass, &kClassWinUsb, nullptr, TransportKind::WinUsb},         // 9
    kNoPath,                                                                             // 10
    Imaging("vid_3b5d&pid_7b26"),                                                        // 11
    Imaging("vid_3b5d&pid_7e09"),                                                        // 12
    {PathSource::InterfaceClass, &kClassQ900, nullptr, TransportKind::WinUsb},           // 13
    {PathSource::InterfaceClass, &kClassWinUsb, "vid_3b5d&pid_7e0c", TransportKind::WinUsb},  // 14
};

// Indexed by the type itself, without the offset kTypes needs. The names also feed the single-open
// claims, so two types with the same name would block each other. Each must fit 63 characters plus
// the terminator.
const char kTypeNames[kLastType + 1][kTypeNameChars] = {
    "KT-4100 Series",
    "KT-62D/WA,KT-57D/WA",
    "KN-2700",
    "KV-300",
    "LMR-20",
    "KL-73T/RB",
    "LMR-21",
    "LMR Series(LMR-20/21)",
    "KT-4100 Series (Kestrune)",
    "KT-4100 Series (WinUsb)",
    "KL-73,KT-73 Series",
    "KT-73",
    "KT-6200 PLEX",
    "Q900",
    "KT-9400 PLEX",
};

}  // namespace

const char kStubDeviceName[] = "DALVORN Stub Device";
// Differs from every row above and from the stub's path, which the path claim
// of the same open already uses.
const char kStubTypeClaimName[] = "DALVORN Stub Device Type";

const TypeInfo* FindType(int32_t type) {
    if (type < kStubType || type > kLastType) return nullptr;
    // The offset moves type -2 to index 0: type 3 gives 3 + 2 = 5, the sixth row.
    return &kTypes[type - kStubType];
}

const char* TypeName(int32_t type) {
    // Stricter than FindType: -2 and -1 would index before the first name.
    if (type < 0 || type > kLastType) return nullptr;
    return kTypeNames[type];
}
