/*
 * Exercises tcp::TcpTransport and its helpers against real loopback sockets, a Python echo peer
 * and an in-process fake stream. Scripted peers run on threads or std::async and use blocking
 * POSIX calls through Listener, write_all and read_to_end. The transport side runs each coroutine
 * to completion on a local io_context through testing_support::run. A peer that reads to the end
 * only returns once the transport is destroyed, so tests drop the transport before joining. The
 * tests check frame bytes on the wire in both directions, as well as connect fallback, time-outs,
 * partial frames, sealed frames and socket options.
 */
#include "support/coro.h"
#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using tcp::Endpoint;
using tcp::TcpTransport;
using namespace std::chrono_literals;

using testing_support::run;

// Copies the characters' byte values into a Bytes vector; used both for payloads and for expected
// wire bytes.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A plain listening socket for scripted peers, served from a thread with
// blocking calls so the bytes on the wire are exactly the script's.
class Listener {
public:
    // The zeroed sockaddr asks for port 0, so the OS picks a free port, which getsockname then
    // reads back. An address containing ':' is taken as IPv6.
    explicit Listener(const char* addr = "127.0.0.1", int backlog = 16) {
        v6_ = std::string_view(addr).find(':') != std::string_view::npos;
        fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            ok_ = ::inet_pton(AF_INET6, addr, &a->sin6_addr) == 1;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            ok_ = ::inet_pton(AF_INET, addr, &a->sin_addr) == 1;
            len = sizeof(sockaddr_in);
        }
        // The && chain stops at the first failing call and leaves ok_ false. A failed socket()
        // leaves fd_ at -1, so bind fails too.
        ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, backlog) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
        // port_ is set even when a step failed; only ok() says whether the listener is usable.
        port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        addr_ = addr;
    }
    ~Listener() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    Endpoint endpoint() const { return Endpoint(asio::ip::make_address(addr_), port_); }
    std::string target() const {
        const std::string port = std::to_string(port_);
        // IPv6 literals are bracketed so that the last colon still separates the port, e.g.
        // [::1]:5000.
        return v6_ ? "[" + addr_ + "]:" + port : addr_ + ":" + port;
    }
    // Blocks until a client connects and returns -1 on failure, which callers close or compare
    // with 0.
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    bool v6_ = false;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::string addr_;
};

void write_all(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        // Any error or zero-byte send ends the write silently, and the reader's check catches it.
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

Bytes read_to_end(int fd) {
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Stops at end of stream (0) or on error (-1) and returns what arrived so far.
        if (n <= 0) return out;
        out.insert(out.end(), buf, buf + n);
    }
}

// A transport connected to `peer`, in an optional so that a test can drop it
// (closing the connection, which ends the peer's read) before joining.
std::optional<TcpTransport> connect_to(asio::io_context& ctx, const Listener& peer) {
    // Uses a 2000 ms connect time-out. Any failure yields nullopt, so the caller's ASSERT_TRUE
    // fails.
    auto connected = run(ctx, TcpTransport::connect(peer.target(), std::nullopt, 2000));
    if (!connected) return std::nullopt;
    return std::move(*connected);
}

// A port on which nothing listens (bound, then released).
std::uint16_t closed_port() {
    Listener l;
    return l.port();
}

TEST(HostPort, SplitTargetTable) {
    using P = std::pair<std::string, std::uint16_t>;
    struct Case {
        const char* text;
        std::optional<P> want;
    } cases[] = {
        {"example.test:80", P{"example.test", 80}},
        {"10.0.0.1:65535", P{"10.0.0.1", 65535}},
        {"[::1]:21116", P{"::1", 21116}},
        {"[fe80::1%eth0]:0", P{"fe80::1%eth0", 0}},
        {"a:b:443", P{"a:b", 443}},  // the last colon splits
        {":80", P{"", 80}},
        {"host", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]80", std::nullopt},
        {"host:", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:+80", std::nullopt},
        {"host:-1", std::nullopt},
        {"host:8o", std::nullopt},
        {"host:000080", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = tcp::split_target(c.text);
        // Prints the error text when parsing failed, to show why a case expected to pass was
        // rejected.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().text());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    // With its second argument true, parse_port accepts a leading '+', which split_target rejects
    // in the host:+80 case.
    EXPECT_EQ(tcp::parse_port("+8080", true), 8080);
    EXPECT_EQ(tcp::parse_port("+8080"), std::nullopt);
}

TEST(TcpTransport, SentPayloadsArriveAsExactFrames) {
    Listener peer;
    ASSERT_TRUE(peer.ok());
    // Reads until the transport closes the connection, so the future holds every byte sent.
    auto received = std::async(std::launch::async, [&] {
        const int fd = peer.accept();
        Bytes all = read_to_end(fd);
        ::close(fd);
        return all;
    });
    asio::io_context ctx;
    {
        auto t = run(ctx, TcpTransport::connect(peer.target(), std::nullopt, 2000));
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_TRUE(t->local_addr().address().is_v4());
        EXPECT_NE(t->local_addr().port(), 0);
        ASSERT_TRUE(run(ctx, t->send(text("hello"))));
        // An empty payload still goes out as a frame: the lone 0x00 byte in expected.
        ASSERT_TRUE(run(ctx, t->send(Bytes{})));
        ASSERT_TRUE(run(ctx, t->send_bytes(Bytes(300, 0xEE))));
    }  // dropping the transport closes the connection
    // Each payload follows its frame header. The 300-byte payload takes two header bytes, while
    // "hello" takes one.
    Bytes expected = {0x14, 'h', 'e', 'l', 'l', 'o', 0x00, 0xB1, 0x04};
    expected.insert(expected.end(), 300, 0xEE);
    EXPECT_EQ(received.get(), expected);
}

TEST(TcpTransport, ReceivesSplitAndBatchedFramesThenEndOfStream) {
    Listener peer;
    ASSERT_TRUE(peer.ok());
    std::thread script([&] {
        const int fd = peer.accept();
        // TCP_NODELAY sends each one-byte write at once, and the 2 ms pauses spread the bytes over
        // separate reads, so the receiver must piece the header and payload together.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // One frame a byte at a time, with the 4-byte header form.
        Bytes slow = {0x0F, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
        for (auto b : slow) {
            write_all(fd, Bytes{b});
            std::this_thread::sleep_for(2ms);
        }
        // Three frames in one write, closing on a frame boundary.
        write_all(fd, Bytes{0x08, 'x', 'y', 0x00, 0x04, 'z'});
        ::close(fd);
    });
    asio::io_context ctx;
    auto t = run(ctx, TcpTransport::connect(peer.target(), std::nullopt, 2000));
    ASSERT_TRUE(t);
    std::vector<Bytes> got;
    for (;;) {
        // receive yields an empty optional at end of stream, which ends the loop; any error fails
        // the test.
        auto r = run(ctx, t->receive());
        ASSERT_TRUE(r) << r.error().message;
        if (!*r) break;
        got.emplace_back((*r)->begin(), (*r)->end());
    }
    script.join();
    // The 0x00 in the batched write is a frame with an empty payload, kept in order between xy and
    // z.
    EXPECT_EQ(got, (std::vector<Bytes>{text("abc"), text("xy"), Bytes{}, text("z")}));
    // A receive after end of stream reports end of stream again rather than an error.
    auto again = run(ctx, t->receive());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// A large frame from the peer is read into the payload handed out: the read
// buffer keeps its size, so the frame costs its size plus one read buffer.
TEST(TcpTransport, LargeFrameIsReadIntoItsOwnBuffer) {
    Listener peer;
    ASSERT_TRUE(peer.ok());
    // 16 MiB.
    const std::size_t n = 16u << 20;
    Bytes payload(n);
    // Adding i/4096 to i*7 shifts the pattern from one 4096-byte block to the next, so bytes
    // placed at the wrong offset show up as a mismatch.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    std::thread script([&] {
        const int fd = peer.accept();
        const auto header = bytes_codec::frame_header(n);
        Bytes wire(header->bytes, header->bytes + header->len);
        wire.insert(wire.end(), payload.begin(), payload.end());
        // A small frame after the large one checks that the stream is still aligned on frame
        // boundaries.
        wire.insert(wire.end(), {0x08, 'o', 'k'});
        write_all(fd, wire);
        read_to_end(fd);
        ::close(fd);
    });
    asio::io_context ctx;
    auto t = connect_to(ctx, peer);
    ASSERT_TRUE(t);
    const std::size_t read_capacity = t->read_capacity();
    auto big = run(ctx, vex::with_timeout(t->receive(), 10000ms));
    ASSERT_TRUE(big && *big) << (big ? "end of stream" : big.error().message);
    EXPECT_TRUE(**big == payload);
    // The payload may carry at most kMaxReserveAhead spare capacity, and the transport's own read
    // buffer keeps its size.
    EXPECT_LE((*big)->capacity(), n + bytes_codec::kMaxReserveAhead);
    EXPECT_EQ(t->read_capacity(), read_capacity);
    auto next = run(ctx, vex::with_timeout(t->receive(), 10000ms));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, text("ok"));
    t.reset();  // closes the connection, so the peer's read ends
    script.join();
}

TEST(TcpTransport, HalfFrameAtEndOfStreamIsReportedOnce) {
    struct Case {
        const char* name;
        Bytes sent;
    };
    const Case cases[] = {
        {"half a payload", {0x14, 'a', 'b'}},
        {"header only", {0x14}},
        {"half a header", {0x02, 0x00}},
    };
    // Each case closes the connection partway through a frame: inside the payload, right after the
    // header, and inside a header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener peer;
        ASSERT_TRUE(peer.ok());
        std::thread script([&] {
            const int fd = peer.accept();
            write_all(fd, c.sent);
            ::close(fd);
        });
        asio::io_context ctx;
        auto t = run(ctx, TcpTransport::connect(peer.target(), std::nullopt, 2000));
        ASSERT_TRUE(t);
        auto r = run(ctx, t->receive());
        // The script only writes and closes, so joining after the receive cannot block.
        script.join();
        // The partial frame becomes a single Other error, and the next receive reports plain end
        // of stream.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, vex::ErrorKind::Other);
        EXPECT_EQ(r.error().message, "bytes remaining on stream");
        auto next = run(ctx, t->receive());
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next);
    }
}

TEST(TcpTransport, TimeoutKeepsBytesAlreadyRead) {
    Listener peer;
    ASSERT_TRUE(peer.ok());
    std::promise<void> go_on;
    // The future is moved into the thread, so the peer stops after the first 20 payload bytes
    // until the test releases it.
    std::thread script([&, go = go_on.get_future()]() mutable {
        const int fd = peer.accept();
        write_all(fd, Bytes{0x01, 0x01});  // 64 bytes announced
        write_all(fd, Bytes(20, 'a'));
        go.wait();
        write_all(fd, Bytes(44, 'b'));
        read_to_end(fd);
        ::close(fd);
    });
    asio::io_context ctx;
    auto t = connect_to(ctx, peer);
    ASSERT_TRUE(t);
    // The 150 ms pass while the peer is parked in go.wait(), so the receive times out mid-payload.
    auto r = run(ctx, vex::with_timeout(t->receive(), 150ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "deadline has elapsed");
    // The header is already consumed and the 20 payload bytes stay buffered, so the next receive
    // resumes rather than starting over.
    EXPECT_EQ(t->codec().decode_state, bytes_codec::DecodeState(bytes_codec::AwaitingPayload{64}));
    EXPECT_EQ(t->buffered(), 20u);
    go_on.set_value();
    auto frame = run(ctx, vex::with_timeout(t->receive(), 5000ms));
    ASSERT_TRUE(frame) << frame.error().message;
    ASSERT_TRUE(*frame);
    Bytes expected(20, 'a');
    expected.insert(expected.end(), 44, 'b');
    // The frame joins the bytes kept from before the time-out with those read after it.
    EXPECT_EQ(**frame, expected);
    t.reset();  // closes the connection, so the peer's read ends
    script.join();
}

TEST(TcpTransport, ConnectTriesEachAddressWithItsOwnTimeout) {
    Listener good;
    ASSERT_TRUE(good.ok());
    // A listener whose queue is full drops further SYNs: a connect there
    // hangs until its time-out.
    Listener full("127.0.0.1", 0);
    ASSERT_TRUE(full.ok());
    std::vector<int> fillers;
    // Four non-blocking connects fill the backlog-0 queue. The 50 ms sleep lets their handshakes
    // settle before the transport connects.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(full.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);

    // Only the last address accepts; accepting and closing lets the future report success.
    auto accepted = std::async(std::launch::async, [&] {
        const int fd = good.accept();
        ::close(fd);
        return fd >= 0;
    });
    asio::io_context ctx;
    const Endpoint refused(asio::ip::make_address("127.0.0.1"), closed_port());
    const auto start = std::chrono::steady_clock::now();
    // The order is a refused port, which fails at once, then the full listener twice, then good.
    // The label text names the target in failure messages, as ConnectFailures shows.
    auto t = run(ctx, TcpTransport::connect_addrs({refused, full.endpoint(), full.endpoint(), good.endpoint()},
                                                  "several", std::nullopt, 200));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(accepted.get());
    // Two hanging addresses, 200 ms each, counted afresh.
    EXPECT_GE(elapsed, 400ms);
    // The upper bound catches a connect that waited far beyond its per-address time-outs.
    EXPECT_LT(elapsed, 5s);
    for (int fd : fillers) ::close(fd);
}

TEST(TcpTransport, ConnectFailures) {
    asio::io_context ctx;
    // Connecting to a port with no listener fails, and the message repeats the target text as
    // given.
    const std::string target = "127.0.0.1:" + std::to_string(closed_port());
    auto none = run(ctx, TcpTransport::connect(target, std::nullopt, 1000));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Failed to connect to " + target);

    // An empty address list fails with the same message form, built from the label.
    auto empty = run(ctx, TcpTransport::connect_addrs({}, "nowhere:1", std::nullopt, 1000));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Failed to connect to nowhere:1");

    // Malformed targets fail as InvalidInput.
    for (const char* bad : {"no-port", "host:", "host:99999", "[::1]"}) {
        auto r = run(ctx, TcpTransport::connect(bad, std::nullopt, 1000));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, vex::ErrorKind::InvalidInput) << bad;
    }
}

TEST(TcpTransport, HostNameIsResolvedAndEveryAddressTried) {
    // "localhost" may resolve to ::1 first; nothing listens there, so the
    // connection falls through to 127.0.0.1.
    Listener peer;
    ASSERT_TRUE(peer.ok());
    auto accepted = std::async(std::launch::async, [&] {
        const int fd = peer.accept();
        ::close(fd);
        return fd >= 0;
    });
    asio::io_context ctx;
    auto t = run(ctx, TcpTransport::connect("localhost:" + std::to_string(peer.port()), std::nullopt, 2000));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(accepted.get());
    EXPECT_EQ(t->local_addr().address().to_string(), "127.0.0.1");
}

TEST(TcpTransport, IPv6TargetBindsToIPv6Unspecified) {
    Listener peer("::1");
    // Without an IPv6 loopback the ::1 bind fails, so the test is skipped.
    if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback";
    auto accepted = std::async(std::launch::async, [&] {
        const int fd = peer.accept();
        ::close(fd);
        return fd >= 0;
    });
    asio::io_context ctx;
    auto t = run(ctx, TcpTransport::connect(peer.target(), std::nullopt, 2000));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(accepted.get());
    EXPECT_TRUE(t->local_addr().address().is_v6());
    EXPECT_EQ(t->local_addr().address().to_string(), "::1");
}

TEST(TcpTransport, SecondConnectionReusesTheFirstOnesLocalAddress) {
    Listener a;
    Listener b;
    ASSERT_TRUE(a.ok() && b.ok());
    auto peer_a = std::async(std::launch::async, [&] { return a.accept(); });
    auto peer_b = std::async(std::launch::async, [&] { return b.accept(); });
    asio::io_context ctx;
    auto first = run(ctx, TcpTransport::connect(a.target(), std::nullopt, 2000));
    ASSERT_TRUE(first);
    // The first connection's local endpoint is passed as the address to bind. The second
    // connection then reports the same local endpoint while it talks to a different peer.
    auto second = run(ctx, TcpTransport::connect(b.target(), first->local_addr(), 2000));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->local_addr(), first->local_addr());
    ::close(peer_a.get());
    ::close(peer_b.get());
}

TEST(TcpTransport, NewBoundSocketOptions) {
    asio::io_context ctx;
    // Port 0 lets the OS choose; the nonzero port checked below shows the bind took place.
    auto s = tcp::new_bound_socket(ctx.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(s);
    const int fd = s->native_handle();
    int v = 0;
    socklen_t len = sizeof v;
    // len is reused for the second query; both options are int-sized.
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &len), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(s->local_endpoint().port(), 0);

    // An address this machine does not have: the OS error, nothing leaked.
    auto bad = tcp::new_bound_socket(ctx.get_executor(), Endpoint(asio::ip::make_address("192.0.2.1"), 0));
    ASSERT_FALSE(bad);
    // The OS error number is kept in os_error.
    EXPECT_EQ(bad.error().os_error, EADDRNOTAVAIL);
}

// Accepts one connection and wraps it as a transport, as a server would.
TcpTransport accept_transport(asio::io_context& ctx, const Listener& l) {
    // accept blocks, so call this after the client's connect has completed; the connection waits
    // in the listen queue until then.
    const int fd = l.accept();
    tcp::Socket s(ctx);
    // Assigned as IPv4 because the listener is on 127.0.0.1.
    s.assign(asio::ip::tcp::v4(), fd);
    const Endpoint local = s.local_endpoint();
    return TcpTransport(std::make_unique<tcp::AsioByteStream<tcp::Socket>>(std::move(s)), local);
}

TEST(TcpTransport, SealedFramesBetweenTwoTransports) {
    Listener l;
    ASSERT_TRUE(l.ok());
    asio::io_context ctx;
    auto client = run(ctx, TcpTransport::connect(l.target(), std::nullopt, 2000));
    ASSERT_TRUE(client);
    TcpTransport server = accept_transport(ctx, l);

    // Both ends hold the same 32-byte key, so the server can open every frame the client seals.
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    client->cipher.emplace(key);
    server.cipher.emplace(key);
    for (auto msg : {text("one"), Bytes{}, Bytes(20000, 3)}) {
        ASSERT_TRUE(run(ctx, client->send(msg)));
        auto r = run(ctx, server.receive());
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
        EXPECT_EQ(**r, msg);
    }

    // A tampered frame fails to open; the transport goes on with the next.
    tcp::FrameCipher forger(key);
    // Copying the client's counter makes the forger seal the frame the server expects next.
    forger.send_counter = client->cipher->send_counter;
    Bytes bad = forger.seal(text("tampered"));
    // Flipping one bit of the last byte makes opening the frame fail.
    bad.back() ^= 1;
    // With its cipher cleared, the client sends the forged bytes as they are, without sealing them
    // again.
    client->cipher.reset();
    ASSERT_TRUE(run(ctx, client->send(bad)));
    auto failed = run(ctx, server.receive());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "decryption error");
    // The forger has moved on by one seal, and the server accepts this frame, so one bad frame
    // does not end the connection.
    ASSERT_TRUE(run(ctx, client->send(forger.seal(text("after")))));
    auto after = run(ctx, server.receive());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, text("after"));
}

TEST(TcpTransport, EchoThroughIndependentPythonPeer) {
    const std::string cmd = "/usr/bin/python3 " NIMBREL_SOURCE_DIR "/tests/vex_common/net/peers/frame_echo.py";
    FILE* peer = ::popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[32] = {};
    // The script's first output line is its listening port, parsed with atoi.
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    const std::string target = std::string("127.0.0.1:") + std::to_string(std::atoi(line));

    asio::io_context ctx;
    {
        auto t = run(ctx, TcpTransport::connect(target, std::nullopt, 2000));
        ASSERT_TRUE(t) << t.error().message;
        // Lengths on either side of 64 and of 16384, plus larger ones up to 4 MiB.
        for (std::size_t n : {0u, 1u, 63u, 64u, 16383u, 16384u, 70000u, 4194304u}) {
            SCOPED_TRACE(n);
            Bytes payload(n);
            // 251 is prime, so the pattern does not repeat in step with power-of-two sizes.
            for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
            ASSERT_TRUE(run(ctx, t->send(payload)));
            auto back = run(ctx, vex::with_timeout(t->receive(), 10000ms));
            ASSERT_TRUE(back && *back) << (back ? "end of stream" : back.error().message);
            EXPECT_EQ(**back, payload);
        }
    }
    // The transport was destroyed at the end of the block, and pclose returning 0 means the script
    // exited with status 0.
    EXPECT_EQ(::pclose(peer), 0);
}

// A stream whose failures the test chooses.
class FakeStream final : public tcp::ByteStream {
public:
    // Zero makes every write report 0 bytes written. Hang makes writes wait an hour, so only
    // cancellation ends them.
    enum class Write { Zero, Hang };
    FakeStream(asio::io_context& ctx, Write w) : ctx_(ctx), write_(w) {}

    // Reads deliver these bytes, after a wait that ignores cancellation
    // (as a stream may when its data is already on the way); without them a
    // read fails with ECONNRESET.
    Bytes slow_data;

    // Without slow_data the read fails at once. Otherwise it waits 100 ms, then hands out as many
    // buffered bytes as fit in into and removes them.
    asio::awaitable<vex::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        if (slow_data.empty()) co_return vex::fail_errno(ECONNRESET);
        asio::steady_timer wait(ctx_, 100ms);
        // Binding an empty cancellation slot detaches the wait from the caller's cancellation, so
        // a time-out cannot cut it short.
        co_await wait.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        const std::size_t n = std::min(into.size(), slow_data.size());
        std::copy_n(slow_data.begin(), n, into.begin());
        slow_data.erase(slow_data.begin(), slow_data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<vex::Result<std::size_t>> write_some(std::span<const std::uint8_t>) override {
        if (write_ == Write::Zero) co_return std::size_t{0};
        asio::steady_timer never(ctx_, 1h);
        // The error code from the ended wait becomes the write's error.
        auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return std::unexpected(vex::Error::from_error_code(ec));
    }
    asio::awaitable<vex::Status> shutdown() override { co_return vex::Status{}; }

private:
    asio::io_context& ctx_;
    Write write_;
};

TEST(TcpTransport, WriteAndReadFailures) {
    asio::io_context ctx;
    TcpTransport zero(std::make_unique<FakeStream>(ctx, FakeStream::Write::Zero), Endpoint());
    auto r = run(ctx, zero.send(text("x")));
    ASSERT_FALSE(r);
    // A zero-byte write is reported as WriteZero with this message.
    EXPECT_EQ(r.error().kind, vex::ErrorKind::WriteZero);
    EXPECT_EQ(r.error().message, "failed to write frame to transport");

    TcpTransport hang(std::make_unique<FakeStream>(ctx, FakeStream::Write::Hang), Endpoint());
    // send_timeout bounds the hanging write; when it expires, send returns the deadline message.
    hang.send_timeout = 50;
    auto timed = run(ctx, hang.send(text("x")));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().message, "deadline has elapsed");

    // A read error is returned once; the receive after it reports the end.
    auto e1 = run(ctx, zero.receive());
    ASSERT_FALSE(e1);
    EXPECT_EQ(e1.error().kind, vex::ErrorKind::ConnectionReset);
    auto e2 = run(ctx, zero.receive());
    ASSERT_TRUE(e2);
    EXPECT_FALSE(*e2);
}

TEST(TcpTransport, TimeoutWhileReadCompletesKeepsTheFrame) {
    // The time-out fires while a read that ignores cancellation is already
    // bringing a whole frame: the frame must wait for the next receive.
    asio::io_context ctx;
    auto slow_stream = std::make_unique<FakeStream>(ctx, FakeStream::Write::Zero);
    slow_stream->slow_data = {0x08, 'o', 'k'};
    auto* slow_ptr = slow_stream.get();
    TcpTransport slow(std::move(slow_stream), Endpoint());
    // The 20 ms deadline passes during the 100 ms read, which ignores cancellation and still
    // drains slow_data.
    auto cut = run(ctx, vex::with_timeout(slow.receive(), 20ms));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "deadline has elapsed");
    EXPECT_TRUE(slow_ptr->slow_data.empty());
    // Another read of the fake stream would fail with ECONNRESET, so this frame can only come from
    // bytes the transport kept from the cut-off read.
    auto kept = run(ctx, slow.receive());
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, text("ok"));
}

}  // namespace
