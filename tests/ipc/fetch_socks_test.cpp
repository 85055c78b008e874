/*
 * Tests ipc::fetch_socks_via_ipc, which sends a SocksWs request over a Unix socket, returns the
 * SOCKS server and allow-websocket text, and stores a good answer in the config. Each test gets a
 * product name built from the pid and a counter, so its socket path and config file are its own.
 * The far end is played by a ScriptedServer thread, by an asio coroutine using the real
 * IpcConnection, or by a forked process under another uid. Checks cover the returned pair, the
 * exact request bytes, and whether the config file was written since mark(). Absent, bad, late or
 * foreign answers must leave the local values as they were.
 */
#include "support/frames.h"
#include "support/coro.h"
#include "ipc/fetch_socks.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "config/config2.h"
#include "config/options.h"
#include "config/paths.h"
#include "config/proxy_settings.h"
#include "vex_common/config/fixtures/identity_env.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using config::Socks5Server;
using ipc::Data;
using ipc::SocksWsAnswer;

// What SetUp stores, so an untouched fetch returns this with "N"; kFetched differs in every field,
// so a stored answer is easy to tell apart.
const Socks5Server kLocal{"socks5://127.0.0.1:1081", "local-user", "local-pass"};
const Socks5Server kFetched{"http://127.0.0.1:3128", "u", "p"};

using testing_support::run;

std::string frame(std::string_view payload) { return testing_support::hand_frame(payload); }

std::string answer_json(const SocksWsAnswer& answer) { return Data(Data::SocksWs{answer}).to_json(); }

// The exact request the client must send. ScriptedServer reads this many bytes, so a longer
// request would be cut short and a shorter one would wait for close.
const std::string kRequest = frame(R"({"t":"SocksWs","c":null})");

// The unlink clears the socket file left by an earlier case, since bind fails on an existing path.
// Returns -1 on any failure, which listening() reports.
int listen_at(const std::string& path) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed addr keeps the last byte as the terminator.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

// Reads up to `want` bytes; fewer at end of stream.
std::string read_up_to(int fd, std::size_t want) {
    std::string out;
    char buf[256];
    // recv may return fewer bytes than asked, so loop. A result of 0 or less means end of stream
    // or error.
    while (out.size() < want) {
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Discards data until the peer closes, keeping this end open so the client sees no early end of
// stream.
void wait_for_close(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
}

// A main IPC server that plays one connection byte by byte.
struct Script {
    std::vector<std::string> replies;  // whole frames, sent in one go
    // Waited after the request is read and before any reply is sent.
    std::chrono::milliseconds delay{0};
    bool hold_open = true;             // else it closes right after the request
};

// Serves exactly one connection on a background thread. The destructor joins that thread before
// closing the listening socket.
class ScriptedServer {
public:
    ScriptedServer(const std::string& path, Script script) : fd_(listen_at(path)) {
        thread_ = std::thread([this, script = std::move(script)] {
            // If listen_at failed, fd_ is -1, accept4 fails and the thread ends at once.
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // Written by the thread. request() reads it only after join, which orders the two.
            request_ = read_up_to(c, kRequest.size());
            std::this_thread::sleep_for(script.delay);
            std::string all;
            for (const auto& r : script.replies) all += r;
            send_all(c, all);
            if (script.hold_open) wait_for_close(c);
            ::close(c);
        });
    }
    ~ScriptedServer() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    // Valid once the object is gone or the client has closed.
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_;
    std::string request_;
    std::thread thread_;
};

class FetchSocks : public identity_test::IdentityEnv {
protected:
    void SetUp() override {
        IdentityEnv::SetUp();
        // Static across tests, so successive tests in one process get distinct names. The pid
        // separates parallel processes.
        static std::atomic<int> counter{0};
        product_ = "NimbrelFetchSocks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        *config::PRODUCT_NAME().write() = product_;
        config::reset_config2_for_tests();
        config::store_socks_proxy(kLocal);
        config::store_option("allow-websocket", "N");
        path_ = config::ipc_path("");
    }
    void TearDown() override {
        // Removes the per-product directory holding this test's socket and files.
        std::filesystem::remove_all("/tmp/" + product_);
        IdentityEnv::TearDown();
        config::reset_names_for_test();
    }

    // Fresh io_context per call. run drives the coroutine to completion and returns its value.
    static SocksWsAnswer fetch() {
        asio::io_context ctx;
        return run(ctx, ipc::fetch_socks_via_ipc());
    }
    // Nothing was stored: the record and its file are as set up.
    void expect_untouched(const SocksWsAnswer& got, const std::string& what) {
        EXPECT_EQ(got, (SocksWsAnswer{kLocal, "N"})) << what;
        EXPECT_FALSE(written_since_mark(config2_path())) << what;
        EXPECT_EQ(config::config2_snapshot().socks, kLocal) << what;
        EXPECT_EQ(config::option_value("allow-websocket"), "N") << what;
    }

    std::string product_;
    std::string path_;
};

// With nothing listening, the fetch must fall back at once, not after a timeout. 500 ms bounds
// that.
TEST_F(FetchSocks, NothingListensGivesLocalValuesAtOnce) {
    mark(config2_path());
    const auto start = std::chrono::steady_clock::now();
    expect_untouched(fetch(), "no server");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(FetchSocks, GoodAnswerIsStoredAsReceived) {
    // A full answer, no server with an empty option text, and an empty server with "N". Each must
    // round-trip into the store.
    const SocksWsAnswer answers[] = {{kFetched, "Y"}, {std::nullopt, ""}, {Socks5Server{"", "", ""}, "N"}};
    for (const auto& answer : answers) {
        // Each iteration binds the same path again, which listen_at's unlink allows.
        ScriptedServer server(path_, {.replies = {frame(answer_json(answer))}});
        ASSERT_TRUE(server.listening());
        EXPECT_EQ(fetch(), answer);
        EXPECT_EQ(server.request(), kRequest);
        EXPECT_EQ(config::config2_snapshot().socks, answer.first);
        EXPECT_EQ(config::socks_proxy(), answer.first);
        EXPECT_EQ(config::option_value("allow-websocket"), answer.second);
        // An empty text removes the option from the stored layer.
        EXPECT_EQ(config::config2_snapshot().options.contains("allow-websocket"), !answer.second.empty());
    }
    // Reloading reads the file back. The last answer had an empty server, so the file must hold
    // that one.
    config::reset_config2_for_tests();  // and it reached the file
    EXPECT_EQ(config::config2_snapshot().socks, (Socks5Server{"", "", ""}));
}

TEST_F(FetchSocks, UnusableAnswersStoreNothing) {
    const std::string good = frame(answer_json({kFetched, "Y"}));
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"not a message", {.replies = {frame("not json")}}},
        {"another variant", {.replies = {frame(R"({"t":"Close"})")}}},
        {"SocksWs with null content", {.replies = {frame(R"({"t":"SocksWs","c":null})")}}},
        {"SocksWs without content", {.replies = {frame(R"({"t":"SocksWs"})")}}},
        {"only the first frame counts", {.replies = {frame("{}"), good}}},
        {"closed without answer", {.replies = {}, .hold_open = false}},
        {"late answer", {.replies = {good}, .delay = 1200ms}},
    };
    for (auto& c : cases) {
        mark(config2_path());
        ScriptedServer server(path_, c.script);
        ASSERT_TRUE(server.listening()) << c.name;
        const auto start = std::chrono::steady_clock::now();
        expect_untouched(fetch(), c.name);
        // The late case replies after 1200 ms and must not be stored. So the client stops waiting
        // before about 1200 ms, well under this 1900 ms bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms) << c.name;
        EXPECT_EQ(server.request(), kRequest) << c.name;
    }
}

// The real thing: our own IPC connection type at the other end. A plain
// function, so the coroutine holds no captures of a dead closure.
ipc::Task<void> serve_one(asio::local::stream_protocol::acceptor& acceptor, std::optional<Data>& request,
                          Data reply) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    ipc::IpcConnection conn(std::move(socket));
    auto received = co_await conn.receive();
    // request is set only when both the outer and the inner result hold a value.
    if (received && *received) request = **received;
    (void)co_await conn.send(reply);
    (void)co_await conn.receive();  // until the client closes
}

TEST_F(FetchSocks, AnswerFromAnIpcConnectionPeer) {
    asio::io_context ctx;
    asio::local::stream_protocol::acceptor acceptor(ctx, asio::local::stream_protocol::endpoint(path_));
    std::optional<Data> request;
    // Detached, the server coroutine runs on ctx alongside the fetch that run drives.
    asio::co_spawn(ctx, serve_one(acceptor, request, Data(Data::SocksWs{SocksWsAnswer{kFetched, "Y"}})),
                   asio::detached);
    EXPECT_EQ(run(ctx, ipc::fetch_socks_via_ipc()), (SocksWsAnswer{kFetched, "Y"}));
    // The client's request is SocksWs with no content, equal to a default-constructed one.
    EXPECT_EQ(request, Data(Data::SocksWs{}));
    EXPECT_EQ(config::config2_snapshot().socks, kFetched);
    EXPECT_EQ(config::option_value("allow-websocket"), "Y");
}

TEST_F(FetchSocks, ServerOfAnotherUserIsNotBelieved) {
    // setuid to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    const std::string reply = frame(answer_json({kFetched, "Y"}));
    int ready[2];
    // The child signals on this pipe once it listens. Without it, fetch could find nothing
    // listening and pass for the wrong reason.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    mark(config2_path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) ::_exit(4);
        char buf[64];
        (void)::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        send_all(c, reply);
        wait_for_close(c);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the server as uid 65534 did not start";
    ::close(ready[0]);
    expect_untouched(fetch(), "foreign uid");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 shows the child really served its reply, so the refusal came from the client.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
