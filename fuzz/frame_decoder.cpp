// Feeds the frame decoder arbitrary bytes in arbitrary chunks, as a framed
// reader would (into the room it is given), and checks that room is never
// made far ahead of the bytes and that no byte is invented.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>

#include "net/bytes_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    bytes_codec::FrameCodec codec;
    codec.raw = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    if (in.ConsumeBool()) codec.max_payload = in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 20);
    bytes_codec::BytesMut buf;
    std::size_t fed = 0;
    std::size_t taken = 0;
    while (in.remaining_bytes() > 0) {
        const auto chunk = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 300));
        // One chunk is what arrived; a reader may take it in several reads.
        for (std::size_t at = 0; at < chunk.size();) {
            const auto room = bytes_codec::read_room(codec, buf, 64);
            const std::size_t n = std::min(room.size(), chunk.size() - at);
            if (n == 0) std::abort();  // a reader must always have somewhere to read to
            std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
            bytes_codec::commit_read(codec, buf, n);
            at += n;
            fed += n;
            for (;;) {
                auto frame = bytes_codec::decode_frame(codec, buf);
                if (!frame) return 0;  // too big: the reader gives up
                if (!*frame) break;
                taken += (*frame)->size();
                if (!codec.raw && (*frame)->size() > codec.max_payload) std::abort();
            }
            if (buf.spare_capacity() > 4096 + 300) std::abort();
            if (codec.payload.spare_capacity() > bytes_codec::kMaxReserveAhead) std::abort();
            if (taken + buf.size() + codec.payload.size() > fed) std::abort();
        }
    }
    (void)bytes_codec::decode_eof(codec, buf);
    return 0;
}
