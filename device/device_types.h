// The device types: their names, where their paths come from and which
// transport serves them. Pure data, so it builds natively too.
#pragma once

#include <cstdint>

enum class PathSource { None, InterfaceClass, KestruneName, StubName };
enum class TransportKind { None, KernelFile, KernelFileThree, WinUsb, Stub };

// A GUID laid out as Windows lays it out.
struct InterfaceClassId {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

struct TypeInfo {
    PathSource source;
    const InterfaceClassId* interfaceClass;  // InterfaceClass only
    const char* match;                       // null: every interface of the class
    TransportKind transport;
};

constexpr int32_t kStubType = -2;
constexpr int32_t kAnyType = -1;
constexpr int32_t kLastType = 14;
constexpr int kTypeNameChars = 64;

// The path of every instance of the stub device.
extern const char kStubDeviceName[];

// The row of type -2 to 14; null for any other value.
const TypeInfo* FindType(int32_t type);

// The name of type 0 to 14; null for any other value (-2 and -1 have no row).
const char* TypeName(int32_t type);

// The fixed name that stands for the stub's type in its single-open claim.
extern const char kStubTypeClaimName[];
