/*
 * Builds a throwaway app bundle in a temporary directory, starts the service executable from it as
 * a child process with a controlled environment, and talks to it over a Unix socket using
 * length-prefixed frames. SetUp places the program and a base64 JSON custom-client file, start
 * forks and execs, ServiceProcess caches the child's exit status once reaped, and RawClient
 * connects, sends bytes and reassembles frames in its buffer. TearDown clears processes_ first, so
 * every child is stopped before the socket directory and temporary tree are removed.
 */
#include "support/frames.h"
#include "service/harness.h"
#include "support/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace service_harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string encode_frame(std::string_view payload) { return testing_support::hand_frame(payload); }

// ---- RawClient -------------------------------------------------------------

std::optional<RawClient> RawClient::connect(const std::string& path, Millis timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero; since addr is value-initialized, the memcpy
    // leaves it terminated.
    if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto deadline = Clock::now() + timeout;
    // At least one attempt is made even with a zero timeout; a fresh socket is used for each
    // retry, every 10ms, until the deadline.
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return RawClient(fd);
        ::close(fd);
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// The source's fd becomes -1, so its destructor does not close the descriptor this object now
// owns.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE in the test process; a zero-byte send also counts as failure.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

static bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Remaining time is recomputed after each EINTR and clamped at zero, because a negative
        // poll timeout would block indefinitely.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // Hang-up and error events also count as readable; the following recv reports them.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::optional<std::string> RawClient::read_frame(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Frames already buffered are returned without touching the socket.
        if (!buffer_.empty()) {
            const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
            // The low two bits of the first byte give the header length minus one (1 to 4 bytes);
            // the header is little-endian and the bits above those two give the payload length.
            // Example: byte 0x14 gives k=1, h=20, n=5; bytes 0x01 0x04 give k=2, h=1025, n=256.
            std::size_t k = (b[0] & 3u) + 1;
            if (buffer_.size() >= k) {
                std::uint64_t h = 0;
                for (std::size_t i = 0; i < k; ++i) h |= std::uint64_t(b[i]) << (8 * i);
                std::size_t n = static_cast<std::size_t>(h >> 2);
                if (buffer_.size() >= k + n) {
                    std::string frame = buffer_.substr(k, n);
                    buffer_.erase(0, k + n);
                    return frame;
                }
            }
        }
        // Returns nullopt on timeout, end of stream or error; a partial frame stays in buffer_.
        if (!wait_readable(fd_, deadline)) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool RawClient::wait_closed(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Any data still arriving is read and discarded; only end of stream or a hard error such
        // as a reset counts as closed, and false means the deadline passed.
        if (!wait_readable(fd_, deadline)) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

// Half-closes: the peer sees end of stream on its reads while replies can still be read here.
void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// ---- ServiceProcess --------------------------------------------------------

ServiceProcess::~ServiceProcess() {
    // status_ is set only once the child has been reaped, so a reaped child is not signalled
    // again.
    if (!status_) stop();
}

bool ServiceProcess::running() {
    if (status_) return false;
    int st = 0;
    // WNOHANG makes this a non-blocking check; once the child is reaped, later calls answer from
    // status_ alone.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // Signal deaths are encoded as 128 plus the signal number, so SIGKILL gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> ServiceProcess::wait_exit(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        // Polls every 5ms rather than blocking in waitpid, so the timeout can be honoured.
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::optional<int> ServiceProcess::stop() {
    // SIGTERM gets up to five seconds and SIGKILL another five; nullopt means the child was still
    // not reaped.
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    if (auto st = wait_exit(5000ms)) return st;
    ::kill(pid_, SIGKILL);
    return wait_exit(5000ms);
}

std::string ServiceProcess::output() const { return testing_support::read_file(output_); }

void without_quarantine(StartOptions& options) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appends to any inherited ASAN_OPTIONS; with no quarantine, freed memory is reused at once.
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
}

// ---- ServiceHarness --------------------------------------------------------

static std::string unique_app_name() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream s;
    // The pid separates concurrent test processes, the counter separates harnesses within one
    // process, and 24 random bits are appended.
    s << "nimbrel-t" << ::getpid() << "-" << counter++ << "-" << std::hex << (rd() & 0xFFFFFF);
    return s.str();
}

static std::string base64(std::string_view bytes) {
    // The encoded length includes a terminating zero, which the resize below trims off along with
    // anything after it.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A hard link where the file system allows one (the sanitizer build of the
// service is large), else a copy. Either way /proc/self/exe of the started
// program names the bundle path, which is what the custom-client lookup uses.
static void place_program(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
}

void ServiceHarness::SetUp() {
    // Layout: root()/MacOS holds the executable, root()/Resources the custom-client file, and
    // home() is the service's HOME.
    dir_ = std::make_unique<testing_support::TempDir>();
    app_name_ = unique_app_name();
    fs::create_directories(root() / "MacOS");
    fs::create_directories(root() / "Resources");
    fs::create_directories(home());
    const fs::path built = NIMBREL_SERVICE_BIN;
    place_program(built, exe());
    // The machine-identifier stand-in is found beside the executable.
    const fs::path ioreg = built.parent_path() / "ioreg";
    if (fs::exists(ioreg)) place_program(ioreg, root() / "MacOS" / "ioreg");
    // The default custom-client file carries only the app name.
    write_custom_client({});
}

void ServiceHarness::TearDown() {
    processes_.clear();  // stops what still runs
    std::error_code ec;
    // An error_code keeps a failed removal from throwing during teardown.
    fs::remove_all(socket_dir(), ec);
    dir_.reset();
}

void ServiceHarness::write_custom_client(const BundleOptions& options) {
    // The app name is inserted unescaped, and extra members are a raw JSON fragment. Example:
    // extra "x":1 gives {"app-name":"<name>","x":1}, written base64-encoded with a trailing
    // newline.
    std::string json = "{\"app-name\":\"" + app_name_ + "\"";
    if (!options.extra_custom_members.empty()) json += "," + options.extra_custom_members;
    json += "}";
    testing_support::write_file(root() / "Resources" / "custom_.txt", base64(json) + "\n");
}

void ServiceHarness::pad_app_name(std::size_t length) {
    // Pads with 'x' up to length but never shortens, then rewrites the custom-client file with the
    // new name.
    if (app_name_.size() < length) app_name_.append(length - app_name_.size(), 'x');
    write_custom_client({});
}

ServiceProcess& ServiceHarness::start(const StartOptions& options) {
    const auto& args = options.args;
    const auto& env = options.env;
    std::map<std::string, std::string> vars;
    // The parent's environment is copied into a map, so options can override or remove single
    // variables.
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    vars["HOME"] = home().string();
    // The IPv6 probe that option changes may start asks loopback, where
    // nothing answers, unless a test names its own STUN servers.
    vars["NIMBREL_STUN_SERVERS"] = "[::1]:9";
    // A nullopt value removes the variable, so tests can also unset HOME or the STUN list.
    for (const auto& [k, v] : env) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    // All argv and environment strings are built before fork, so the child only duplicates
    // descriptors, sets limits and execs; envp points into env_strings, which must outlive execve.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program = exe().string();
    // Wrapper arguments come first. Example: wrapper {"w","-q"} gives argv w -q <exe> args..., and
    // execve runs "w", which must be a path because execve does not search PATH.
    std::vector<std::string> argv_strings = options.wrapper;
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    const std::string file = options.wrapper.empty() ? program : options.wrapper.front();
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Each start gets its own file (output-0.txt, output-1.txt, ...) holding both stdout and
    // stderr.
    const fs::path output = root() / ("output-" + std::to_string(processes_.size()) + ".txt");
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        // With the standard streams closed, the child's first opened descriptors take numbers 0 to
        // 2.
        if (options.close_std_streams) {
            ::close(0);
            ::close(1);
            ::close(2);
        } else {
            ::dup2(devnull, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (options.open_files_limit) {
            // Soft and hard limits are both set, so the service cannot raise its own limit.
            const rlimit limit{*options.open_files_limit, *options.open_files_limit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(file.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(devnull);
    // The parent's copies are closed before the fork result is checked.
    if (pid < 0) throw std::runtime_error("fork failed");
    // unique_ptr keeps returned references valid as processes_ grows.
    processes_.push_back(std::make_unique<ServiceProcess>(pid, output));
    return *processes_.back();
}

ServiceProcess& ServiceHarness::start_ready(const StartOptions& options) {
    auto& p = start(options);
    // Recorded as a non-fatal failure, so the pid-file wait below still runs.
    if (!wait_ready(p)) ADD_FAILURE() << "service did not become ready; output:\n" << p.output();
    // The socket accepts before its mode is opened to every user and the pid
    // file is written; the pid file comes last.
    const std::string pid = std::to_string(p.pid());
    if (testing_support::wait_file_text(pid_path(), pid) != pid) ADD_FAILURE() << "no pid file " << pid_path();
    return p;
}

bool ServiceHarness::wait_ready(ServiceProcess& process, Millis timeout) {
    bool reachable = false;
    testing_support::wait_until(
        [&] {
            // If the child has exited there is nothing to wait for, and reachable stays false.
            if (!process.running()) return true;  // nothing left to wait for
            // Each probe opens a connection and drops it at once.
            reachable = RawClient::connect(socket_path()).has_value();
            return reachable;
        },
        timeout);
    return reachable;
}

RawClient ServiceHarness::connect(Millis timeout) {
    auto c = RawClient::connect(socket_path(), timeout);
    if (!c) throw std::runtime_error("cannot connect to " + socket_path());
    return std::move(*c);
}

fs::path ServiceHarness::log_path() const {
    return home() / "Library" / "Logs" / app_name_ / "service" / "service_rCURRENT.log";
}

std::vector<std::string> ServiceHarness::log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ServiceHarness::log_lines_with(std::string_view text) const {
    std::vector<std::string> lines = log_lines();
    // Keeps only lines that contain text.
    std::erase_if(lines, [&](const auto& line) { return line.find(text) == std::string::npos; });
    return lines;
}

bool ServiceHarness::wait_log(std::string_view text, Millis timeout) const {
    // Rereads the whole log on each poll.
    return testing_support::wait_until([&] { return !log_lines_with(text).empty(); }, timeout);
}

fs::path ServiceHarness::config_path(std::string_view suffix) const {
    // Example: an empty suffix gives Preferences/<prefix>.<app>/<app>.toml under home().
    return home() / "Library" / "Preferences" / ("com.quendix." + app_name_) /
           (app_name_ + std::string(suffix) + ".toml");
}

std::string ServiceHarness::read_config(std::string_view suffix) const {
    return testing_support::read_file(config_path(suffix));
}

std::string log_message(std::string_view line) {
    // "[time] LEVEL [file:line] message"
    auto a = line.find("] ");
    // Example: "[t] INFO [a.cpp:3] hi" gives "hi"; a line that lacks any of the three markers is
    // returned whole.
    if (line.empty() || line[0] != '[' || a == std::string_view::npos) return std::string(line);
    auto b = line.find(" [", a + 2);
    if (b == std::string_view::npos) return std::string(line);
    auto c = line.find("] ", b + 2);
    if (c == std::string_view::npos) return std::string(line);
    return std::string(line.substr(c + 2));
}

long proc_status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The key must be followed directly by a colon, so a longer key that merely starts with
        // field is skipped; strtol skips the spaces and stops before the unit.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    // 0 when the field is absent or the process's status file cannot be read.
    return 0;
}

}  // namespace service_harness
