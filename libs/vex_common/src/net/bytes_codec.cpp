#include "net/bytes_codec.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace bytes_codec {

namespace {

// Above this a buffer gets a mapping of its own, so growing it moves pages
// instead of copying bytes (large payloads grow in small steps).
constexpr std::size_t kMapThreshold = 1 << 20;
constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A forward copy whose destination lies 1 to 15 bytes past its source,
// counted modulo 4 KiB, stalls on every vector: the CPU takes each load for
// one that may depend on the store just made. That runs ten times slower than
// a plain copy, and a payload handed out right after the read buffer on the
// heap lands there easily. Copied from the end, the same bytes run at nearly
// full speed; at any other distance the plain copy is the faster one.
bool forward_copy_stalls(const void* to, const void* from) {
    const auto distance = (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) % kPage;
    return distance != 0 && distance < 16;
}

void copy_from_end(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    constexpr std::size_t kBlock = 256;  // short enough to be loaded whole before it is stored
    for (; n >= kBlock; n -= kBlock) std::memcpy(to + n - kBlock, from + n - kBlock, kBlock);
    std::memcpy(to, from, n);
}

}  // namespace

BytesMut::~BytesMut() {
    if (mapped_)
        ::munmap(data_, capacity_);
    else
        std::free(data_);
}

BytesMut::BytesMut(BytesMut&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      head_(std::exchange(other.head_, 0)),
      tail_(std::exchange(other.tail_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
    if (this != &other) {
        this->~BytesMut();
        new (this) BytesMut(std::move(other));
    }
    return *this;
}

void BytesMut::grow_to(std::size_t capacity) {
    if (capacity >= kMapThreshold) {
        capacity = round_up(capacity, kPage);
        void* p;
        if (mapped_) {
            p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        } else {
            p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                if (tail_ > 0) std::memcpy(p, data_, tail_);
                std::free(data_);
            }
        }
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        mapped_ = true;
    } else {
        void* p = std::realloc(data_, capacity);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
    }
    capacity_ = capacity;
}

void BytesMut::reserve(std::size_t additional) {
    if (capacity_ - tail_ >= additional) return;
    std::size_t len = size();
    // Moving the live bytes to the front is cheap when few are left, and
    // enough when the consumed front makes the room.
    if (head_ > 0 && (len <= kMaxReserveAhead || capacity_ - len >= additional)) {
        std::memmove(data_, data_ + head_, len);
        head_ = 0;
        tail_ = len;
        if (capacity_ - tail_ >= additional) return;
    }
    std::size_t want = tail_ + additional;
    // Small buffers grow geometrically; never further ahead than the bytes
    // already held (and at most by the reserve bound past that).
    if (want < kMapThreshold) {
        std::size_t doubled = capacity_ * 2;
        if (doubled > want && doubled - tail_ <= kMaxReserveAhead) want = doubled;
    }
    grow_to(want);
}

void BytesMut::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size());
    std::memcpy(data_ + tail_, bytes.data(), bytes.size());
    tail_ += bytes.size();
}

void BytesMut::consume(std::size_t n) {
    if (n > size()) vex::die("BytesMut::consume past the end");
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
}

Bytes BytesMut::take_front(std::size_t n) {
    if (n > size()) vex::die("BytesMut::take_front past the end");
    Bytes out;
    out.reserve(n);
    if (n > 0 && forward_copy_stalls(out.data(), data())) {
        out.resize(n);
        copy_from_end(out.data(), data(), n);
    } else {
        out.assign(data(), data() + n);
    }
    consume(n);
    return out;
}

std::optional<Header> frame_header(std::uint64_t n) {
    if (n > kMaxFrameLength) return std::nullopt;
    Header h;
    if (n <= 0x3F) {
        h.len = 1;
    } else if (n <= 0x3FFF) {
        h.len = 2;
    } else if (n <= 0x3FFFFF) {
        h.len = 3;
    } else {
        h.len = 4;
    }
    const std::uint32_t v = static_cast<std::uint32_t>(n << 2) | static_cast<std::uint32_t>(h.len - 1);
    for (std::size_t i = 0; i < h.len; ++i) h.bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return h;
}

vex::Status encode_frame(bool raw, std::span<const std::uint8_t> payload, BytesMut& send_buffer) {
    if (raw) {
        send_buffer.append(payload);
        return {};
    }
    const auto header = frame_header(payload.size());
    if (!header) return vex::fail(vex::ErrorKind::InvalidInput, "Overflow");
    send_buffer.reserve(header->len + payload.size());
    send_buffer.append(std::span<const std::uint8_t>(header->bytes, header->len));
    send_buffer.append(payload);
    return {};
}

vex::Result<std::optional<Bytes>> decode_frame(FrameCodec& codec, BytesMut& buffer) {
    if (codec.raw) {
        if (buffer.empty()) return std::nullopt;
        return buffer.take_front(buffer.size());
    }
    if (std::holds_alternative<AwaitingHeader>(codec.decode_state)) {
        if (buffer.empty()) return std::nullopt;
        const std::size_t k = (buffer[0] & 3u) + 1;
        if (buffer.size() < k) return std::nullopt;
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < k; ++i) h |= std::uint64_t{buffer[i]} << (8 * i);
        const std::uint64_t n = h >> 2;
        if (n > codec.max_payload) return vex::fail(vex::ErrorKind::InvalidData, "Too big packet");
        buffer.consume(k);
        // Room for the payload, but never further ahead of the bytes that
        // arrived than the reserve bound: the header alone proves nothing.
        const std::uint64_t missing = n > buffer.size() ? n - buffer.size() : 0;
        buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(missing, kMaxReserveAhead)));
        codec.decode_state = AwaitingPayload{n};
    }
    const std::uint64_t n = std::get<AwaitingPayload>(codec.decode_state).n;
    if (buffer.size() < n) return std::nullopt;
    codec.decode_state = AwaitingHeader{};
    return buffer.take_front(static_cast<std::size_t>(n));
}

vex::Result<std::optional<Bytes>> decode_eof(FrameCodec& codec, BytesMut& buffer) {
    auto frame = decode_frame(codec, buffer);
    if (!frame || *frame) return frame;
    const bool started = std::holds_alternative<AwaitingPayload>(codec.decode_state);
    if (buffer.empty() && !started) return std::nullopt;
    return vex::fail(vex::ErrorKind::Other, "bytes remaining on stream");
}

std::size_t read_reserve(const FrameCodec& codec, const BytesMut& buffer, std::size_t min_read) {
    std::size_t want = min_read;
    if (!codec.raw) {
        if (const auto* p = std::get_if<AwaitingPayload>(&codec.decode_state)) {
            if (p->n > buffer.size()) {
                const std::uint64_t missing = p->n - buffer.size();
                want = std::max<std::size_t>(
                    want, static_cast<std::size_t>(std::min<std::uint64_t>(missing, kMaxReserveAhead)));
            }
        }
    }
    return want;
}

}  // namespace bytes_codec
