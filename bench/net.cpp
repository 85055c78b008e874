// Network layer throughput: rendezvous message codec and frame codec.
#include <benchmark/benchmark.h>

#include <string>

#include "net/bytes_codec.h"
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

void BM_FrameDecode64K(benchmark::State& state) {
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
BENCHMARK(BM_FrameDecode64K);

}  // namespace

BENCHMARK_MAIN();
