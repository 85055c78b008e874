// The service program: configuration, local IPC, network probes, machine
// control. Everything after the process set-up below is `service_main`.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/service_main.h"

namespace {

// A closed standard stream would let the next file opened take its number,
// and a stray write could then land in a socket or configuration file.
void reopen_closed_std_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

}  // namespace

int main() {
    // A write to a peer that has gone fails with EPIPE instead of ending us.
    ::signal(SIGPIPE, SIG_IGN);
    reopen_closed_std_streams();
    common::service_main();
    return 0;
}
