/*
 * Starts the built program as a child process with a written script and a filtered environment,
 * and turns what it leaves behind into a Transcript. run writes the script lines into a temporary
 * directory and passes the script path, the transcript path and the core library through
 * environment variables. It captures standard error through a pipe and waits, bounded by a
 * 60-second timeout, for that pipe to close, killing the child if it does not. The transcript file
 * is then read back as one JSON record per line, and Transcript's filters select records by their
 * top-level key. call, op and mouse build the JSON texts that run writes as script lines.
 */
#include "app/macos/nimbrel_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "support/temp_dir.h"
#include "support/wait.h"

// The process's own environment, copied into the child's except for the entries run replaces.
extern char** environ;

namespace nimbrel_run {

std::string core_stub() { return NIMBREL_CORE_STUB; }
std::string core_stub_main_only() { return NIMBREL_CORE_STUB_MAIN_ONLY; }

namespace {

// One bound used both for waiting for launch and for standard error to close; each wait gets the
// full 60 seconds, so a run with terminate_after_launch can take up to twice as long.
constexpr auto kTimeout = std::chrono::seconds(60);

// True when the record has any of the listed kinds as a key; an empty list matches no record.
bool has_kind(const Json& record, std::initializer_list<std::string_view> kinds) {
    for (auto kind : kinds)
        if (record.contains(std::string(kind))) return true;
    return false;
}

// Reads the child's standard error until it closes it (it ended) or the
// time runs out.
bool read_until_closed(int fd, std::string& out) {
    // The deadline is fixed once, so time left shrinks across reads instead of restarting with
    // each poll.
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    char buffer[4096];
    for (;;) {
        // Rounded down to whole milliseconds because poll takes milliseconds; less than 1 ms left
        // counts as out of time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal interrupted the wait; loop again with the time left recomputed.
        if (ready < 0 && errno == EINTR) continue;
        // Zero means poll timed out; any other poll error is also reported as not ended, so run
        // kills the child.
        if (ready <= 0) return false;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // read returns 0 at end of file, once every copy of the write end is closed.
        if (n <= 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// True once the transcript file records that launching finished.
bool wait_for_launch(const std::string& transcript) {
    // The lambda rereads the whole file each time it is called and only looks for the quoted key,
    // so the record need not be complete.
    return testing_support::wait_until(
        [&] {
            return testing_support::read_file(transcript).find("\"did_finish_launching\"") != std::string::npos;
        },
        kTimeout);
}

}  // namespace

std::vector<Json> Transcript::only(std::initializer_list<std::string_view> kinds) const {
    std::vector<Json> out;
    for (const Json& r : records)
        if (has_kind(r, kinds)) out.push_back(r);
    return out;
}

// launched is set after the check, so the did_finish_launching record itself is never returned,
// only records after it.
std::vector<Json> Transcript::after_launch(std::initializer_list<std::string_view> kinds) const {
    std::vector<Json> out;
    bool launched = false;
    for (const Json& r : records) {
        if (launched && has_kind(r, kinds)) out.push_back(r);
        if (r.contains("did_finish_launching")) launched = true;
    }
    return out;
}

// Unlike only, this returns the payload stored under the key rather than the whole record, and
// skips records without that key.
std::vector<Json> Transcript::of(std::string_view kind) const {
    std::vector<Json> out;
    for (const Json& r : records)
        if (auto it = r.find(std::string(kind)); it != r.end()) out.push_back(*it);
    return out;
}

Transcript run(const std::vector<std::string>& script, const Options& options) {
    testing_support::TempDir dir;
    std::string text;
    // Every line, the last included, ends with a newline.
    for (const auto& line : script) text += line + "\n";
    testing_support::write_file(dir / "script", text);
    const std::string transcript = (dir / "transcript").string();

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view v(*e);
        // Inherited NIMBREL_UI_ variables and NIMBREL_CORE_LIBRARY are dropped so the outer
        // environment cannot redirect the child; the '=' matches that exact name only.
        if (!v.starts_with("NIMBREL_UI_") && !v.starts_with("NIMBREL_CORE_LIBRARY=")) env.emplace_back(v);
    }
    // The script is written even when script_path overrides it; records are always read back from
    // the temporary transcript, so with transcript_path set they come back empty unless that file
    // is written too.
    env.push_back("NIMBREL_UI_SCRIPT=" + options.script_path.value_or((dir / "script").string()));
    env.push_back("NIMBREL_UI_TRANSCRIPT=" + options.transcript_path.value_or(transcript));
    env.push_back("NIMBREL_CORE_LIBRARY=" + options.core_library);
    // NIMBREL_BIN is both argv[0] and the path posix_spawn starts, without a PATH search.
    std::vector<std::string> args{NIMBREL_BIN};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv, envp;
    // These pointers into args and env stay valid because neither vector changes before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Transcript result;
    int err[2];
    // O_CLOEXEC keeps the original descriptors out of the child; dup2 gives the child a stderr
    // without the flag. On failure the result has status -1 and no records.
    if (::pipe2(err, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(err[0]);
        return result;
    }
    // SIGTERM is sent only if launch was seen in time; otherwise the read below runs and may end
    // in SIGKILL.
    if (options.terminate_after_launch && wait_for_launch(transcript)) ::kill(pid, SIGTERM);
    bool ended = read_until_closed(err[0], result.errors);
    ::close(err[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code is kept only when the pipe closed in time and the child exited normally; death
    // by a signal leaves status at -1.
    if (ended && WIFEXITED(status)) result.status = WEXITSTATUS(status);

    std::ifstream in(transcript);
    // Json::parse throws on any line that is not valid JSON, blank lines included.
    for (std::string line; std::getline(in, line);) result.records.push_back(Json::parse(line));
    return result;
}

std::string call(std::string_view method, const Json& arguments, int window) {
    // The "arguments" key is left out entirely when arguments is null, the default.
    Json op{{"op", "call"}, {"channel", kHost}, {"method", method}, {"window", window}};
    if (!arguments.is_null()) op["arguments"] = arguments;
    return op.dump();
}

std::string op(std::string_view name, Json members) {
    Json op{{"op", name}};
    // update overwrites keys already present, so members can replace "op" and write values mouse()
    // cannot, such as a string dx.
    op.update(members);
    return op.dump();
}

std::string mouse(double dx, double dy, std::string_view type, int window) {
    return Json{{"op", "mouse"}, {"type", type}, {"dx", dx}, {"dy", dy}, {"window", window}}.dump();
}

Json json(std::string_view text) { return Json::parse(text); }

std::vector<Json> records(std::string_view json_array) {
    std::vector<Json> out;
    for (const Json& r : Json::parse(json_array)) out.push_back(r);
    return out;
}

}  // namespace nimbrel_run
