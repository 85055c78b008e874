// A stream layer that lets at most a set number of bytes be read through it
// until the limit is lifted. The websocket client reads the upgrade answer
// through it: its HTTP parser would otherwise take a body of up to 8 MiB
// from whatever answers the upgrade request, and it has no setting for that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace websocket {

template <class Stream>
class ReadBudget {
public:
    using next_layer_type = Stream;
    using executor_type = typename Stream::executor_type;

    template <class... Args>
    explicit ReadBudget(Args&&... args) : next_(std::forward<Args>(args)...) {}
    ReadBudget(const ReadBudget&) = delete;
    ReadBudget& operator=(const ReadBudget&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Stream& next_layer() noexcept { return next_; }
    const Stream& next_layer() const noexcept { return next_; }

    // At most `bytes` more are read; a read after that fails with
    // http::error::body_limit and reads nothing.
    void limit(std::size_t bytes) { remaining_ = bytes; }
    void lift() { remaining_.reset(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class MutableBuffers>
    struct ReadOp {
        ReadBudget& s;
        MutableBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            if (!std::exchange(started, true)) {
                if (!s.remaining_) return s.next_.async_read_some(buffers, std::move(self));
                if (*s.remaining_ == 0) {
                    // The caller may not be called back from inside its own call.
                    return boost::asio::post(boost::asio::append(
                        std::move(self), boost::beast::error_code(boost::beast::http::error::body_limit),
                        std::size_t{0}));
                }
                return s.next_.async_read_some(boost::beast::buffers_prefix(*s.remaining_, buffers),
                                               std::move(self));
            }
            if (s.remaining_) *s.remaining_ -= std::min(n, *s.remaining_);
            self.complete(ec, n);
        }
    };

    Stream next_;
    std::optional<std::size_t> remaining_;
};

// A websocket closes its connection through these; found by argument lookup.
template <class Stream>
void teardown(boost::beast::role_type role, ReadBudget<Stream>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Stream, class Handler>
void async_teardown(boost::beast::role_type role, ReadBudget<Stream>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace websocket
