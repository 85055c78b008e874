// A scripted rendezvous server for the NAT test on two neighbouring loopback
// ports (P - 1 and P), on a thread of its own. Messages are built and read by
// hand, independent of the codec under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"

namespace testing_support {

// Protobuf base-128 varint: seven bits per byte, low group first, high bit set while more follow;
// 300 becomes AC 02, and 0 still yields one 00 byte because of the do-while.
inline std::string pb_varint(std::uint64_t v) {
    std::string out;
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}
inline std::string pb_int32(unsigned field, std::int32_t v) {
    // The tag uses wire type 0; a negative value is sign-extended to 64 bits, so -1 takes ten
    // bytes, as protobuf encodes int32.
    return pb_varint(field << 3) + pb_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
inline std::string pb_bytes(unsigned field, const std::string& v) {
    // Wire type 2 with a length prefix; nat_probe_request(5) gives A2 01 02 08 05.
    return pb_varint((field << 3) | 2) + pb_varint(v.size()) + v;
}

// Envelope field 20: NatProbeRequest { 1: serial }.
inline std::string nat_probe_request(std::int32_t serial) { return pb_bytes(20, pb_int32(1, serial)); }

struct ServerList {
    std::int32_t serial = 0;
    std::vector<std::string> servers{};
};

// Envelope field 21: NatProbeReply { 1: port, 2: ServerListUpdate }.
inline std::string nat_probe_reply(std::int32_t port, const ServerList& list = {}) {
    std::string body = pb_int32(1, port);
    // An empty server list leaves out field 2 entirely, whatever the serial.
    if (!list.servers.empty()) {
        std::string update = pb_int32(1, list.serial);
        for (const auto& s : list.servers) update += pb_bytes(2, s);
        body += pb_bytes(2, update);
    }
    return pb_bytes(21, body);
}

class RendezvousPeer {
public:
    // What a connection gets after its first frame: a reply (reporting
    // `port`, or the source port seen when `port` is unset), another
    // envelope, nothing until the client closes, or an immediate close.
    struct Answer {
        // Reply is the default, so a default-constructed Answer replies with the observed source
        // port.
        enum Kind { Reply, Other, Silent, Close } kind = Reply;
        std::optional<std::int32_t> port;
        // Sent when it names a server.
        ServerList list{};
        // The envelope an Other answer sends.
        std::string envelope{};

        static Answer reply(std::optional<std::int32_t> port = std::nullopt, ServerList list = {}) {
            return {Reply, port, std::move(list)};
        }
        static Answer other(std::string envelope) { return {Other, std::nullopt, {}, std::move(envelope)}; }
        static Answer silent() { return {Silent, std::nullopt, {}}; }
        static Answer close() { return {Close, std::nullopt, {}}; }
    };
    // `which` is 0 for the main port P, 1 for P - 1.
    using Script = std::function<Answer(int which)>;

    // One received first frame: the port index that took it, the client's source port and the
    // payload without its header.
    struct Seen {
        int which;
        std::uint16_t source_port;
        std::string payload;
    };

    explicit RendezvousPeer(Script script) : script_(std::move(script)) {
        // Two free neighbouring ports.
        for (int attempt = 0; attempt < 100 && fds_[1] < 0; ++attempt) {
            std::uint16_t p = 0;
            int main = listen_on(0, p);
            std::uint16_t below_port = 0;
            int below = p > 1 ? listen_on(static_cast<std::uint16_t>(p - 1), below_port) : -1;
            if (below < 0) {
                ::close(main);
                continue;
            }
            port_ = p;
            fds_[0] = main;
            fds_[1] = below;
        }
        // Thread 0 serves P and thread 1 serves P - 1, matching `which`.
        for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { loop(i); });
    }
    ~RendezvousPeer() {
        // Stop is raised first so both threads leave their 20 ms polls, and they are joined before
        // their sockets close.
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    RendezvousPeer(const RendezvousPeer&) = delete;
    RendezvousPeer& operator=(const RendezvousPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int accepted(int which) const { return accepted_[which]; }

private:
    // With port 0 the kernel picks a free port; getsockname reads it back into `bound`.
    static int listen_on(std::uint16_t port, std::uint16_t& bound) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return -1;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        bound = ntohs(a.sin_port);
        return fd;
    }
    bool readable(int fd) const {
        // Polls in 20 ms slices so a stop request is noticed quickly; returns false only once
        // stop_ is set.
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    // Loops because read may return fewer bytes; end of stream (0) or an error gives false.
    bool read_exact(int fd, char* out, std::size_t n) const {
        while (n > 0) {
            if (!readable(fd)) return false;
            ssize_t r = ::read(fd, out, n);
            if (r <= 0) return false;
            out += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void loop(int which) {
        while (!stop_) {
            // Connections on one port are served one at a time: the next accept waits until serve
            // returns.
            if (!readable(fds_[which])) return;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int fd = ::accept4(fds_[which], reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_[which];
            serve(fd, which, ntohs(from.sin_port));
            ::close(fd);
        }
    }
    void serve(int fd, int which, std::uint16_t source_port) {
        unsigned char h[4] = {};
        if (!read_exact(fd, reinterpret_cast<char*>(h), 1)) return;
        // Little-endian header whose low two bits count the extra bytes; a 100-byte frame starts
        // 91 01: extra is 1, header 0x191, and 0x191 >> 2 gives 100.
        const int extra = h[0] & 3;
        if (extra && !read_exact(fd, reinterpret_cast<char*>(h + 1), static_cast<std::size_t>(extra))) return;
        std::uint32_t header = 0;
        for (int i = 0; i <= extra; ++i) header |= std::uint32_t{h[i]} << (8 * i);
        std::string payload(header >> 2, '\0');
        if (!read_exact(fd, payload.data(), payload.size())) return;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the script runs, so seen() lists the request even when the answer is
            // Close.
            seen_.push_back({which, source_port, payload});
        }
        const Answer answer = script_(which);
        if (answer.kind == Answer::Close) return;
        if (answer.kind != Answer::Silent) {
            // An unset port makes the reply report the source port this connection came from.
            const std::string frame = hand_frame(answer.kind == Answer::Other
                                                     ? answer.envelope
                                                     : nat_probe_reply(answer.port.value_or(source_port), answer.list));
            (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        // Wait for the client to close.
        char c;
        // Returns when the client closes, on a read error, or when the peer stops.
        while (readable(fd) && ::read(fd, &c, 1) > 0) {
        }
    }

    Script script_;
    // Listening sockets for P and P - 1, indexed like `which`; -1 until bound.
    int fds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Accepted connection counts per port, read from the test thread while the serving threads add
    // to them.
    std::atomic<int> accepted_[2] = {0, 0};
    // Guards seen_, which the serving threads append to and seen() copies.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread threads_[2];
};

}  // namespace testing_support
