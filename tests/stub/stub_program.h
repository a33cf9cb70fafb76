// The stub device program, started from a test and stopped with it.
#pragma once

#include <string>

#include "support/child_process.h"

namespace stubtest {

using testkit::StubPipesExist;
using testkit::StubProgram;

// A file of the test's temporary area with the given text; removed with the
// directory by the caller's testkit::RemoveTree.
std::string WriteTempFile(const std::string& dir, const char* name, const std::string& text);

}  // namespace stubtest
