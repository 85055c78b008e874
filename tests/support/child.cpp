/*
 * Runs test code in a forked child and finds a uid the user database lacks.
 */
#include "support/child.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

uid_t unknown_uid() {
    // Counts up from 54321 until getpwuid finds no entry.
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

int run_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace testing_support
