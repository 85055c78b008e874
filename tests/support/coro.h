// Running one coroutine to its end from a plain test body.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace testing_support {

// Runs `task` on `ctx` until the context has no work left and returns its
// result; an exception inside the coroutine is rethrown here.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    auto wrapper = [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> {
        o.emplace(co_await std::move(t));
    };
    boost::asio::co_spawn(ctx, wrapper(std::move(task), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ctx.restart();
    ctx.run();
    return std::move(*out);
}

// The same on a fresh runtime.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    return run(ctx, std::move(task));
}

}  // namespace testing_support
