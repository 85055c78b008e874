/*
 * Binds the core library's two entry points once, on the first call of either function, and
 * forwards each public function to its entry, or logs and skips the call when that entry is
 * unbound.
 */
#include "core_library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "sys/nslog.h"

namespace {

// The entries take no arguments; what they return is ignored.
using Entry = void (*)();

struct Entries {
    Entry core_main = nullptr;
    Entry open_untitled_file = nullptr;
};

const Entries& entries() {
    // The static's initializer runs once; if the library cannot be opened, both entries stay null
    // and every later call is logged and skipped.
    static const Entries bound = [] {
        const char* name = std::getenv("NIMBREL_CORE_LIBRARY");
        // An unset or empty variable falls back to the default name.
        if (name == nullptr || *name == '\0') name = "liblibnimbrel.so";
        // Kept open for the life of the process.
        void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return Entries{};
        return Entries{reinterpret_cast<Entry>(dlsym(library, "nimbrel_core_main")),
                       reinterpret_cast<Entry>(dlsym(library, "handle_applicationShouldOpenUntitledFile"))};
    }();
    return bound;
}

void call(Entry entry, const char* name) {
    if (entry == nullptr) {
        sys::NSLog("[Nimbrel] Core library entry {} is not available; call skipped", name);
        return;
    }
    entry();
}

}  // namespace

void nimbrel_core_main() { call(entries().core_main, "nimbrel_core_main"); }

void handle_applicationShouldOpenUntitledFile() {
    call(entries().open_untitled_file, "handle_applicationShouldOpenUntitledFile");
}
