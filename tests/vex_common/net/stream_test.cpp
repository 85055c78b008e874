
/*
 * Tests stream::Transport, which sends and receives RendezvousEnvelope values over either a TCP or
 * a WebSocket transport. For TCP, TcpPeer runs a blocking script on its own thread over one
 * accepted loopback connection. The script writes frames built by frame and reads the client's
 * frames with read_frame, so the test sees the wire format directly. TransportTest runs each
 * client call to completion on a tls_test::Runtime. The tests cover both directions, the envelope
 * that receiving passes over, unparsable frames, time-outs that leave the connection usable, and
 * the WebSocket variant against an echo server.
 */
#include "net/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "net/tls.h"
#include "tls_fixtures.h"

namespace {

namespace asio = boost::asio;
using rendezvous::RendezvousEnvelope;
using stream::Transport;
using Bytes = std::vector<std::uint8_t>;
using MaybeEnvelope = std::optional<RendezvousEnvelope>;

RendezvousEnvelope probe_request(std::int32_t serial) {
    return RendezvousEnvelope::with_nat_probe_request({.serial = serial, .unknown = {}});
}

RendezvousEnvelope probe_reply(std::int32_t port) {
    rendezvous::NatProbeReply reply;
    reply.port = port;
    reply.server_update = rendezvous::ServerListUpdate{.serial = 3, .rendezvous_servers = {"a:1", "b:2"}, .unknown = {}};
    RendezvousEnvelope e;
    // Alternative 21 carries the reply. The filled server_update means equality checks also cover
    // a nested message.
    e.set<21>(std::move(reply));
    return e;
}

RendezvousEnvelope skipped() {
    RendezvousEnvelope e;
    // An envelope set to alternative 25, which the tests expect receive_timeout to pass over.
    e.set<25>(rendezvous::Msg25{});
    return e;
}

Bytes encode(const RendezvousEnvelope& e) { return RendezvousEnvelope::encode(e).value(); }

// A frame as the peer writes it: 1-, 2- or 3-byte little-endian header whose
// low two bits give its length minus one.
std::string frame(const Bytes& payload) {
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    std::string f;
    // Example: a 100-byte payload exceeds 0x3f, so h = (100 << 2) | 1 = 401 = 0x191, written as
    // 0x91 and then 0x01.
    if (n <= 0x3f) {
        f.push_back(static_cast<char>(n << 2));
    } else if (n <= 0x3fff) {
        std::uint32_t h = (n << 2) | 1;
        f.push_back(static_cast<char>(h & 0xff));
        f.push_back(static_cast<char>(h >> 8));
    } else {
        std::uint32_t h = (n << 2) | 2;
        for (int i = 0; i < 3; ++i) f.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
    }
    f.append(payload.begin(), payload.end());
    return f;
}

// Loops because recv may return fewer bytes than asked for. A return of 0 (peer closed) or an
// error gives false.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<Bytes> read_frame(int fd) {
    std::uint8_t first;
    if (!read_exact(fd, &first, 1)) return std::nullopt;
    // The low two bits are the header length minus one, so a value of 3 means four header bytes,
    // even though frame never writes one.
    std::size_t head = (first & 3) + 1;
    std::uint32_t h = first;
    for (std::size_t i = 1; i < head; ++i) {
        std::uint8_t b;
        if (!read_exact(fd, &b, 1)) return std::nullopt;
        h |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    // Shifting off the two length bits leaves the payload size: 0x191 >> 2 is 100, matching the
    // example in frame.
    Bytes payload(h >> 2);
    if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
    return payload;
}

// A scripted framed-TCP server on 127.0.0.1: accepts one connection and runs
// `script` on it (blocking socket), then closes it.
class TcpPeer {
public:
    using Script = std::function<void(int fd)>;
    explicit TcpPeer(Script script) {
        // The zeroed address leaves port 0, so the kernel picks a port, and getsockname then reads
        // back the one actually bound.
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Only one connection is accepted. The script runs on this thread with the connected
        // socket, which is closed once the script returns.
        thread_ = std::thread([this, script] {
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (fd < 0) return;
            remote_port_ = ntohs(peer.sin_port);
            script(fd);
            ::close(fd);
        });
    }
    ~TcpPeer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // The client's port as the peer saw it (after the script ran).
    unsigned short remote_port() {
        // Joining waits for the script to finish and makes the thread's write to remote_port_
        // visible here. The idle thread put in its place keeps the destructor's join valid.
        thread_.join();
        thread_ = std::thread([] {});
        return remote_port_;
    }

private:
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    unsigned short remote_port_ = 0;
    std::thread thread_;
};

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. One send
// call is made and its result is dropped.
void send_all(int fd, const std::string& data) { (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

class TransportTest : public ::testing::Test {
protected:
    Transport tcp_connect(const std::string& target) {
        auto t = rt_.run<vex::Result<tcp::TcpTransport>>(
            [&] { return tcp::TcpTransport::connect(target, std::nullopt, 2000); });
        EXPECT_TRUE(t) << t.error().message;
        return Transport(std::move(*t));
    }
    MaybeEnvelope receive(Transport& t, std::optional<std::uint64_t> ms) {
        return rt_.run<MaybeEnvelope>([&] { return t.receive_timeout(ms); });
    }
    vex::Status send(Transport& t, const RendezvousEnvelope& e) {
        return rt_.run<vex::Status>([&] { return t.send(e); });
    }
    tls_test::Runtime rt_;
};

TEST_F(TransportTest, TcpCarriesEnvelopesBothWays) {
    std::promise<std::optional<Bytes>> got;
    // The promise hands the frame read on the peer thread to the test thread. The final recv holds
    // the connection open until the client shuts it down.
    TcpPeer peer([&](int fd) {
        got.set_value(read_frame(fd));
        send_all(fd, frame(encode(probe_reply(4242))));
        char c;
        (void)!::recv(fd, &c, 1, 0);  // until the client goes
    });
    {
        Transport t = tcp_connect(peer.target());
        ASSERT_TRUE(t.is_tcp());
        ASSERT_TRUE(send(t, probe_request(7)));
        auto sent = got.get_future().get();
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, encode(probe_request(7)));
        auto reply = receive(t, 2000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, probe_reply(4242));
        EXPECT_EQ(t.local_addr().address().to_string(), "127.0.0.1");
        const unsigned short local_port = t.local_addr().port();
        // Shutting down the client stream ends the peer's recv, so the script returns and
        // remote_port can join.
        rt_.run<vex::Status>([&] { return std::get<tcp::TcpTransport>(t.inner).stream().shutdown(); });
        EXPECT_EQ(peer.remote_port(), local_port);
    }
}

// What successive receive_timeout calls return for what the peer writes.
TEST_F(TransportTest, SkipRuleAndUnusablePayloads) {
    const Bytes garbage{0x0a, 0xff};  // a length-delimited field cut short
    struct Case {
        const char* what;
        std::vector<Bytes> frames;
        std::vector<MaybeEnvelope> expect;
    } cases[] = {
        {"one skipped, then a reply", {encode(skipped()), encode(probe_reply(1))}, {probe_reply(1)}},
        {"two skipped use up both reads",
         {encode(skipped()), encode(skipped()), encode(probe_reply(2))},
         {std::nullopt, probe_reply(2)}},
        {"unparsable frame", {garbage, encode(probe_reply(3))}, {std::nullopt, probe_reply(3)}},
        {"no alternative is still an envelope", {Bytes{}}, {RendezvousEnvelope{}}},
        {"peer closes", {}, {std::nullopt, std::nullopt}},
    };
    // As the expectations show, each call passes over at most one alternative-25 envelope: two in
    // a row use up the first call, which then returns nothing. An empty frame decodes to a default
    // envelope, and once the peer has closed every call returns nothing.
    for (const auto& c : cases) {
        // The peer writes all frames in a single send and then closes; the client still reads what
        // arrived before the close.
        TcpPeer peer([&](int fd) {
            std::string all;
            for (const auto& f : c.frames) all += frame(f);
            send_all(fd, all);
        });
        Transport t = tcp_connect(peer.target());
        for (std::size_t i = 0; i < c.expect.size(); ++i)
            EXPECT_EQ(receive(t, 2000), c.expect[i]) << c.what << " #" << i;
    }
}

TEST_F(TransportTest, TimeLimitGivesNoneAndKeepsTheConnection) {
    std::promise<void> go;
    // Shared, so the peer's lambda can wait on it while the test thread keeps the promise.
    auto go_f = go.get_future().share();
    TcpPeer peer([&](int fd) {
        std::string f = frame(encode(probe_reply(9)));
        send_all(fd, f.substr(0, 3));  // half a frame, then silence
        go_f.wait();
        send_all(fd, f.substr(3));
        char c;
        (void)!::recv(fd, &c, 1, 0);
    });
    Transport t = tcp_connect(peer.target());
    auto start = std::chrono::steady_clock::now();
    // The 100 ms limit runs out with three bytes of a frame pending. The 2 s bound checks that the
    // call did not wait for the rest.
    EXPECT_EQ(receive(t, 100), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    go.set_value();
    // The rest of the frame now arrives and the whole envelope must come out, so the bytes that
    // arrived before the time-out must not be lost.
    EXPECT_EQ(receive(t, 2000), probe_reply(9));
    rt_.run<vex::Status>([&] { return std::get<tcp::TcpTransport>(t.inner).stream().shutdown(); });
}

TEST_F(TransportTest, WebsocketCarriesEnvelopesAndSkipsAlternative25) {
    // The server behind the /echo path sends each message back, which is why a sent envelope is
    // received unchanged.
    tls_test::WsServer server({});
    auto ws = rt_.run<vex::Result<websocket::WsTransport>>(
        [&] { return websocket::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/echo", 2000); });
    ASSERT_TRUE(ws) << ws.error().message;
    const auto local = ws->local_addr();
    Transport t(std::move(*ws));
    EXPECT_FALSE(t.is_tcp());
    EXPECT_EQ(t.local_addr(), local);

    ASSERT_TRUE(send(t, probe_request(11)));
    EXPECT_EQ(receive(t, 2000), probe_request(11));

    // The echoed alternative-25 envelope is passed over, so the next receive yields the reply sent
    // after it.
    ASSERT_TRUE(send(t, skipped()));
    ASSERT_TRUE(send(t, probe_reply(12)));
    EXPECT_EQ(receive(t, 2000), probe_reply(12));

    EXPECT_EQ(receive(t, 100), std::nullopt);  // nothing more: time-out
    ASSERT_TRUE(send(t, probe_reply(13)));
    EXPECT_EQ(receive(t, 2000), probe_reply(13));
}

}  // namespace
