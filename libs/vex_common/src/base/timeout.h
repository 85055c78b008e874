// Time limits on asynchronous operations, on the caller's Boost.Asio
// runtime. The one home of "run this, or give up after so long".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace vex {

// The deadline `timeout_ms` from now; none when the clock cannot hold it
// (such a limit is no limit).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t timeout_ms);

// Runs `op` until `deadline`. When the deadline passes first, `op` is
// cancelled (it consumes nothing more) and the result is `on_timeout()`.
template <class R, class F>
boost::asio::awaitable<R> with_deadline(boost::asio::awaitable<R> op, std::chrono::steady_clock::time_point deadline,
                                        F on_timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto r = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return on_timeout();
}

// As with_deadline, `timeout_ms` from now; a limit the clock cannot hold
// runs `op` without one.
template <class R, class F>
boost::asio::awaitable<R> with_timeout(boost::asio::awaitable<R> op, std::uint64_t timeout_ms, F on_timeout) {
    const auto deadline = deadline_after(timeout_ms);
    if (!deadline) co_return co_await std::move(op);
    co_return co_await with_deadline(std::move(op), *deadline, std::move(on_timeout));
}

// For fallible operations the time-out is Error::timeout() ("deadline has
// elapsed").
template <class T>
boost::asio::awaitable<Result<T>> with_timeout(boost::asio::awaitable<Result<T>> op, std::uint64_t timeout_ms) {
    co_return co_await with_timeout(std::move(op), timeout_ms, [] { return Result<T>(fail(Error::timeout())); });
}
template <class T>
boost::asio::awaitable<Result<T>> with_timeout(boost::asio::awaitable<Result<T>> op,
                                               std::chrono::milliseconds limit) {
    const auto ms = limit.count() < 0 ? 0 : static_cast<std::uint64_t>(limit.count());
    co_return co_await with_timeout(std::move(op), ms);
}

}  // namespace vex
