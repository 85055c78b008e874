// Running part of a test in a forked child, for state that must not leak back
// into the test process (another uid, an unset HOME).
#pragma once

#include <sys/types.h>

#include <functional>

namespace testing_support {

// A uid with no entry in the user database.
uid_t unknown_uid();

// Runs `body` in a forked child and returns its exit code (the body's return
// value), or -1 when the child could not be started or did not exit normally.
int run_in_child(const std::function<int()>& body);

}  // namespace testing_support
