// Network layer throughput: rendezvous message codec, frame codec, websocket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "net/bytes_codec.h"
#include "net/verifier.h"
#include "net/websocket.h"
#include "net/rendezvous.h"

namespace {

// With n = 100 the list runs from "rs-0.example.test:21116" to "rs-99.example.test:21116". The
// reply is stored with set<21>.
rendezvous::RendezvousEnvelope reply_with_servers(int n) {
    rendezvous::NatProbeReply reply;
    reply.port = 51234;
    reply.server_update.emplace();
    reply.server_update->serial = 17;
    for (int i = 0; i < n; ++i)
        reply.server_update->rendezvous_servers.push_back("rs-" + std::to_string(i) + ".example.test:21116");
    rendezvous::RendezvousEnvelope e;
    e.set<21>(std::move(reply));
    return e;
}

void BM_EncodeNatProbeReply100(benchmark::State& state) {
    const auto e = reply_with_servers(100);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = rendezvous::RendezvousEnvelope::encode(e);
        // Sums the encoded size actually produced in each iteration, instead of multiplying a size
        // measured once.
        bytes += out->size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeNatProbeReply100);

void BM_DecodeNatProbeReply100(benchmark::State& state) {
    // The envelope is encoded once, outside the loop, so only decoding is timed.
    const auto wire = *rendezvous::RendezvousEnvelope::encode(reply_with_servers(100));
    for (auto _ : state) {
        auto e = rendezvous::RendezvousEnvelope::decode(wire);
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeNatProbeReply100);

void BM_FrameEncode64K(benchmark::State& state) {
    const bytes_codec::Bytes payload(64 * 1024, 0x5A);
    bytes_codec::BytesMut out(payload.size() + 4);
    for (auto _ : state) {
        // The same output buffer is emptied and reused, so each iteration writes exactly one frame
        // into it.
        out.clear();
        auto r = bytes_codec::encode_frame(false, payload, out);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameEncode64K);

// A frame arriving as a framed reader takes it in, read by read (each read a
// copy, as the kernel's into the reader's room), and decoded. The payload is
// read straight into the buffer handed out, so against BM_Memcpy of the same
// size only the first read (header and payload start) is copied twice.
void BM_FrameArriveAndDecode(benchmark::State& state) {
    constexpr std::size_t kRead = 64 * 1024;
    // The payload size comes from the argument, either 64 KiB or 16 MiB.
    const bytes_codec::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    bytes_codec::BytesMut wire;
    (void)bytes_codec::encode_frame(false, payload, wire);
    // The frame is built once, before timing. Each iteration replays it from byte 0, and the codec
    // and input buffer carry over between iterations.
    const bytes_codec::Bytes frame(wire.data(), wire.data() + wire.size());
    bytes_codec::FrameCodec codec;
    bytes_codec::BytesMut in(8192);
    for (auto _ : state) {
        std::size_t at = 0;
        for (;;) {
            const auto room = bytes_codec::read_room(codec, in, 4096);
            // A read is capped by the offered room, by 64 KiB and by what is left of the frame. A
            // 16 MiB frame therefore takes at least 256 reads.
            const std::size_t n = std::min({room.size(), kRead, frame.size() - at});
            std::memcpy(room.data(), frame.data() + at, n);
            // Commits only the n bytes actually copied into the room.
            bytes_codec::commit_read(codec, in, n);
            at += n;
            auto r = bytes_codec::decode_frame(codec, in);
            // The outer result fails on error, and the inner value is empty until the whole frame
            // has arrived. Only a completed frame ends the read loop.
            if (r && *r) {
                benchmark::DoNotOptimize((*r)->data());
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameArriveAndDecode)->Arg(64 << 10)->Arg(16 << 20);

// The reference for the frame codec: one plain copy of the same size.
void BM_Memcpy(benchmark::State& state) {
    const bytes_codec::Bytes from(static_cast<std::size_t>(state.range(0)), 0x5A);
    bytes_codec::Bytes to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        // Makes the copy count as a visible memory write in every iteration, so it cannot be
        // folded away.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(16 << 20);

// Websocket: round trip of one 1 KiB binary message through an in-process
// echo server on loopback, and the TLS library configuration that every
// LibraryTls attempt builds (the roots are parsed once and shared).
void echo_server(boost::asio::ip::tcp::acceptor& acceptor) {
    namespace ws = boost::beast::websocket;
    // Blocks until the benchmark's client connects, then serves that single connection.
    ws::stream<boost::asio::ip::tcp::socket> w(acceptor.accept());
    w.accept();
    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        w.read(buffer, ec);
        // Any read error ends the echo thread, which is what lets server.join() return.
        if (ec) return;
        w.binary(true);
        w.write(buffer.data(), ec);
        if (ec) return;
        // Emptied so the next message is not appended to the previous one.
        buffer.clear();
    }
}

void BM_WebsocketRoundTrip1K(benchmark::State& state) {
    namespace asio = boost::asio;
    asio::io_context server_io;
    // Port 0 lets the system choose a free port, which is read back from the acceptor.
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] { echo_server(acceptor); });
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto t = co_await websocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/", 5000);
            if (!t) {
                state.SkipWithError(t.error().message.c_str());
                co_return;
            }
            const websocket::Bytes payload(1024, 0x5a);
            for (auto _ : state) {
                (void)co_await t->send(payload);
                auto back = co_await t->receive();
                benchmark::DoNotOptimize(back);
            }
            // Each iteration sends 1024 bytes and receives 1024, giving 2048.
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048);
        },
        asio::detached);
    // Returns once the coroutine finishes. The join then waits for the echo loop to hit its read
    // or write error.
    io.run();
    server.join();
}
BENCHMARK(BM_WebsocketRoundTrip1K);

void BM_VerifyingClientConfig(benchmark::State& state) {
    for (auto _ : state) {
        // Builds the whole configuration again each iteration, as each connection attempt does.
        auto config = verifier::client_config(false);
        benchmark::DoNotOptimize(config);
    }
}
// Reported in milliseconds because one build is far slower than the other benchmarks here.
BENCHMARK(BM_VerifyingClientConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
