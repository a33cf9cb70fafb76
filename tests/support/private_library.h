// The set-up of every test that calls the library's code in the static
// library: a private copy of Tandrelo.dll, loaded and made the library's
// module, so that the settings file and the failure log the code finds beside
// its module are the test's own, as they would be the DLL's. The module before
// it comes back when the object goes, before the copy is unloaded.
#pragma once

#include "diag/library_module.h"
#include "support/library_dir.h"

namespace testkit {

class PrivateLibrary : public LibraryDir {
public:
    explicit PrivateLibrary(const char* tag) : LibraryDir(tag), previous_(LibraryModule()) {
        SetLibraryModule(Load());
    }
    ~PrivateLibrary() { SetLibraryModule(previous_); }

private:
    HMODULE previous_;
};

}  // namespace testkit
