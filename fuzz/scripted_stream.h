// A peer played from fuzz input: a byte stream whose reads hand out the
// input in the chunk sizes the input itself chooses, and which takes every
// write. The target runs on a runtime of its own until it ends.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/tcp.h"

namespace fuzz_support {

class ScriptedStream final : public tcp::ByteStream {
public:
    // Cuts the rest of `in` into chunks of 1 to `max_chunk` bytes.
    ScriptedStream(FuzzedDataProvider& in, std::size_t max_chunk) {
        while (in.remaining_bytes() > 0) {
            chunks_.push_back(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, max_chunk)));
            all_.insert(all_.end(), chunks_.back().begin(), chunks_.back().end());
        }
    }

    boost::asio::awaitable<vex::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
        if (chunks_.empty() || into.empty()) co_return std::size_t{0};
        auto& front = chunks_.front();
        const std::size_t n = std::min(into.size(), front.size());
        std::memcpy(into.data(), front.data(), n);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    boost::asio::awaitable<vex::Result<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
        co_return from.size();
    }
    boost::asio::awaitable<vex::Status> shutdown() override { co_return vex::Status{}; }

    // Bytes not read yet.
    std::size_t unread() const {
        std::size_t n = 0;
        for (const auto& c : chunks_) n += c.size();
        return n;
    }

    // Every byte the peer plays, in order.
    const std::vector<std::uint8_t>& all() const { return all_; }

private:
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::vector<std::uint8_t> all_;
};

// Runs `task` to its end on a fresh runtime.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    std::optional<T> out;
    auto wrapper = [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> {
        o.emplace(co_await std::move(t));
    };
    boost::asio::co_spawn(ctx, wrapper(std::move(task), out), boost::asio::detached);
    ctx.run();
    return std::move(*out);
}

}  // namespace fuzz_support
