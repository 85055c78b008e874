// Loopback peers for the proxy tests: real proxies started as child
// processes (tinyproxy, microsocks, stunnel), scripted peers on threads, and
// a small framed echo server standing in for a rendezvous server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/coro.h"
#include "support/temp_dir.h"

namespace proxy_peers {

namespace asio = boost::asio;

using testing_support::run;

inline void run(asio::awaitable<void> op) {
    asio::io_context ctx;
    asio::co_spawn(ctx, std::move(op), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ctx.run();
}

// A loopback listening socket on a free port.
inline int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A port nothing listens on right now (for a child process to take).
inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    int fd = listen_loopback(port);
    ::close(fd);
    return port;
}

// A loopback port held bound without listening: a connection to it is
// refused, and no test running beside this one can take it meanwhile, as it
// could take a free port that was closed again. `also` holds port + also too
// (a websocket address rule shifts the port).
class RefusedPort {
public:
    explicit RefusedPort(std::uint16_t also = 0) {
        while (!hold(0, fd_, port_) || (also != 0 && !hold(static_cast<std::uint16_t>(port_ + also), also_fd_, also))) {
            release();
        }
    }
    ~RefusedPort() { release(); }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    static bool hold(std::uint16_t want, int& fd, std::uint16_t& port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(want);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    void release() {
        for (int* fd : {&fd_, &also_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    int fd_ = -1;
    int also_fd_ = -1;
    std::uint16_t port_ = 0;
};

inline bool port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

// A child process started from an argument list, stopped (SIGTERM, then
// SIGKILL) when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Waits until something accepts on the port.
    bool wait_for_port(std::uint16_t port) const {
        for (int i = 0; i < 250; ++i) {
            if (port_open(port)) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

inline bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// tinyproxy on a free loopback port, with Basic authorization when a user is
// given.
struct Tinyproxy {
    testing_support::TempDir dir;
    std::uint16_t port = free_port();
    std::optional<Child> child;

    explicit Tinyproxy(const std::string& user = {}, const std::string& password = {}) {
        std::string conf = "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Critical\n"
                           "Allow 127.0.0.1\n";
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
        testing_support::write_file(dir / "tinyproxy.conf", conf);
        child.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
    }
    bool ready() { return child->wait_for_port(port); }
};

// microsocks on a free loopback port, with user and password when given.
struct Microsocks {
    std::uint16_t port = free_port();
    std::optional<Child> child;

    explicit Microsocks(const std::string& user = {}, const std::string& password = {}) {
        std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        child.emplace(std::move(argv));
    }
    bool ready() { return child->wait_for_port(port); }
};

// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost, made with the openssl tool.
struct TestPki {
    std::filesystem::path ca, cert, key;

    explicit TestPki(const std::filesystem::path& dir, const std::string& name = "test") {
        ca = dir / (name + "-ca.pem");
        cert = dir / (name + "-server.pem");
        key = dir / (name + "-server.key");
        auto d = dir.string();
        std::string cmd =
            "set -e; cd '" + d + "'; "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout " + name + "-ca.key -out " + name + "-ca.pem -days 2 -subj /CN=" + name + "-ca; "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout " + name + "-server.key -out " + name + "-server.csr -subj /CN=localhost; "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + name + "-ext.cnf; "
            "openssl x509 -req -in " + name + "-server.csr -CA " + name + "-ca.pem -CAkey " + name +
            "-ca.key -CAcreateserial -out " + name + "-server.pem -days 2 -extfile " + name + "-ext.cnf";
        ok = std::system(("bash -c \"" + cmd + "\" >/dev/null 2>&1").c_str()) == 0;
    }
    bool ok = false;
};

// stunnel terminating TLS on a free loopback port and passing the bytes on
// to `backend_port`.
struct Stunnel {
    testing_support::TempDir dir;
    std::uint16_t port = free_port();
    std::optional<Child> child;

    Stunnel(const TestPki& pki, std::uint16_t backend_port) {
        std::string conf = "foreground = yes\npid =\ndebug = 0\n[proxy]\naccept = 127.0.0.1:" +
                           std::to_string(port) + "\nconnect = 127.0.0.1:" +
                           std::to_string(backend_port) + "\ncert = " + pki.cert.string() +
                           "\nkey = " + pki.key.string() + "\n";
        testing_support::write_file(dir / "stunnel.conf", conf);
        child.emplace(std::vector<std::string>{"stunnel4", (dir / "stunnel.conf").string()});
    }
    bool ready() { return child->wait_for_port(port); }
};

// A peer on a thread: accepts connections one after another and hands each
// to `serve` (which owns the descriptor until it returns).
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        listen_fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            while (true) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                ++accepted_;
                serve_(fd);
                ::close(fd);
            }
        });
    }
    ~ScriptedPeer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    std::function<void(int)> serve_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
};

// Reads an HTTP request head (up to the empty line).
inline std::string read_head(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536 && ::read(fd, &c, 1) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return head;
}

// Framed echo server standing in for a rendezvous server: every frame with
// a one-byte header (payload below 64 bytes) is answered with a frame of
// "ack:" + payload.
inline void serve_frames(int fd) {
    while (true) {
        unsigned char header;
        if (!read_exact(fd, &header, 1)) return;
        if ((header & 3) != 0) return;
        std::string payload(header >> 2, '\0');
        if (!read_exact(fd, payload.data(), payload.size())) return;
        std::string reply = "ack:" + payload;
        std::string frame(1, static_cast<char>(reply.size() << 2));
        if (!write_all(fd, frame + reply)) return;
    }
}

}  // namespace proxy_peers
