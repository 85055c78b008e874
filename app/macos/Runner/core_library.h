// The product's core library, which lies outside this program. On macOS its
// two entry points are weak symbols; here they are looked up on first use in
// the library that NIMBREL_CORE_LIBRARY names (default "liblibnimbrel.so" on
// the library path). A call to an entry that is not bound is skipped with
// one "[Nimbrel] " log line rather than crashing. Main thread only.
#pragma once

void nimbrel_core_main();
void handle_applicationShouldOpenUntitledFile();
