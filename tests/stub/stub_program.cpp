/*
 * Writes a text file at dir plus name, so dir must end with a separator.
 */
#include "stub_program.h"

#include "support/library_dir.h"

namespace stubtest {

std::string WriteTempFile(const std::string& dir, const char* name, const std::string& text) {
    const std::string path = dir + name;
    testkit::WriteFileBytes(path, text);
    return path;
}

}  // namespace stubtest
