// Tandrelo_GetModuleInfo: the name and version of the library.
#include <cstring>

#include "diag/report.h"
#include "version.h"

namespace {

constexpr int kInfoField = 16;

// Copies text and its NUL into a 16-character field; nothing behind the NUL.
void CopyField(char* field, const char* text) {
    const std::size_t n = std::strlen(text);
    const std::size_t count = n < kInfoField ? n + 1 : kInfoField;
    std::memcpy(field, text, count);
    field[count - 1] = '\0';
}

}  // namespace

void TANDRELO_CALL Tandrelo_GetModuleInfo(char* info) {
    if (info == nullptr) {
        ReportFailure("Tandrelo_GetModuleInfo", BadParameter);
        return;
    }
    CopyField(info, TANDRELO_NAME_TEXT);
    CopyField(info + kInfoField, TANDRELO_VERSION_TEXT);
}
