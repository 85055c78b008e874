// NSLog: one line "<timestamp> <program>[<pid>] <text>" on standard error.
// The format is checked at compile time, so it is always a fixed literal and
// never built from data; data goes only into the arguments.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sys {

namespace detail {
void nslog_write(std::string_view text);
}

template <class... Args>
void NSLog(fmt::format_string<Args...> format, Args&&... args) {
    detail::nslog_write(fmt::format(format, std::forward<Args>(args)...));
}

// The line written for `text`, without the newline: local time as
// "YYYY-MM-DD HH:MM:SS.mmm", then the program name and pid.
std::string nslog_line(std::chrono::system_clock::time_point when, std::string_view program,
                       pid_t pid, std::string_view text);

// Test support: while a capture lives, every NSLog text is also kept here
// (the lines still go to standard error).
class NSLogCapture {
public:
    NSLogCapture();
    virtual ~NSLogCapture();
    NSLogCapture(const NSLogCapture&) = delete;
    NSLogCapture& operator=(const NSLogCapture&) = delete;

    // The texts, in order, without timestamp and program.
    std::vector<std::string> texts() const;
    // The whole lines as written.
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    void clear();

    // Called for every NSLog text; a subclass may send it further.
    virtual void add(std::string text, std::string line);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> lines_;
};

}  // namespace sys
