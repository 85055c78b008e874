/*
 * Writes each record as one JSON line to the transcript file and, while a Capture is alive, also
 * keeps it in memory. All of this shares one process-wide State guarded by a single mutex, which
 * record, open_from_environment and every Capture member take, so records keep one order across
 * threads. Records made before open_from_environment succeeds reach only a capture, if any.
 */
#include "sys/app/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/error.h"

namespace sys::transcript {
namespace {

// fd is -1 until a file is opened; capturing is switched on and off by Capture's constructor and
// destructor.
struct State {
    std::mutex mutex;
    int fd = -1;
    bool capturing = false;
    std::vector<Json> captured;
};

// Never destroyed: records may come from threads still running at exit.
State& state() {
    static State* s = new State;
    return *s;
}

// A write may take only part of the bytes, so it loops until all are written; EINTR retries, and
// any other error gives up on the rest of the record.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// The {kind: payload} object is built before the lock; only serialising, writing and capturing
// happen under it.
void record(std::string_view kind, Json payload) {
    Json line = Json::object();
    line[std::string(kind)] = std::move(payload);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) {
        // Invalid UTF-8 in a text is replaced rather than thrown on.
        std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
        text += '\n';
        write_all(s.fd, text);
    }
    if (s.capturing) s.captured.push_back(std::move(line));
}

std::expected<bool, std::string> open_from_environment() {
    const char* path = std::getenv("NIMBREL_UI_TRANSCRIPT");
    if (path == nullptr || *path == '\0') return false;
    // O_TRUNC starts the file empty, and O_APPEND puts every write at the end, so each record
    // lands whole after whatever other writers added.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(std::string("cannot open the UI transcript ") + path + ": " +
                               vex::Error::from_errno(errno).text());
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Opening again replaces the earlier file, closing its descriptor.
    if (s.fd >= 0) ::close(s.fd);
    s.fd = fd;
    return true;
}

// There is one buffer: a new Capture drops earlier records, and Captures alive together share it.
Capture::Capture() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.capturing = true;
    s.captured.clear();
}

Capture::~Capture() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.capturing = false;
    s.captured.clear();
}

// A copy taken under the lock, so later records do not change it.
std::vector<Json> Capture::records() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.captured;
}

// Reads one snapshot; for records {"a":1}, {"b":2}, {"a":3}, of("a") gives [1, 3].
std::vector<Json> Capture::of(std::string_view kind) const {
    std::vector<Json> out;
    for (const Json& r : records()) {
        auto it = r.find(std::string(kind));
        if (it != r.end()) out.push_back(*it);
    }
    return out;
}

}  // namespace sys::transcript
