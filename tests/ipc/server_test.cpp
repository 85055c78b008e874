/*
 * Runs the IPC server for postfix "_t" under a product name of each test's own and drives it with
 * raw blocking clients, checking socket, directory and pid-file modes, framing, per-connection
 * ordering, logging of connection ends, the single-instance and stale-socket rules and the refusal
 * of other users; further tests cover the server's helpers for pid text, peer credentials, pid
 * files, process names and accept back-off. ServerTest sets the product name and the echo handler
 * in SetUp; start runs run_server on a thread of its own and returns once a client connects and
 * the pid file holds this process's pid; TearDown stops that thread before resetting the handler
 * and names and removing the directory. listener_once calls only new_listener on a separate
 * context, so the binding rules are checked without serving. The load test forks the server into a
 * child so its memory figures can be read from /proc.
 */
#include "support/frames.h"
#include "ipc/server.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/paths.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ipc::Data;
using ipc::IpcConnection;
using ipc::Task;
using namespace std::chrono_literals;

// Target under which the server logs connection ends and start failures, used to count its
// messages in a capture.
constexpr std::string_view kTarget = "libnimbrel::ipc";

// Echoes each message back and ignores a failed send; SetUp installs it as the handler for every
// ServerTest.
Task<void> echo(Data message, IpcConnection& connection) { (void)co_await connection.send(message); }

std::string frame(std::string_view payload) { return testing_support::hand_frame(payload); }

// Inserts the text unescaped into the JSON, so callers pass text without quotes or backslashes.
std::string chat(std::string_view text) { return R"({"t":"ChatMessage","c":{"text":")" + std::string(text) + "\"}}"; }

// A blocking client speaking raw bytes.
class Client {
public:
    // A failed connect only leaves connected_ false, which start's readiness probe relies on; the
    // five-second receive limit makes read_frame give up instead of hanging when no reply comes.
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The next frame's payload; empty optional at end of stream or time-out.
    std::optional<std::string> read_frame() {
        for (;;) {
            if (!buffer_.empty()) {
                // The low two bits of the first byte give the header length minus one; the header
                // read little-endian and shifted right by two is the payload length. A two-byte
                // header of value 401 (bytes 0x91 0x01) has low bits 01, so k is 2 and n is 100,
                // and the frame takes 102 bytes.
                std::size_t k = (static_cast<unsigned char>(buffer_[0]) & 3u) + 1;
                if (buffer_.size() >= k) {
                    std::uint64_t h = 0;
                    for (std::size_t i = 0; i < k; ++i) h |= std::uint64_t(static_cast<unsigned char>(buffer_[i])) << (8 * i);
                    std::size_t n = h >> 2;
                    if (buffer_.size() >= k + n) {
                        std::string f = buffer_.substr(k, n);
                        buffer_.erase(0, k + n);
                        return f;
                    }
                }
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // End of stream, an error or the receive time-out all end the read with no frame.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void close() {
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

using testing_support::wait_until;

// Each test has a product name of its own, so /tmp/<name> is private.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter keeps names apart between tests in one process, the pid between processes.
        static int counter = 0;
        name_ = "nimbrel-srv-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        *config::PRODUCT_NAME().write() = name_;
        ipc::set_handler(echo);
    }
    void TearDown() override {
        // The server thread is stopped before the handler and names are reset, so it cannot use
        // them while they change.
        stop();
        ipc::reset_handler_for_test();
        config::reset_names_for_test();
        fs::remove_all(dir());
    }
    std::string dir() const { return "/tmp/" + name_; }
    std::string path() const { return dir() + "/ipc_t"; }
    std::string pid_path() const { return path() + ".pid"; }

    // Runs the server for "_t" on a thread of its own.
    void start() {
        // The completion stores the error run_server ends with, which lets start stop waiting when
        // the server failed.
        asio::co_spawn(ctx_, ipc::run_server("_t"), [this](std::exception_ptr, vex::Error e) { ended_ = e; });
        thread_ = std::thread([this] { ctx_.run(); });
        // Each probe Client connects and is closed at once, so the server also sees these short
        // connections end.
        ASSERT_TRUE(wait_until([&] { return Client(path()).connected() || ended_.has_value(); }));
        // The socket accepts before its mode is opened to every user and the
        // pid file is written; the pid file comes last.
        if (!ended_) {
            const std::string self = std::to_string(::getpid());
            // wait_file_text returns the pid file's text once it matches, so the assertion passes
            // only after the server has written it.
            ASSERT_EQ(testing_support::wait_file_text(pid_path(), self), self);
        }
    }
    void stop() {
        // Stopping the context makes run return on the server thread so it can be joined; with no
        // thread started the join is skipped.
        ctx_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // new_listener alone, on a runtime of the test's own.
    vex::Result<ipc::Listener> listener_once(asio::io_context& ctx) {
        // ctx.run returns once the context has no more work, by which time the task has stored
        // new_listener's result in out.
        std::optional<vex::Result<ipc::Listener>> out;
        auto task = [](std::optional<vex::Result<ipc::Listener>>& out) -> Task<void> {
            out.emplace(co_await ipc::new_listener("_t"));
        };
        asio::co_spawn(ctx, task(out), asio::detached);
        ctx.run();
        return std::move(*out);
    }

    std::string name_;
    asio::io_context ctx_{1};
    std::thread thread_;
    std::optional<vex::Error> ended_;
};

TEST_F(ServerTest, BindsWithModesAndPidFileAndLogsTheStart) {
    vlog::Capture capture;
    start();
    ASSERT_FALSE(ended_) << ended_->text();
    // The socket accepts before the pid file is written: wait as a client would.
    const std::string self = std::to_string(::getpid());
    EXPECT_EQ(testing_support::wait_file_text(pid_path(), self), self);
    struct stat st{};
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket is open to every user, so the peer-uid check is what turns others away; the
    // directory's 01777 makes it writable by all with the sticky bit, under which only an entry's
    // owner may remove it.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(::lstat(pid_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_TRUE(capture.contains("Started ipc_t server at path: " + path()));
}

TEST_F(ServerTest, GarbageSplitAndBatchedFramesAreServedInOrder) {
    start();
    Client c(path());
    ASSERT_TRUE(c.connected());
    // Garbage first, then a good frame: only the good one is answered.
    c.write(frame("\xff\xff") + frame("{}") + frame("") + frame("not json") + frame(chat("one")));
    EXPECT_EQ(c.read_frame(), chat("one"));
    // One frame across three writes.
    const std::string split = frame(chat("two"));
    // The frame goes out as 1, 10 and the remaining bytes, with pauses so the server is likely to
    // see each as a separate read.
    c.write(split.substr(0, 1));
    std::this_thread::sleep_for(5ms);
    c.write(split.substr(1, 10));
    std::this_thread::sleep_for(5ms);
    c.write(split.substr(11));
    EXPECT_EQ(c.read_frame(), chat("two"));
    // Several frames in one write come back in order.
    std::string batch;
    // Twenty frames b0 to b19 in one write, each echoed in the same order.
    for (int i = 0; i < 20; ++i) batch += frame(chat(fmt::format("b{}", i)));
    c.write(batch);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.read_frame(), chat(fmt::format("b{}", i)));
}

// A connection's next frame waits for its handler; other connections go on
// meanwhile, interleaving at the handler's waits.
TEST_F(ServerTest, HandlersRunOneAtATimePerConnection) {
    // Static so the captureless note can reach them; the mutex guards them because the handler
    // runs on the server thread while the test reads them.
    static std::mutex mutex;
    static std::vector<std::string> events;
    events.clear();
    auto note = [](std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    };
    ipc::set_handler([note](Data message, IpcConnection& connection) -> Task<void> {
        const std::string text = message.get_if<Data::ChatMessage>()->text;
        note("start " + text);
        if (text.starts_with("slow")) {
            // The 50 ms wait suspends the slow handler, letting the server run other connections'
            // handlers meanwhile.
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        note("end " + text);
        auto sent = co_await connection.send(message);
        (void)sent;
    });
    start();
    Client a(path());
    Client b(path());
    a.write(frame(chat("slow")) + frame(chat("a2")));
    // Waiting for the first event, "start slow", makes sure b's frame arrives while slow is
    // waiting.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    b.write(frame(chat("b1")));
    EXPECT_EQ(b.read_frame(), chat("b1"));
    EXPECT_EQ(a.read_frame(), chat("slow"));
    EXPECT_EQ(a.read_frame(), chat("a2"));
    std::lock_guard lock(mutex);
    // b1 runs whole inside slow's wait, and a2 starts only after slow has ended and sent its
    // reply.
    EXPECT_EQ(events, (std::vector<std::string>{"start slow", "start b1", "end b1", "end slow", "start a2", "end a2"}));
}

TEST_F(ServerTest, ConnectionEndIsLoggedAtTraceWithItsReason) {
    vlog::Capture capture;
    start();
    // The readiness probe's own end comes first; leave it out.
    ASSERT_TRUE(wait_until([&] { return capture.contains("ipc '_t' connection closed: reset by the peer"); }));
    capture.clear();
    {
        Client c(path());
        c.write(frame(chat("x")));
        EXPECT_EQ(c.read_frame(), chat("x"));
    }
    {
        Client c(path());
        // Closing after six bytes of a frame leaves a partial frame, logged as bytes remaining on
        // stream.
        c.write(frame(chat("cut")).substr(0, 6));
    }
    ASSERT_TRUE(wait_until([&] { return capture.messages(kTarget).size() >= 2; }));
    auto records = capture.records();
    std::vector<std::string> closed;
    for (const auto& r : records)
        if (r.message.starts_with("ipc '")) {
            // Every connection-end message is logged at Trace level.
            EXPECT_EQ(r.level, vlog::Level::Trace);
            closed.push_back(r.message);
        }
    EXPECT_EQ(closed, (std::vector<std::string>{"ipc '_t' connection closed: reset by the peer",
                                                "ipc '_t' connection closed: bytes remaining on stream"}));
}

TEST_F(ServerTest, ASecondListenerFailsWhileTheFirstAnswers) {
    start();
    vlog::Capture capture;
    asio::io_context other;
    // The first server still holds the socket, so a second new_listener on its own context fails
    // with AddrInUse and logs the failure with the path and error text.
    auto second = listener_once(other);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, vex::ErrorKind::AddrInUse);
    EXPECT_TRUE(capture.contains("Failed to start ipc_t server at path " + path() + ": " + second.error().text()));
    // The first instance keeps its socket and keeps serving.
    Client c(path());
    c.write(frame(chat("still")));
    EXPECT_EQ(c.read_frame(), chat("still"));
}

// The single-instance check with the first instance absent: whatever the
// pid file says, the old socket goes and the bind succeeds.
TEST_F(ServerTest, StaleSocketIsReplacedWhateverThePidFileSays) {
    // The child replaces itself with sleep, giving a live process that runs another program.
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until the child has run `sleep`, it still carries our own program name.
    ASSERT_TRUE(testing_support::wait_until([&] {
        // The kernel's name in comm ends with a line feed.
        return testing_support::read_file("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n";
    }));
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::optional<std::string> pid_file;
        bool listen;  // something listens at the old socket
    } cases[] = {
        {"no pid file", std::nullopt, false},
        {"digits and a line end", self + "\n", true},
        {"zero", "0", false},
        {"not digits", "abc", false},
        {"not UTF-8", "\xff\xfe", false},
        {"our own pid, nobody listening", self, false},
        {"our own pid with plus, nobody listening", "+" + self, false},
        {"a gone process", "4194999", true},
        {"another program, listening", std::to_string(sleeper), true},
    };
    // For each case a socket is left at the path, listening or not, beside the given pid file; in
    // each, new_listener must succeed and rewrite the pid file with this process's pid. Per
    // PidText, a trailing line end makes pid text unreadable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)config::ipc_path("_t");
        ::unlink(pid_path().c_str());
        ::unlink(path().c_str());
        int old = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path().data(), path().size());
        ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (c.listen) ::listen(old, 4);
        if (c.pid_file) testing_support::write_file(pid_path(), *c.pid_file);

        asio::io_context ctx;
        auto listener = listener_once(ctx);
        EXPECT_TRUE(listener) << listener.error().text();
        EXPECT_EQ(testing_support::read_file(pid_path()), self);
        ::close(old);
    }
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

// Whatever sits at the pid path is replaced by our own file, never written
// through, and never blocks the start.
TEST_F(ServerTest, PidFileIsReplacedNeverFollowedOrOpened) {
    testing_support::TempDir elsewhere;
    const auto target = elsewhere / "victim";
    testing_support::write_file(target, "untouched");
    // The target's text and its 0600 mode are checked again after each start.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::function<int(const std::string&)> plant;
    } cases[] = {
        {"link to another file", [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()); }},
        {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)config::ipc_path("_t");
        ::unlink(pid_path().c_str());
        // Each plant puts something other than a regular file at the pid path.
        ASSERT_EQ(c.plant(pid_path()), 0);
        asio::io_context ctx;
        EXPECT_TRUE(listener_once(ctx));
        EXPECT_EQ(testing_support::read_file(target), "untouched");
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(pid_path().c_str(), &st), 0);
        // A regular file now sits where the link or FIFO was.
        ASSERT_TRUE(S_ISREG(st.st_mode));  // reading a FIFO would block
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(testing_support::read_file(pid_path()), self);
    }
}

TEST_F(ServerTest, RefusesASocketDirectoryOwnedBySomeoneElse) {
    (void)config::ipc_path("_t");
    // Gives the socket directory another owner, which needs the privilege to change ownership;
    // new_listener then refuses it with PermissionDenied and logs exactly one error.
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    vlog::Capture capture;
    asio::io_context ctx;
    auto listener = listener_once(ctx);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, vex::ErrorKind::PermissionDenied);
    auto errors = capture.messages(kTarget);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to start ipc_t server at path " + path() + ": ")) << errors[0];
}

TEST_F(ServerTest, PeersOfAnotherUserAreDisconnected) {
    vlog::Capture capture;
    start();
    pid_t child = ::fork();
    if (child == 0) {
        // Nothing but system calls between fork and _exit.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path().data(), path().size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        const std::string f = frame(chat("intruder"));
        (void)!::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        char b;
        // The server closes the connection without a reply, so recv returns zero or an error and
        // the child exits with 0.
        ssize_t n = ::recv(fd, &b, 1, 0);
        ::_exit(n <= 0 ? 0 : 4);  // closed without a reply
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(wait_until([&] { return capture.contains("Refused ipc_t connection from uid 65534"); }));
    int warnings = 0;
    for (const auto& r : capture.records())
        if (r.level == vlog::Level::Warn) ++warnings;
    // The refusal is the only warning logged.
    EXPECT_EQ(warnings, 1);
    // Our own user is still served.
    Client c(path());
    c.write(frame(chat("me")));
    EXPECT_EQ(c.read_frame(), chat("me"));
}

TEST(ServerRulesTest, PidText) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> pid;
    } cases[] = {
        {"123", 123},          {"+123", 123},        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"0", std::nullopt},   {"+0", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},   {"-1", std::nullopt}, {"12\n", std::nullopt},
        {" 12", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt},
    };
    // Accepted: decimal digits with at most one leading plus and any leading zeros, within 64 bits
    // and not zero; any other character, whitespace and line ends included, rejects the text.
    for (const auto& c : cases) EXPECT_EQ(ipc::parse_pid(c.text), c.pid) << c.text;
}

TEST(ServerRulesTest, PeerCredentials) {
    // The third argument admits a matching first argument only when the second is 0; otherwise the
    // first must be 0 or equal the second.
    EXPECT_TRUE(ipc::peer_allowed(0, 1000, std::nullopt));
    EXPECT_TRUE(ipc::peer_allowed(1000, 1000, std::nullopt));
    EXPECT_FALSE(ipc::peer_allowed(1001, 1000, 1001));  // console user counts only for root
    EXPECT_TRUE(ipc::peer_allowed(501, 0, 501));
    EXPECT_FALSE(ipc::peer_allowed(502, 0, 501));
    EXPECT_FALSE(ipc::peer_allowed(65534, 0, std::nullopt));
}

TEST(ServerRulesTest, PidFileReadIsBoundedAndProcessNamesComeFromTheTable) {
    testing_support::TempDir dir;
    testing_support::write_file(dir / "long", std::string(100, '7'));
    // Only the first 64 bytes of the file are read; a missing path or a directory gives no text.
    EXPECT_EQ(ipc::read_pid_file((dir / "long").string()), std::string(64, '7'));
    EXPECT_EQ(ipc::read_pid_file((dir / "missing").string()), std::nullopt);
    EXPECT_EQ(ipc::read_pid_file(dir.str()), std::nullopt);  // a directory
    // The kernel's name of this test program (it runs as ipc_tests or, under
    // ThreadSanitizer, as tsan_tests).
    EXPECT_EQ(ipc::process_name(static_cast<std::uint64_t>(::getpid())),
              std::string(program_invocation_short_name).substr(0, 15));
    // No process has an id this large, so there is no name.
    EXPECT_EQ(ipc::process_name(1ull << 40), std::nullopt);
}

// While accepting fails the pauses grow from 10 ms to 1 s; an accepted
// connection ends the episode with its count, and the next episode starts
// from 10 ms again, also after one that reached the longest pause.
TEST(ServerRulesTest, AcceptPausesGrowAndStartOverAfterAnEpisode) {
    using std::chrono::milliseconds;
    // Each failure doubles the pause from 10 ms up to the 1000 ms cap; nine failures reach the cap
    // twice.
    const std::vector<milliseconds> episode = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
    ipc::AcceptBackoff backoff;
    EXPECT_EQ(backoff.accepted(), 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<milliseconds> pauses;
        for (std::size_t i = 0; i < episode.size(); ++i) pauses.push_back(backoff.failed());
        EXPECT_EQ(pauses, episode);
        // accepted returns the failures counted since the last success and resets the count, so a
        // second call returns 0 and the next round starts from 10 ms.
        EXPECT_EQ(backoff.accepted(), episode.size());
        EXPECT_EQ(backoff.accepted(), 0u);  // the episode is over
    }
}

// Load: 200 connections, 500 frames each, against the real server in a
// child process of its own so its peak memory can be read.
TEST(ServerLoadTest, ManyClientsGetEveryReplyInOrder) {
    const std::string name = "nimbrel-load-" + std::to_string(::getpid());
    *config::PRODUCT_NAME().write() = name;
    const std::string path = config::ipc_path("_load");
    pid_t server = ::fork();
    if (server == 0) {
        ipc::set_handler(echo);
        // If start ever returns, _exit(1) ends the child without running the parent's test code.
        ipc::start("_load");
        ::_exit(1);
    }
    // A longer limit than other waits allows for the child starting up.
    ASSERT_TRUE(wait_until([&] { return Client(path).connected(); }, 20s));

    constexpr int kClients = 200;
    constexpr int kFrames = 500;
    asio::io_context ctx{1};
    int complete = 0;
    auto client = [&](int id) -> Task<void> {
        // A failed connect simply leaves this client uncounted, which the final check reports.
        auto conn = co_await ipc::ipc_connect_path(10000, path);
        if (!conn) co_return;
        // Writer and reader run at the same time so replies are drained while frames still go out;
        // sending all 500 first could fill the buffers in both directions and stall.
        auto writer = [&]() -> Task<bool> {
            for (int j = 0; j < kFrames; ++j) {
                const Data message(Data::ChatMessage{std::to_string(id) + ":" + std::to_string(j)});
                auto sent = co_await conn->send(message);
                if (!sent) co_return false;
            }
            co_return true;
        };
        auto reader = [&]() -> Task<bool> {
            for (int j = 0; j < kFrames; ++j) {
                auto got = co_await conn->receive_timeout(60000);
                if (!got || !*got) co_return false;
                const auto* m = (*got)->get_if<Data::ChatMessage>();
                // Each reply must be this client's own id:index text, in sending order.
                if (!m || m->text != std::to_string(id) + ":" + std::to_string(j)) co_return false;
            }
            co_return true;
        };
        using namespace asio::experimental::awaitable_operators;
        auto [sent, read] = co_await (writer() && reader());
        if (sent && read) ++complete;
    };
    for (int i = 0; i < kClients; ++i) asio::co_spawn(ctx, client(i), asio::detached);
    ctx.run();
    EXPECT_EQ(complete, kClients);

    // VmHWM is the process's peak resident memory and VmRSS its current one, as the kernel reports
    // them in /proc/<pid>/status; both are printed and recorded as test properties.
    std::ifstream status("/proc/" + std::to_string(server) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:") || line.starts_with("VmRSS:")) {
            std::cout << "[ load ] server " << line << "\n";
            ::testing::Test::RecordProperty(line.substr(0, 5), line.substr(6));
        }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    // The killed child cannot clean up, so the test resets the names and removes the directory
    // itself.
    config::reset_names_for_test();
    fs::remove_all("/tmp/" + name);
}

}  // namespace
