/*
 * Formats NSLog lines and writes each line to standard error after handing the text and the line
 * to every live NSLogCapture. Captures enter a process-wide list on construction and leave it on
 * destruction, under one mutex that nslog_write also holds while it calls add. Each capture guards
 * its own vectors with a mutex of its own.
 */
#include "sys/nslog.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "sys/clock.h"

namespace sys {

namespace {

struct Captures {
    std::mutex mutex;
    // Captures alive now, in construction order; nslog_write calls them in this order.
    std::vector<NSLogCapture*> active;
};

Captures& captures() {
    static Captures* c = new Captures;  // NSLog may run during exit
    return *c;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        // A write interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing to do about a closed standard error
        // After a short write, the rest of the line is written in later calls.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string nslog_line(std::chrono::system_clock::time_point when, std::string_view program,
                       pid_t pid, std::string_view text) {
    using namespace std::chrono;
    // Sub-millisecond precision is dropped here.
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch());
    // floor, not truncation, keeps the fraction within 0..999 before the epoch: -1500 ms gives
    // secs -2 and frac 500.
    const time_t secs = static_cast<time_t>(floor<seconds>(ms).count());
    tm local{};
    localtime_r(&secs, &local);
    const auto frac = ms.count() - static_cast<long long>(secs) * 1000;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}[{}] {}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       frac, program, pid, text);
}

void detail::nslog_write(std::string_view text) {
    std::string line = nslog_line(clock().wall(), program_invocation_short_name, getpid(), text);
    {
        auto& c = captures();
        std::lock_guard lock(c.mutex);
        // add runs while the list mutex is held, so an add override must not call NSLog or create
        // or destroy a capture. Captures receive the line without its newline.
        for (NSLogCapture* cap : c.active) cap->add(std::string(text), line);
    }
    line += '\n';
    write_all(STDERR_FILENO, line);  // one write per line where it fits
}

NSLogCapture::NSLogCapture() {
    auto& c = captures();
    std::lock_guard lock(c.mutex);
    c.active.push_back(this);
}

NSLogCapture::~NSLogCapture() {
    auto& c = captures();
    std::lock_guard lock(c.mutex);
    // Removed under the list mutex, so once this returns no nslog_write call can still reach this
    // capture.
    std::erase(c.active, this);
}

std::vector<std::string> NSLogCapture::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::vector<std::string> NSLogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool NSLogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    // Only a whole, exact text matches; substrings do not.
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

void NSLogCapture::clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
    lines_.clear();
}

void NSLogCapture::add(std::string text, std::string line) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    lines_.push_back(std::move(line));
}

}  // namespace sys
