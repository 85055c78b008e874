// A scripted server that answers every websocket upgrade request with a
// fixed head and a body of `body_size` bytes, then holds the connection
// open. The body is written only as fast as the client reads it, from one
// shared chunk, so thousands of connections cost the peer little. It listens
// on `listeners` loopback ports, plain or TLS, and runs on a thread of its
// own; per connection it notes whether the client closed it while the
// answer was still being written. With `hang_up` it answers nothing: it
// reads what the client sends first (a request or a TLS client hello) and
// closes the connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

class UpgradeAnswerPeer {
public:
    struct Tls {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    struct Options {
        std::string head{};  // status line and headers, with the blank line
        std::size_t body_size = 0;
        int listeners = 1;
        // Answers wait for release(), so that every request can be in first.
        bool held = false;
        std::optional<Tls> tls{};
        bool hang_up = false;
    };

    explicit UpgradeAnswerPeer(Options o) : options_(std::move(o)), gate_(io_) {
        namespace asio = boost::asio;
        if (options_.tls) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain_file(options_.tls->cert.string());
            tls_->use_private_key_file(options_.tls->key.string(), asio::ssl::context::pem);
        }
        gate_.expires_at(asio::steady_timer::time_point::max());
        released_ = !options_.held;
        // Each accept loop holds on to its acceptor.
        acceptors_.reserve(static_cast<std::size_t>(options_.listeners));
        for (int i = 0; i < options_.listeners; ++i) {
            auto& a = acceptors_.emplace_back(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            ports_.push_back(a.local_endpoint().port());
            asio::co_spawn(io_, accept_loop(a), asio::detached);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~UpgradeAnswerPeer() {
        io_.stop();
        thread_.join();
    }
    UpgradeAnswerPeer(const UpgradeAnswerPeer&) = delete;
    UpgradeAnswerPeer& operator=(const UpgradeAnswerPeer&) = delete;

    const std::vector<std::uint16_t>& ports() const { return ports_; }
    void release() {
        boost::asio::post(io_, [this] {
            released_ = true;
            gate_.cancel();
        });
    }
    // Connections whose request (with `hang_up`, whose first bytes) was read.
    int requests() const { return requests_; }
    // Connections the client closed before the whole answer was out.
    int cut() const { return cut_; }
    // Connections whose whole answer was written.
    int answered() const { return answered_; }

private:
    using Awaitable = boost::asio::awaitable<void>;

    Awaitable accept_loop(boost::asio::ip::tcp::acceptor& acceptor) {
        namespace asio = boost::asio;
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (options_.hang_up)
                asio::co_spawn(io_, hang_up(std::move(socket)), asio::detached);
            else if (tls_)
                asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            else
                asio::co_spawn(io_, answer(std::make_unique<asio::ip::tcp::socket>(std::move(socket))),
                               asio::detached);
        }
    }

    Awaitable hang_up(boost::asio::ip::tcp::socket socket) {
        namespace asio = boost::asio;
        char first[4096];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
        if (!ec) ++requests_;
    }

    Awaitable serve_tls(boost::asio::ip::tcp::socket socket) {
        namespace asio = boost::asio;
        auto stream = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *tls_);
        auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_await answer(std::move(stream));
    }

    // The stream lives in the coroutine frame: held connections stay open
    // until the runtime goes.
    template <class Stream>
    Awaitable answer(std::unique_ptr<Stream> stream) {
        namespace asio = boost::asio;
        asio::streambuf request;
        auto [rec, n] = co_await asio::async_read_until(*stream, request, "\r\n\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        ++requests_;
        if (!released_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        auto [hec, hn] = co_await asio::async_write(*stream, asio::buffer(options_.head),
                                                    asio::as_tuple(asio::use_awaitable));
        static const std::string chunk(64 * 1024, 'x');
        for (std::size_t left = options_.body_size; !hec && left > 0;) {
            auto [ec, written] = co_await asio::async_write(
                *stream, asio::buffer(chunk, std::min(left, chunk.size())), asio::as_tuple(asio::use_awaitable));
            hec = ec;
            left -= written;
        }
        if (hec) {
            ++cut_;
            co_return;
        }
        ++answered_;
        asio::steady_timer hold(io_, asio::steady_timer::time_point::max());
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    Options options_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::io_context io_;
    boost::asio::steady_timer gate_;
    bool released_ = false;  // on the peer's thread only
    std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
    std::vector<std::uint16_t> ports_;
    std::atomic<int> requests_{0};
    std::atomic<int> cut_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace testing_support
