/*
 * Drives IpcConnection through a socketpair whose other end stays a raw blocking descriptor, so
 * each test writes exact frame bytes and checks how receive parses, joins, rejects, times out and
 * ends them, and how send frames a message. Pair owns the io_context and hands each receive or
 * send to run on it, so a test issues them one after another with no coroutine of its own.
 * IpcConnectTest gives each process its own product name, binds sockets with listen_at at the
 * paths ipc_path derives, and checks ipc_connect and ipc_connect_path and their failures.
 */
#include "support/frames.h"
#include "support/coro.h"
#include "ipc/ipc_connection.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using ipc::Data;
using ipc::IpcConnection;
using namespace std::chrono_literals;

using testing_support::run;

std::string frame(std::string_view payload) { return testing_support::hand_frame(payload); }

// Loops because send may take only part of the bytes; MSG_NOSIGNAL makes a closed peer an error
// return instead of SIGPIPE, and a failed ASSERT_GT returns from this helper only.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Blocks on the peer descriptor until want bytes have come, but returns what it has once recv
// reports end of stream or an error, so a short result shows up as a mismatch in the caller's
// comparison.
std::string read_some(int fd, std::size_t want) {
    std::string out;
    while (out.size() < want) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One end wrapped as the connection under test, the other a raw blocking
// descriptor the test scripts byte by byte.
struct Pair {
    // Declared before conn, so conn and its socket are destroyed first, while the context they
    // belong to still exists.
    asio::io_context ctx;
    std::optional<IpcConnection> conn;
    int peer = -1;

    Pair() {
        int fds[2];
        // Only fds[0] joins the context and is made non-blocking below; fds[1] stays blocking for
        // the raw helpers above.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        ipc::UnixSocket s(ctx);
        s.assign(asio::local::stream_protocol(), fds[0]);
        s.non_blocking(true);
        conn.emplace(std::move(s));
        peer = fds[1];
    }
    ~Pair() { close_peer(); }
    void close_peer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
    // Each call runs the connection's task on ctx through run and returns its result.
    vex::Result<std::optional<Data>> receive() { return run(ctx, conn->receive()); }
    vex::Result<std::optional<Data>> receive_timeout(std::uint64_t ms) { return run(ctx, conn->receive_timeout(ms)); }
    vex::Status send(const Data& d) { return run(ctx, conn->send(d)); }
};

// A receive that succeeds with an empty optional is how an unusable frame is reported; holds_close
// needs success, a message and the Close type, and error_text is empty on success.
bool holds_close(const vex::Result<std::optional<Data>>& r) { return r && *r && (*r)->is<Data::Close>(); }
bool holds_none(const vex::Result<std::optional<Data>>& r) { return r && !*r; }
std::string error_text(const vex::Result<std::optional<Data>>& r) { return r ? "" : r.error().text(); }

TEST(IpcConnectionTest, UnusableFramesYieldNoneAndTheNextFrameStillArrives) {
    Pair p;
    // All in one write: every receive below is served from the buffer.
    std::string bytes;
    // Six payloads with no usable message: bytes that are not text, an object with no type,
    // nothing at all, a message followed by other text, an unknown type, and two messages in one
    // frame.
    for (std::string_view bad : {std::string_view("\xff\xfe"), std::string_view("{}"), std::string_view(""),
                                 std::string_view(R"({"t":"Close"} x)"), std::string_view(R"({"t":"Nope"})"),
                                 std::string_view(R"({"t":"Close"}{"t":"Close"})")})
        bytes += frame(bad);
    // Whitespace after the message is accepted, so this seventh frame yields Close.
    bytes += frame("{\"t\":\"Close\"} \t\r\n");
    write_all(p.peer, bytes);
    // One empty result per bad frame, then Close, shows each bad frame was consumed whole without
    // disturbing the next.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(holds_none(p.receive())) << i;
    EXPECT_TRUE(holds_close(p.receive()));
}

TEST(IpcConnectionTest, FramesSplitIntoSingleBytesAreJoined) {
    Pair p;
    const std::string bytes = frame(R"({"t":"ChatMessage","c":{"text":"hello"}})") + frame(R"({"t":"Close"})");
    // One byte every 200 microseconds while the main thread sits in receive, so each frame reaches
    // the connection over many separate reads.
    std::thread writer([&] {
        for (char c : bytes) {
            write_all(p.peer, std::string_view(&c, 1));
            std::this_thread::sleep_for(200us);
        }
    });
    auto first = p.receive();
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE((*first)->is<Data::ChatMessage>());
    EXPECT_EQ((*first)->get_if<Data::ChatMessage>()->text, "hello");
    EXPECT_TRUE(holds_close(p.receive()));
    writer.join();
}

TEST(IpcConnectionTest, EndOfStreamAfterTheLastFrameIsResetByThePeerForEver) {
    Pair p;
    write_all(p.peer, frame(R"({"t":"Close"})"));
    p.close_peer();
    EXPECT_TRUE(holds_close(p.receive()));
    // After end of stream every further receive fails the same way, not only the first.
    for (int i = 0; i < 3; ++i) {
        auto r = p.receive();
        ASSERT_FALSE(r);
        EXPECT_TRUE(ipc::is_reset_by_peer(r.error()));
        EXPECT_EQ(error_text(r), "reset by the peer");
    }
}

TEST(IpcConnectionTest, EndOfStreamInsideAFrameIsBytesRemainingThenReset) {
    // Each cut stops the stream partway through a frame, the first after five bytes of a complete
    // one.
    for (std::string cut : {frame(R"({"t":"Close"})").substr(0, 5), std::string("\x03\x00", 2)}) {
        Pair p;
        write_all(p.peer, cut);
        p.close_peer();
        auto r = p.receive();
        ASSERT_FALSE(r);
        // Leftover bytes at end of stream give an error of kind Other; only the receive after it
        // reports the peer's reset.
        EXPECT_EQ(r.error().text(), "bytes remaining on stream");
        EXPECT_EQ(r.error().kind, vex::ErrorKind::Other);
        EXPECT_EQ(error_text(p.receive()), "reset by the peer");
    }
}

TEST(IpcConnectionTest, SendWritesOneShortestHeaderFrame) {
    Pair p;
    ASSERT_TRUE(p.send(Data(Data::Close{})));
    // Fourteen bytes: one header byte followed by the 13-character JSON text.
    EXPECT_EQ(read_some(p.peer, 14), "\x34{\"t\":\"Close\"}");

    // Over 8192 bytes of JSON: one frame with a three-byte header.
    Data big(Data::ChatMessage{std::string(20000, 'a')});
    ASSERT_TRUE(p.send(big));
    const std::string json = big.to_json();
    // Reading exactly the JSON length plus three and comparing with hand_frame checks the header
    // size and that the message went out as one frame.
    const std::string wire = read_some(p.peer, json.size() + 3);
    EXPECT_EQ(wire, frame(json));
}

TEST(IpcConnectionTest, LargeMessageRoundTripsBetweenTwoConnections) {
    Pair p;
    ipc::UnixSocket other(p.ctx);
    // dup gives the second connection a descriptor of its own, so closing peer in ~Pair leaves it
    // open.
    other.assign(asio::local::stream_protocol(), ::dup(p.peer));
    IpcConnection peer(std::move(other));
    Data big(Data::ChatMessage{std::string(300000, 'z')});
    // Send and receive on one runtime: the receive drains while the send waits.
    auto both = [&]() -> ipc::Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        // Both operations run at once on the one context; the send must succeed and the receive
        // must succeed with a message equal to big.
        auto [s, r] = co_await (p.conn->send(big) && peer.receive());
        co_return s.has_value() && r && *r && **r == big;
    };
    EXPECT_TRUE(run(p.ctx, both()));
}

TEST(IpcConnectionTest, SendToAVanishedPeerFailsWithoutASignal) {
    Pair p;
    p.close_peer();
    // SIGPIPE keeps its default action here: a signal would end the test.
    auto r = p.send(Data(Data::Close{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vex::ErrorKind::BrokenPipe);
}

TEST(IpcConnectionTest, ReceiveTimeoutKeepsPartialBytesForTheNextReceive) {
    Pair p;
    const std::string bytes = frame(R"({"t":"Close"})");
    write_all(p.peer, bytes.substr(0, 4));
    // Four bytes are only part of the frame, so the 30 ms limit elapses; the bytes already read
    // are kept.
    auto r = p.receive_timeout(30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "deadline has elapsed");
    write_all(p.peer, bytes.substr(4));
    // The rest of the frame completes the four kept bytes into one Close.
    EXPECT_TRUE(holds_close(p.receive_timeout(5000)));
    // A time-out is not a read-side error: no end of stream follows it.
    EXPECT_FALSE(p.receive_timeout(20));
    write_all(p.peer, bytes);
    EXPECT_TRUE(holds_close(p.receive()));
}

class IpcConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "nimbrel-conn-" + std::to_string(::getpid());
        *config::PRODUCT_NAME().write() = name_;
    }
    void TearDown() override {
        config::reset_names_for_test();
        std::filesystem::remove_all("/tmp/" + name_);
    }
    // Removes any file at path first, since bind fails on an existing one; with listen false the
    // socket is bound but takes no connections, which a client sees as refused. The memcpy relies
    // on the zeroed addr for the ending NUL, so path must be shorter than sun_path.
    static int listen_at(const std::string& path, bool listen) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
        if (listen) ::listen(fd, 8);
        return fd;
    }
    std::string name_;
    asio::io_context ctx_;
};

TEST_F(IpcConnectTest, ConnectsToThePostfixSocketAndTalksBothWays) {
    const std::string path = config::ipc_path("_conn");
    // The postfix is appended to "ipc" inside the product's directory under /tmp.
    EXPECT_EQ(path, "/tmp/" + name_ + "/ipc_conn");
    int fd = listen_at(path, true);
    auto client = run(ctx_, ipc::ipc_connect(1000, "_conn"));
    ASSERT_TRUE(client) << client.error().text();
    int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    ipc::UnixSocket s(ctx_);
    s.assign(asio::local::stream_protocol(), accepted);
    s.non_blocking(true);
    IpcConnection server(std::move(s));
    ASSERT_TRUE(run(ctx_, client->send(Data(Data::ChatMessage{"hi"}))));
    auto got = run(ctx_, server.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, Data(Data::ChatMessage{"hi"}));
    ASSERT_TRUE(run(ctx_, server.send(Data(Data::Close{}))));
    EXPECT_TRUE(holds_close(run(ctx_, client->receive())));
    ::close(fd);
}

TEST_F(IpcConnectTest, FailsAtOnceWhenNothingListens) {
    // A time limit of ten minutes: the test finishing shows no wait happened.
    auto missing = run(ctx_, ipc::ipc_connect(600000, "_missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, vex::ErrorKind::NotFound);

    const std::string path = config::ipc_path("_deaf");
    int fd = listen_at(path, false);
    // A bound socket that nobody listens on fails with ConnectionRefused, again without waiting.
    auto refused = run(ctx_, ipc::ipc_connect(600000, "_deaf"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, vex::ErrorKind::ConnectionRefused);
    ::close(fd);
}

TEST_F(IpcConnectTest, SocketPathsUpTo103BytesConnect) {
    testing_support::TempDir dir;
    const std::string base = dir.str() + "/";
    // Pads the temporary directory path with 's' to exactly 103 bytes, the longest length expected
    // to connect.
    const std::string path103 = base + std::string(103 - base.size(), 's');
    ASSERT_EQ(path103.size(), 103u);
    int fd = listen_at(path103, true);
    auto ok = run(ctx_, ipc::ipc_connect_path(1000, path103));
    EXPECT_TRUE(ok) << ok.error().text();

    // One byte more, and separately an embedded NUL, are both refused as InvalidInput.
    auto too_long = run(ctx_, ipc::ipc_connect_path(1000, path103 + "x"));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, vex::ErrorKind::InvalidInput);
    auto nul = run(ctx_, ipc::ipc_connect_path(1000, std::string("/tmp/a\0b", 8)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, vex::ErrorKind::InvalidInput);
    ::close(fd);
}

}  // namespace
