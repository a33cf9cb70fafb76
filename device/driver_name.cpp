// Tandrelo_GetDriverIdName: a type's name, never beyond the caller's size.
#include <cstring>

#include "device_types.h"
#include "tandrelo.h"

StatusCode TANDRELO_CALL Tandrelo_GetDriverIdName(DeviceType type, char* name, int32_t* length) {
    const char* text = TypeName(type);
    if (text == nullptr) {
        // The empty name, but never into a buffer whose size is given as 0.
        if (name != nullptr && (length == nullptr || *length >= 1)) name[0] = '\0';
        if (length != nullptr) *length = 0;
        return BadParameter;
    }
    const int32_t n = static_cast<int32_t>(std::strlen(text));
    if (name != nullptr && length == nullptr) {
        std::memcpy(name, text, n + 1);
    } else if (name != nullptr) {
        if (*length > n) {
            std::memcpy(name, text, n + 1);
        } else if (*length >= 1) {
            name[0] = '\0';
        }
        *length = n;
    } else if (length != nullptr) {
        *length = n;
    }
    return Ok;
}
