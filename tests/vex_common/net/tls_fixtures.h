// Shared by the TLS, websocket and transport tests: a throwaway PKI made at
// test time, child peers (openssl s_server, the Python websocket server), the
// stand-in system trust store and a small coroutine runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tls_test {

// Made once per process under a temporary directory.
struct Pki {
    std::filesystem::path dir;
    std::filesystem::path ca;           // test CA certificate
    std::filesystem::path other_ca;     // an unrelated CA: trusts nothing of ours
    std::filesystem::path server_cert;  // signed by ca: localhost, 127.0.0.1, ::1
    std::filesystem::path server_key;
    std::filesystem::path broken;       // a PEM block whose base64 is damaged
    std::filesystem::path system_roots; // the file NIMBREL_SYSTEM_ROOTS names
};
const Pki& pki();

// Replaces the content of the stand-in system trust store; the next
// verifying system-tls context reads it.
void set_system_roots(const std::filesystem::path& pem_file);
void set_system_roots_text(const std::string& pem);

// A child process whose first stdout line is read (e.g. its port).
class Child {
public:
    Child(std::vector<std::string> argv, std::string first_line_prefix);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    const std::string& first_line() const { return line_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string line_;
};

// `openssl s_server` on 127.0.0.1 with the test server certificate.
class SServer {
public:
    explicit SServer(std::vector<std::string> extra = {});
    unsigned short port() const { return port_; }

private:
    Child child_;
    unsigned short port_ = 0;
};

// The Python websocket server (peers/ws_server.py): plain or TLS with the
// test certificate. It appends one line per event to its log: "hello" for a
// TLS ClientHello, "open <path>" for an accepted websocket handshake.
class WsServer {
public:
    struct Options {
        bool tls = false;
        int fail_first = 0;  // abort the first N TLS handshakes
    };
    explicit WsServer(Options options);
    unsigned short port() const { return port_; }
    int count(const std::string& event) const;
    std::vector<std::string> events() const;

private:
    std::filesystem::path log_;
    std::optional<Child> child_;
    unsigned short port_ = 0;
};

std::filesystem::path peers_dir();

// Runs `task` on a fresh single-threaded runtime until it finishes.
template <class T>
T run(std::function<boost::asio::awaitable<T>()> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await task()); },
                          [](std::exception_ptr e) {
                              if (e) std::rethrow_exception(e);
                          });
    io.run();
    return std::move(*out);
}

// A runtime that outlives what runs on it: transports made by one `run` are
// used by later ones and dropped before the runtime.
struct Runtime {
    boost::asio::io_context io;
    template <class T>
    T run(std::function<boost::asio::awaitable<T>()> task) {
        io.restart();
        std::optional<T> out;
        // Stops at the task's end: operations it left in flight stay queued
        // for the next run.
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await task()); },
                              [this](std::exception_ptr e) {
                                  io.stop();
                                  if (e) std::rethrow_exception(e);
                              });
        io.run();
        return std::move(*out);
    }
};

// Attempts a TLS handshake with `ctx` to 127.0.0.1:port naming `host`.
// Returns the empty text on success, else the error text.
std::string handshake(boost::asio::ssl::context& ctx, const std::string& host, unsigned short port);

}  // namespace tls_test
