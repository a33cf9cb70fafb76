// Tandrelo_GetDriverIdName: a type's name, never beyond the caller's size.
#include "copy_out.h"
#include "device_types.h"
#include "tandrelo.h"

StatusCode TANDRELO_CALL Tandrelo_GetDriverIdName(DeviceType type, char* name, int32_t* length) {
    const char* text = TypeName(type);
    // An unknown type gives back the empty name.
    CopyOutText(text != nullptr ? text : "", name, length);
    return text != nullptr ? Ok : BadParameter;
}
