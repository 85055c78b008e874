// A scripted STUN server on a loopback UDP port, on a thread of its own, and
// STUN messages built by hand (independent of the codec under test).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using StunBytes = std::vector<std::uint8_t>;

inline void stun_put16(StunBytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// A STUN message of `type` with the transaction id of `request` (bytes 8-19)
// and the given attributes (type, value), each padded to 4 bytes.
inline StunBytes stun_message(unsigned type, const StunBytes& request,
                              const std::vector<std::pair<unsigned, StunBytes>>& attributes) {
    StunBytes body;
    for (const auto& [t, v] : attributes) {
        stun_put16(body, t);
        stun_put16(body, static_cast<unsigned>(v.size()));
        body.insert(body.end(), v.begin(), v.end());
        while (body.size() % 4) body.push_back(0);
    }
    // Filled in place: g++ 12 at -O3 sees false overflows in a header grown
    // by push_back and insert.
    StunBytes m(20 + body.size());
    const std::array<std::uint8_t, 8> head{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                           static_cast<std::uint8_t>(body.size() >> 8),
                                           static_cast<std::uint8_t>(body.size()), 0x21, 0x12, 0xA4, 0x42};
    std::copy(head.begin(), head.end(), m.begin());
    std::copy(request.begin() + 8, request.begin() + 20, m.begin() + 8);
    std::copy(body.begin(), body.end(), m.begin() + 20);
    return m;
}

// The value of an (XOR-)MAPPED-ADDRESS for an address of 4 or 16 bytes.
inline StunBytes stun_address(const StunBytes& request, const StunBytes& addr, std::uint16_t port, bool xored) {
    StunBytes v{0, static_cast<std::uint8_t>(addr.size() == 4 ? 1 : 2)};
    std::array<std::uint8_t, 16> mask{};
    if (xored) {
        mask = {0x21, 0x12, 0xA4, 0x42};
        std::copy(request.begin() + 8, request.begin() + 20, mask.begin() + 4);
    }
    stun_put16(v, port ^ (xored ? 0x2112u : 0u));
    for (std::size_t i = 0; i < addr.size(); ++i) v.push_back(addr[i] ^ mask[i]);
    return v;
}

inline StunBytes ipv6_bytes(const char* text) {
    StunBytes b(16);
    ::inet_pton(AF_INET6, text, b.data());
    return b;
}

// Answers each request the script decides on. The script gets the request
// and its number (0 for the first) and may send from the main socket or from
// a second one (another port of the same address).
class StunPeer {
public:
    struct Reply {
        StunBytes bytes;
        bool from_other_port = false;
        std::chrono::milliseconds delay{0};
    };
    using Script = std::function<std::vector<Reply>(const StunBytes& request, int index)>;

    explicit StunPeer(Script script, bool ipv6 = true) : script_(std::move(script)), family_(ipv6 ? AF_INET6 : AF_INET) {
        main_ = bound();
        other_ = bound();
        thread_ = std::thread([this] { loop(); });
    }
    ~StunPeer() {
        stop_ = true;
        thread_.join();
        ::close(main_);
        ::close(other_);
    }
    StunPeer(const StunPeer&) = delete;
    StunPeer& operator=(const StunPeer&) = delete;

    std::uint16_t port() const { return port_of(main_); }
    // "[::1]:port" or "127.0.0.1:port".
    std::string address() const {
        return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
    }
    std::vector<StunBytes> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    int bound() const {
        int fd = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (family_ == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        return fd;
    }
    static std::uint16_t port_of(int fd) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(a).sin_port);
    }
    void loop() {
        int index = 0;
        while (!stop_) {
            pollfd p{main_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            StunBytes buf(2048);
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(main_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20) continue;
            buf.resize(static_cast<std::size_t>(n));
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(buf);
            }
            for (const auto& r : script_(buf, index)) {
                if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
                ::sendto(r.from_other_port ? other_ : main_, r.bytes.data(), r.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
            }
            ++index;
        }
    }

    Script script_;
    int family_;
    int main_ = -1;
    int other_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<StunBytes> requests_;
    std::thread thread_;
};

}  // namespace testing_support
