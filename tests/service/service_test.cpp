// The service program as a whole: start-up, its socket and pid file, the
// single-instance rule, framing on the live socket, peer checks, the log.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "service/harness.h"
#include "support/wait.h"

namespace {

using namespace service_harness;
namespace fs = std::filesystem;

// Trace logging, used by the tests that count connection-closed lines.
StartOptions traced() {
    StartOptions options;
    options.env["NIMBREL_LOG"] = "trace";
    return options;
}

// "[YYYY-mm-dd HH:MM:SS.ffffff +hh:mm] LEVEL [src/...cpp:N] message"
bool has_line_shape(std::string_view line, std::string_view level) {
    // True when `n` ASCII digits start at `from`. False when the line is too short to hold them.
    auto digits = [&](std::size_t from, std::size_t n) {
        if (line.size() < from + n) return false;
        for (std::size_t i = from; i < from + n; ++i)
            if (line[i] < '0' || line[i] > '9') return false;
        return true;
    };
    // The 36-character stamp ends with "] " at 34. Example: "[2024-01-02 03:04:05.000006 +01:00] "
    // with the offset sign at 28.
    if (line.size() < 36 || line[0] != '[' || !digits(1, 4) || line[5] != '-' || !digits(6, 2) || line[8] != '-' ||
        !digits(9, 2) || line[11] != ' ' || !digits(12, 2) || line[14] != ':' || !digits(15, 2) || line[17] != ':' ||
        !digits(18, 2) || line[20] != '.' || !digits(21, 6) || line[27] != ' ' ||
        (line[28] != '+' && line[28] != '-') || !digits(29, 2) || line[31] != ':' || !digits(32, 2) ||
        line.substr(34, 2) != "] ")
        return false;
    std::string_view rest = line.substr(36);
    // After the level must come " [src/". Dropping level plus two characters leaves `rest`
    // starting at "src/".
    if (!rest.starts_with(level) || rest.substr(level.size(), 6) != " [src/") return false;
    rest.remove_prefix(level.size() + 2);
    const auto close = rest.find("] ");
    if (close == std::string_view::npos) return false;
    const auto location = rest.substr(0, close);
    // The line number follows the last colon. With "INFO", `rest` starts at offset 42, so the
    // digits are checked at 42 + colon + 1 in the whole line.
    const auto colon = location.rfind(':');
    return colon != std::string_view::npos && location.substr(0, colon).ends_with(".cpp") &&
           digits(36 + level.size() + 2 + colon + 1, close - colon - 1);
}

// Builds a ChatMessage frame. The text is pasted unescaped, so callers pass plain words.
std::string chat(std::string_view text) { return R"({"t":"ChatMessage","c":{"text":")" + std::string(text) + "\"}}"; }

// Counts lines whose message equals `message` exactly, not by prefix.
int count_lines(const std::vector<std::string>& lines, std::string_view message) {
    int n = 0;
    for (const auto& l : lines)
        if (log_message(l) == message) ++n;
    return n;
}

class ServiceTest : public ServiceHarness {
protected:
    // Waits until exactly `n` log lines carry `message`.
    bool wait_count(const std::string& message, int n) {
        // Polls for up to 5 s. On timeout it records a non-fatal failure with the count it saw,
        // and the caller decides whether to stop.
        if (testing_support::wait_until([&] { return count_lines(log_lines(), message) == n; }, 5s)) return true;
        ADD_FAILURE() << count_lines(log_lines(), message) << " lines of " << message;
        return false;
    }
};

TEST_F(ServiceTest, ServesItsSocketWithPidFileAndLogsTheStart) {
    auto& service = start_ready();
    // The socket accepts before the pid file is written: wait as a client would.
    const std::string pid = std::to_string(service.pid());
    // Waits until the pid file holds this pid, then returns its text.
    EXPECT_EQ(testing_support::wait_file_text(pid_path(), pid), pid);
    struct stat st{};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket is mode 0777, the pid file 0644, and their directory 01777: world-writable with
    // the sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(::lstat(pid_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat(socket_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    ASSERT_TRUE(wait_log("Started ipc_service"));
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The first two lines are the user name and the start message, both at INFO in the full line
    // format.
    EXPECT_TRUE(has_line_shape(lines[0], "INFO")) << lines[0];
    EXPECT_EQ(log_message(lines[0]), "Username: root");
    EXPECT_TRUE(has_line_shape(lines[1], "INFO")) << lines[1];
    EXPECT_EQ(log_message(lines[1]), "Started ipc_service server at path: " + socket_path());
    EXPECT_EQ(service.output(), "");  // nothing goes to the standard streams
}

TEST_F(ServiceTest, IgnoresSigpipeAndReopensClosedStandardStreams) {
    StartOptions options;
    options.close_std_streams = true;
    auto& service = start_ready(options);
    // Reads the hex SigIgn mask from procfs. Bit SIGPIPE-1 is set when the signal is ignored.
    std::ifstream status("/proc/" + std::to_string(service.pid()) + "/status");
    unsigned long long ignored = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1)));
    // Each of descriptors 0 to 2 was reopened onto /dev/null.
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd)),
                  "/dev/null");
}

TEST_F(ServiceTest, SecondInstanceExitsZeroAndTheFirstKeepsServing) {
    auto& first = start_ready(traced());
    // The readiness probe's connection, closed without sending, is logged with this line.
    const std::string probe_closed = "ipc '_service' connection closed: reset by the peer";
    // The readiness probe is one connection that sent nothing.
    ASSERT_TRUE(wait_count(probe_closed, 1));

    // Started without waiting for readiness, since this instance never serves.
    auto& second = start(traced());
    EXPECT_EQ(second.wait_exit(), 0);
    const auto lines = log_lines();
    // The log text is strerror of EADDRINUSE, so it is built the same way here.
    const std::string in_use = std::strerror(EADDRINUSE);
    EXPECT_EQ(count_lines(lines, "Failed to start ipc_service server at path " + socket_path() + ": " + in_use), 1);
    EXPECT_EQ(count_lines(lines, "Failed to start ipc_service: " + in_use), 1);
    // Both instances log their user name before binding.
    EXPECT_EQ(count_lines(lines, "Username: root"), 2);
    // So is the second instance's check.
    EXPECT_TRUE(wait_count(probe_closed, 2));

    EXPECT_TRUE(first.running());
    EXPECT_TRUE(fs::exists(socket_path()));
    const std::string pid = std::to_string(first.pid());
    EXPECT_EQ(testing_support::wait_file_text(pid_path(), pid), pid);
    auto client = connect();
    // The first instance still serves: a frame on a new connection does not get it closed within
    // 100 ms.
    EXPECT_TRUE(client.send_frame(chat("hello")));
    EXPECT_FALSE(client.wait_closed(100ms));
}

TEST_F(ServiceTest, StaleSocketAndPidFilesDoNotStopTheStart) {
    // A child running sleep gives a live pid that belongs to another program. `_exit(127)` ends
    // the child if exec fails.
    pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Case {
        const char* name;
        std::optional<std::string> pid_file;
    } cases[] = {
        {"no pid file", std::nullopt},
        {"unparsable pid file", "12ab"},
        {"pid with a line end", "1\n"},
        {"gone process", "4194999"},
        {"pid of another program", std::to_string(other)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A socket file left behind by an instance that is gone.
        fs::create_directories(socket_dir());
        ::unlink(socket_path().c_str());
        int old = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // No NUL is copied, but `addr` is zero-filled, so the path stays terminated while it is
        // shorter than `sun_path`.
        std::memcpy(addr.sun_path, socket_path().data(), socket_path().size());
        // Binding and then closing leaves a socket file that no one listens on.
        ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(old);
        ::unlink(pid_path().c_str());
        if (c.pid_file) testing_support::write_file(pid_path(), *c.pid_file);

        // The service must start despite the stale files and rewrite the pid file with its own
        // pid.
        auto& service = start_ready();
        EXPECT_TRUE(service.running());
        const std::string pid = std::to_string(service.pid());
        EXPECT_EQ(testing_support::wait_file_text(pid_path(), pid), pid);
        // Stopped before the next case recreates the stale files.
        service.stop();
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// A client cannot reach a socket path over 103 bytes: the service must not
// bind one, or the next instance's probe fails and two instances run.
TEST_F(ServiceTest, SocketPathLimitKeepsOneInstance) {
    const std::string too_long = "path must be shorter than 104 bytes";
    struct Case {
        std::size_t path_bytes;
        bool serves;
    } cases[] = {{103, true}, {104, false}, {107, false}, {108, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_bytes);
        // "/tmp/" + name + "/ipc_service"
        pad_app_name(c.path_bytes - 17);
        ASSERT_EQ(socket_path().size(), c.path_bytes);
        auto& first = start();
        if (c.serves) {
            // A second instance's probe reaches the first and exits 0, so only one instance runs.
            ASSERT_TRUE(wait_ready(first));
            auto& second = start();
            EXPECT_EQ(second.wait_exit(), 0);
            EXPECT_TRUE(first.running());
            auto client = connect();
            EXPECT_FALSE(client.wait_closed(100ms));
        } else {
            // The refused instance exits 0 and leaves no socket file. Each failure line is logged
            // once.
            EXPECT_EQ(first.wait_exit(), 0);
            EXPECT_FALSE(fs::exists(socket_path()));
            const auto lines = log_lines();
            EXPECT_EQ(count_lines(lines, "Failed to start ipc_service server at path " + socket_path() + ": " + too_long), 1);
            EXPECT_EQ(count_lines(lines, "Failed to start ipc_service: " + too_long), 1);
        }
        first.stop();
        // Removes the directory so each case starts without a socket file.
        fs::remove_all(socket_dir());
    }
}

TEST_F(ServiceTest, FramingOnTheLiveSocket) {
    start_ready(traced());
    const std::string closed_clean = "ipc '_service' connection closed: reset by the peer";
    const std::string closed_cut = "ipc '_service' connection closed: bytes remaining on stream";
    ASSERT_TRUE(wait_log(closed_clean));  // the readiness probe
    // Counts the readiness probe's line, so this client's line can be told apart.
    const int clean_before = count_lines(log_lines(), closed_clean);

    {
        // Garbage frames do not end the connection; a good frame after them,
        // frames split across writes and several in one write are all taken.
        auto client = connect();
        // In one write: invalid bytes, an object that is no message, an empty payload, then a good
        // chat frame.
        ASSERT_TRUE(client.write_all(encode_frame("\xff\xfe") + encode_frame("{}") + encode_frame("") +
                                     encode_frame(chat("good"))));
        const std::string split = encode_frame(chat("split"));
        // One byte, a 5 ms pause, then the rest, so the frame arrives in two reads.
        ASSERT_TRUE(client.write_all(split.substr(0, 1)));
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(client.write_all(split.substr(1)));
        std::string batch;
        // Fifty frames packed into one write.
        for (int i = 0; i < 50; ++i) batch += encode_frame(chat(std::to_string(i)));
        ASSERT_TRUE(client.write_all(batch));
        // None of the above closed the connection. Leaving the block closes it cleanly.
        EXPECT_FALSE(client.wait_closed(200ms));
    }
    // The readiness probe's line is already there: wait for this client's own.
    ASSERT_TRUE(wait_count(closed_clean, clean_before + 1));
    {
        auto client = connect();
        // Only the first 7 bytes of a frame before the close, so the service logs bytes left on
        // the stream.
        ASSERT_TRUE(client.write_all(encode_frame(chat("cut")).substr(0, 7)));
    }
    ASSERT_TRUE(wait_log(closed_cut));
    const auto lines = log_lines();
    EXPECT_EQ(count_lines(lines, closed_clean), clean_before + 1);
    EXPECT_EQ(count_lines(lines, closed_cut), 1);
    // Neither garbage nor cut frames logged an ERROR line.
    for (const auto& l : lines) EXPECT_EQ(l.find("] ERROR ["), std::string::npos) << l;
}

TEST_F(ServiceTest, APeerOfAnotherUserIsDisconnected) {
    start_ready();
    const std::string path = socket_path();
    pid_t child = ::fork();
    if (child == 0) {
        // The gid is set first, since it can no longer be changed after `setuid` drops root. Exit
        // codes 2, 3 and 4 tell the failures apart.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        // Connecting succeeds because the socket is mode 0777; the refusal comes after accept.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        char b;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::_exit(::recv(fd, &b, 1, 0) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(wait_log("Refused ipc_service connection from uid 65534"));
    int warnings = 0;
    for (const auto& l : log_lines())
        if (l.find("] WARN [") != std::string::npos) ++warnings;
    // The refusal is the only WARN line in the log.
    EXPECT_EQ(warnings, 1);
    auto client = connect();
    // Clients of the service's own user are still served.
    EXPECT_FALSE(client.wait_closed(100ms));
}

}  // namespace
