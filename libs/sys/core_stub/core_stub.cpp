// Stand-in for the product's core library, for tests of the app runner. Each
// entry point appends {"core": "<entry>"} to the transcript file named by
// NIMBREL_UI_TRANSCRIPT, in one append, so the record falls between the
// app's own records in call order. Built twice: with both entries, and
// (NIMBREL_CORE_STUB_MAIN_ONLY) with `nimbrel_core_main` alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void record_call(const char* entry) {
    const char* path = std::getenv("NIMBREL_UI_TRANSCRIPT");
    if (path == nullptr || *path == '\0') return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::string line = std::string("{\"core\":\"") + entry + "\"}\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void nimbrel_core_main() { record_call("nimbrel_core_main"); }

#ifndef NIMBREL_CORE_STUB_MAIN_ONLY
__attribute__((visibility("default"))) void handle_applicationShouldOpenUntitledFile() {
    record_call("handle_applicationShouldOpenUntitledFile");
}
#endif
}
