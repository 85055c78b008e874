// Length-prefix framing shared by every framed byte stream (network and IPC):
// a 1-4 byte little-endian header whose low two bits give its own length
// minus one and whose upper bits give the payload length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"

namespace bytes_codec {

using Bytes = std::vector<std::uint8_t>;

// Largest payload a header can announce (30 bits).
inline constexpr std::uint64_t kMaxFrameLength = 0x3FFFFFFF;
// A header may announce up to 1 GiB; room is made only this far ahead of the
// bytes that have actually arrived, so a lying header costs no memory.
inline constexpr std::size_t kMaxReserveAhead = 64 * 1024;

// Growable byte buffer with a consumable front. Readers append at the back
// (spare() + commit()), the decoder takes bytes off the front. A decoded
// frame's payload is one too: the buffer its bytes were read into.
class BytesMut {
public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity) { reserve(capacity); }
    ~BytesMut();
    BytesMut(BytesMut&& other) noexcept;
    BytesMut& operator=(BytesMut&& other) noexcept;
    BytesMut(const BytesMut&) = delete;
    BytesMut& operator=(const BytesMut&) = delete;

    std::size_t size() const { return tail_ - head_; }
    bool empty() const { return tail_ == head_; }
    const std::uint8_t* data() const { return data_ + head_; }
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
    std::span<std::uint8_t> mutable_bytes() { return {data_ + head_, size()}; }
    std::uint8_t operator[](std::size_t i) const { return data_[head_ + i]; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    std::size_t capacity() const { return capacity_; }
    friend bool operator==(const BytesMut& a, std::span<const std::uint8_t> b) {
        return std::ranges::equal(a.bytes(), b);
    }

    // Bytes that can be appended without growing.
    std::size_t spare_capacity() const { return capacity_ - tail_; }
    // Makes room for at least `additional` more bytes after the last one.
    void reserve(std::size_t additional);
    // Tells an empty buffer it will grow to `total` bytes: a large one then
    // takes its own mapping from the first byte rather than moving there
    // from the heap later. Reserves nothing.
    void expect(std::uint64_t total);
    // The writable area after the last byte; commit() makes n of them count.
    std::span<std::uint8_t> spare() { return {data_ + tail_, capacity_ - tail_}; }
    void commit(std::size_t n) { tail_ += n; }

    void append(std::span<const std::uint8_t> bytes);
    void append(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }
    void consume(std::size_t n);
    void clear() { head_ = tail_ = 0; }

private:
    void grow_to(std::size_t capacity);

    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    // Large buffers live in a mapping of their own, of this many bytes (0
    // on the heap); capacity_ is the part of it reserved so far.
    std::size_t mapped_ = 0;
    bool large_ = false;  // set by expect()
};

struct AwaitingHeader {
    bool operator==(const AwaitingHeader&) const = default;
};
struct AwaitingPayload {
    std::uint64_t n = 0;
    bool operator==(const AwaitingPayload&) const = default;
};
using DecodeState = std::variant<AwaitingHeader, AwaitingPayload>;

struct FrameCodec {
    DecodeState decode_state = AwaitingHeader{};
    std::uint64_t max_payload = UINT64_MAX;
    bool raw = false;
    // The payload of the frame being received (AwaitingPayload): its own
    // buffer from the header on, handed out whole when complete.
    BytesMut payload;
};

// The error of a frame announced above the reader's limit ("Too big packet",
// InvalidData), for every transport that bounds what it reads.
vex::Error too_big_packet();
bool is_too_big_packet(const vex::Error& e);

// The shortest header for a payload of n bytes; nullopt above kMaxFrameLength.
struct Header {
    std::uint8_t bytes[4] = {};
    std::size_t len = 0;
};
std::optional<Header> frame_header(std::uint64_t n);

// Appends one frame for `payload`. "Overflow" (InvalidInput) above 1 GiB - 1,
// with `send_buffer` left unchanged.
vex::Status encode_frame(bool raw, std::span<const std::uint8_t> payload, BytesMut& send_buffer);

// Takes at most one frame off the front of `buffer`: a payload, nullopt when
// more bytes are needed, or "Too big packet" (InvalidData). Payload bytes
// that came in behind a header move to the codec's payload buffer; that
// buffer is what a complete frame hands out.
vex::Result<std::optional<BytesMut>> decode_frame(FrameCodec& codec, BytesMut& buffer);

// The last decode at end of stream: a complete frame is still delivered,
// nothing left gives nullopt, and a started frame gives "bytes remaining on
// stream" (Other). A header whose payload never came counts as started.
vex::Result<std::optional<BytesMut>> decode_eof(FrameCodec& codec, BytesMut& buffer);

// Where a framed reader's next read goes, with room made: straight into the
// payload of a frame whose header has been read (never past that frame's end,
// at most kMaxReserveAhead ahead of its bytes), else at least `min_read`
// bytes at the back of `buffer`.
std::span<std::uint8_t> read_room(FrameCodec& codec, BytesMut& buffer, std::size_t min_read);
// Counts `n` bytes just read into the room read_room gave.
void commit_read(FrameCodec& codec, BytesMut& buffer, std::size_t n);

}  // namespace bytes_codec
