// Process-level test harness: runs the built `service` from a private bundle
// layout and talks to it over its IPC socket.
//
//   <T>/MacOS/service           copy of the built program (and `ioreg` if built)
//   <T>/Resources/custom_.txt   custom-client file with a unique "app-name"
//   <T>/home                    HOME of the service
//
// The unique product name keeps parallel tests apart: each test has its own
// /tmp/<name>/ipc_service, log directory and configuration directory.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace service_harness {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// One frame of the IPC byte stream: the shortest 1-4 byte little-endian
// length header, then the payload. Written here by hand so the tests check
// the wire format independently of the codec under test.
std::string encode_frame(std::string_view payload);

// A blocking client over a Unix-domain stream socket.
class RawClient {
public:
    // Connects to `path`, retrying while nothing listens, until `timeout`.
    static std::optional<RawClient> connect(const std::string& path, Millis timeout = 0ms);
    explicit RawClient(int fd) : fd_(fd) {}
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    ~RawClient();

    // Writes every byte (one write call unless the socket is full).
    bool write_all(std::string_view bytes);
    bool send_frame(std::string_view payload) { return write_all(encode_frame(payload)); }
    // The next whole frame; nullopt on time-out, end of stream or error.
    std::optional<std::string> read_frame(Millis timeout = 5000ms);
    // True once the peer has closed its end (end of stream or reset) within
    // the timeout; bytes that arrive meanwhile are discarded.
    bool wait_closed(Millis timeout = 5000ms);
    // Half-closes the writing side: the peer reads end of stream.
    void shutdown_write();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
};

// A started `service` process.
class ServiceProcess {
public:
    ServiceProcess(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status (WEXITSTATUS, or 128 + signal) once it ended within
    // the timeout.
    std::optional<int> wait_exit(Millis timeout = 10000ms);
    // SIGTERM, then SIGKILL when it does not end; returns its status.
    std::optional<int> stop();
    // Standard output and standard error together.
    std::string output() const;

private:
    pid_t pid_;
    std::filesystem::path output_;
    std::optional<int> status_;
};

// What a test may add to the custom-client file besides "app-name": the
// members of the top-level object as JSON text, e.g.
// R"("default-settings":{"api-server":"x"})".
struct BundleOptions {
    std::string extra_custom_members;
};

struct StartOptions {
    std::vector<std::string> args;
    // Set (a value) or removed (nullopt) on top of this process's environment
    // and the harness's HOME.
    std::map<std::string, std::optional<std::string>> env;
    // Start with standard input, output and error closed.
    bool close_std_streams = false;
    // RLIMIT_NOFILE (soft and hard) of the service, when set.
    std::optional<rlim_t> open_files_limit;
    // A command (absolute path first) that runs the program: it gets the
    // program's path and arguments after its own and must exec them in the
    // same process, e.g. unshare without --fork.
    std::vector<std::string> wrapper;
};

// The sanitizer's quarantine would keep freed memory resident; without it
// the peak shows what the service holds at once, as a release build does.
void without_quarantine(StartOptions& options);

class ServiceHarness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rewrites custom_.txt (takes effect at the next start).
    void write_custom_client(const BundleOptions& options);
    // Pads the unique "app-name" to `length` characters and rewrites
    // custom_.txt with it (the socket path grows with it).
    void pad_app_name(std::size_t length);

    // Starts the bundle's service; the process is stopped at the end of the
    // test if it still runs.
    ServiceProcess& start(const StartOptions& options = {});
    // Starts and waits until the socket accepts a connection and the pid
    // file names the process (the last step of the start).
    ServiceProcess& start_ready(const StartOptions& options = {});
    // True once the socket accepts a connection (the probe connection is
    // closed at once), false when `process` ended or the time ran out.
    bool wait_ready(ServiceProcess& process, Millis timeout = 20000ms);
    RawClient connect(Millis timeout = 5000ms);

    const std::string& app_name() const { return app_name_; }
    const std::filesystem::path& root() const { return dir_->path(); }
    std::filesystem::path exe() const { return root() / "MacOS" / "service"; }
    std::filesystem::path home() const { return root() / "home"; }
    std::string socket_dir() const { return "/tmp/" + app_name_; }
    std::string socket_path() const { return socket_dir() + "/ipc_service"; }
    std::string pid_path() const { return socket_path() + ".pid"; }

    // The log file being written and its lines (empty when none yet).
    std::filesystem::path log_path() const;
    std::vector<std::string> log_lines() const;
    // The lines that contain `text`.
    std::vector<std::string> log_lines_with(std::string_view text) const;
    // Waits until a log line contains `text`.
    bool wait_log(std::string_view text, Millis timeout = 10000ms) const;
    // The configuration file for a suffix ("", "2", "_local", "_hwcodec").
    std::filesystem::path config_path(std::string_view suffix) const;
    std::string read_config(std::string_view suffix) const;

private:
    std::unique_ptr<testing_support::TempDir> dir_;
    std::string app_name_;
    std::vector<std::unique_ptr<ServiceProcess>> processes_;
};

// The message of a log line "[time] LEVEL [file:line] message", or the
// whole line when it has another shape.
std::string log_message(std::string_view line);
// Reads VmHWM / VmRSS (kB) of a process from /proc; 0 when unreadable.
long proc_status_kb(pid_t pid, std::string_view field);

}  // namespace service_harness
