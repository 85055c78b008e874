// The service program: configuration, local IPC, network probes, machine
// control. Everything after the process set-up below is `service_main`.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/service_main.h"
#include "hwcodec/hwcodec.h"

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

int main(int argc, char** argv) {
    // The hardware-codec check starts a second copy of us with this argument.
    // Nothing here gives it a meaning, and a full start-up would compete with
    // the running service for its socket and log, so it ends at once.
    if (argc > 1 && argv[1] == hwcodec::kCheckArgument) return 0;
    // A write to a peer that has gone fails with EPIPE instead of ending us.
    ::signal(SIGPIPE, SIG_IGN);
    reopen_closed_std_streams();
    common::service_main();
    return 0;
}
