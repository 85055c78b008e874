/*
 * Implements UniqueFd's close-and-replace and the loops that write or read a whole buffer through
 * a descriptor, retrying after EINTR and turning any other failure into an Error.
 */
#include "base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vex {

void UniqueFd::reset(int fd) noexcept {
    // Negative values mean empty, so resetting an empty owner closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
    // Linux writes at most this much in one call.
    constexpr std::size_t kMaxChunk = 0x7ffff000;
    while (!bytes.empty()) {
        // Large buffers go out in pieces of at most kMaxChunk bytes, and short writes are resumed
        // from where they stopped.
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        // A write that accepts nothing ends the loop instead of looping forever.
        if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        // End of file returns everything read so far; an empty file gives an empty string.
        if (n == 0) return out;
        // Data read before a later failure is dropped, because that failure returns only the
        // error.
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace vex
