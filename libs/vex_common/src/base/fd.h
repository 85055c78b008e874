// File descriptors: an owner that closes exactly once, and the whole-buffer
// read and write loops every file and pipe user needs.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vex {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Writes every byte, going on after short writes and EINTR. A write that
// takes nothing is WriteZero ("failed to write whole buffer").
Status write_all(int fd, std::string_view bytes);
// Reads until end of file, going on after EINTR.
Result<std::string> read_all(int fd);

}  // namespace vex
