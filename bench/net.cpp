// Network layer throughput: rendezvous message codec, frame codec, websocket.
#include <benchmark/benchmark.h>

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
        bytes += out->size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeNatProbeReply100);

void BM_DecodeNatProbeReply100(benchmark::State& state) {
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
        out.clear();
        auto r = bytes_codec::encode_frame(false, payload, out);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameEncode64K);

// Decoding one 64 KiB frame out of a buffer that holds a few, as a reader
// does after a large read; refilling the buffer is not timed. Against
// BM_Memcpy64K: the bytes are copied once into the payload handed out.
void BM_FrameDecode64K(benchmark::State& state) {
    constexpr std::size_t kBatch = 4;
    const bytes_codec::Bytes payload(64 * 1024, 0x5A);
    bytes_codec::BytesMut wire;
    for (std::size_t i = 0; i < kBatch; ++i) (void)bytes_codec::encode_frame(false, payload, wire);
    const bytes_codec::Bytes frames(wire.data(), wire.data() + wire.size());
    bytes_codec::FrameCodec codec;
    bytes_codec::BytesMut in(frames.size());
    for (auto _ : state) {
        if (in.empty()) {
            state.PauseTiming();
            in.append(frames);
            state.ResumeTiming();
        }
        auto r = bytes_codec::decode_frame(codec, in);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameDecode64K);

// The same frame arriving in the buffer (one copy in) and decoded (one copy
// out), frame by frame: two copies, so about half of BM_Memcpy64K at best.
// Each payload lands on the heap just past the read buffer, a few bytes
// ahead of its source modulo 4 KiB, where a plain forward copy stalls.
void BM_FrameArriveAndDecode64K(benchmark::State& state) {
    const bytes_codec::Bytes payload(64 * 1024, 0x5A);
    bytes_codec::BytesMut wire;
    (void)bytes_codec::encode_frame(false, payload, wire);
    const bytes_codec::Bytes frame(wire.data(), wire.data() + wire.size());
    bytes_codec::FrameCodec codec;
    bytes_codec::BytesMut in(frame.size());
    for (auto _ : state) {
        in.append(frame);
        auto r = bytes_codec::decode_frame(codec, in);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameArriveAndDecode64K);

// The reference for the frame codec: a plain copy of the same size.
void BM_Memcpy64K(benchmark::State& state) {
    const bytes_codec::Bytes from(64 * 1024, 0x5A);
    bytes_codec::Bytes to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Memcpy64K);

// Websocket: round trip of one 1 KiB binary message through an in-process
// echo server on loopback, and the TLS library configuration that every
// LibraryTls attempt builds (the roots are parsed once and shared).
void echo_server(boost::asio::ip::tcp::acceptor& acceptor) {
    namespace ws = boost::beast::websocket;
    ws::stream<boost::asio::ip::tcp::socket> w(acceptor.accept());
    w.accept();
    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        w.read(buffer, ec);
        if (ec) return;
        w.binary(true);
        w.write(buffer.data(), ec);
        if (ec) return;
        buffer.clear();
    }
}

void BM_WebsocketRoundTrip1K(benchmark::State& state) {
    namespace asio = boost::asio;
    asio::io_context server_io;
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
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048);
        },
        asio::detached);
    io.run();
    server.join();
}
BENCHMARK(BM_WebsocketRoundTrip1K);

void BM_VerifyingClientConfig(benchmark::State& state) {
    for (auto _ : state) {
        auto config = verifier::client_config(false);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_VerifyingClientConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
