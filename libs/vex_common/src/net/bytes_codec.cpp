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

// One released mapping per thread is kept for the next large buffer, whose
// pages are then already there: a fresh mapping costs a fault and a zeroed
// page for every 4 KiB, several times the copy into it. Larger mappings go
// back to the system.
constexpr std::size_t kKeepMapped = 32 << 20;

struct SpareMapping {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ~SpareMapping() {
        if (data != nullptr) ::munmap(data, size);
        data = nullptr;  // a buffer released later must not find it
        size = 0;
    }
};
thread_local SpareMapping spare_mapping;

void release_mapping(std::uint8_t* data, std::size_t size) {
    if (size > kKeepMapped || size <= spare_mapping.size) {
        ::munmap(data, size);
        return;
    }
    if (spare_mapping.data != nullptr) ::munmap(spare_mapping.data, spare_mapping.size);
    spare_mapping.data = data;
    spare_mapping.size = size;
}

// Fresh pages are about to be written: one call faults them in rather than
// one fault per page (a no-op before Linux 5.14).
void populate(std::uint8_t* from, std::size_t n) { (void)::madvise(from, n, MADV_POPULATE_WRITE); }

// A mapping of at least `size` bytes (a multiple of the page): the spare one
// when it is large enough.
std::pair<std::uint8_t*, std::size_t> take_mapping(std::size_t size) {
    if (spare_mapping.size >= size)
        return {std::exchange(spare_mapping.data, nullptr), std::exchange(spare_mapping.size, 0)};
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    populate(static_cast<std::uint8_t*>(p), size);
    return {static_cast<std::uint8_t*>(p), size};
}

}  // namespace

BytesMut::~BytesMut() {
    if (mapped_ > 0)
        release_mapping(data_, mapped_);
    else
        std::free(data_);
}

BytesMut::BytesMut(BytesMut&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      head_(std::exchange(other.head_, 0)),
      tail_(std::exchange(other.tail_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      large_(std::exchange(other.large_, false)) {}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
    if (this != &other) {
        this->~BytesMut();
        new (this) BytesMut(std::move(other));
    }
    return *this;
}

void BytesMut::expect(std::uint64_t total) {
    if (capacity_ == 0 && total >= kMapThreshold) large_ = true;
}

void BytesMut::grow_to(std::size_t capacity) {
    if (capacity < kMapThreshold && !large_) {
        void* p = std::realloc(data_, capacity);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = capacity;
        return;
    }
    // Whole pages are mapped; only the room asked for counts as reserved.
    const std::size_t pages = round_up(capacity, kPage);
    if (mapped_ > 0 && mapped_ < pages) {
        void* p = ::mremap(data_, mapped_, pages, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        populate(data_ + mapped_, pages - mapped_);
        mapped_ = pages;
    } else if (mapped_ == 0) {
        const auto [p, size] = take_mapping(pages);
        if (tail_ > 0) std::memcpy(p, data_, tail_);
        std::free(data_);
        data_ = p;
        mapped_ = size;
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

namespace {
constexpr std::string_view kTooBigPacket = "Too big packet";
}  // namespace

vex::Error too_big_packet() { return vex::Error(vex::ErrorKind::InvalidData, std::string(kTooBigPacket)); }

bool is_too_big_packet(const vex::Error& e) {
    return e.kind == vex::ErrorKind::InvalidData && e.message == kTooBigPacket;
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

namespace {

// The bytes of the frame being received that are still to come.
std::uint64_t missing(const FrameCodec& codec) {
    return std::get<AwaitingPayload>(codec.decode_state).n - codec.payload.size();
}

// Moves what `buffer` holds of the current payload into the payload's own
// buffer: at most one read's worth, once.
void move_payload_bytes(FrameCodec& codec, BytesMut& buffer) {
    const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(missing(codec), buffer.size()));
    if (now == 0) return;
    codec.payload.append(buffer.bytes().first(now));
    buffer.consume(now);
}

// True while reads go straight into the payload buffer: a header has been
// read and nothing of the payload waits in the read buffer.
bool reading_payload(const FrameCodec& codec, const BytesMut& buffer) {
    return !codec.raw && std::holds_alternative<AwaitingPayload>(codec.decode_state) && buffer.empty();
}

}  // namespace

vex::Result<std::optional<BytesMut>> decode_frame(FrameCodec& codec, BytesMut& buffer) {
    if (codec.raw) {
        if (buffer.empty()) return std::nullopt;
        return std::exchange(buffer, BytesMut{});
    }
    if (std::holds_alternative<AwaitingHeader>(codec.decode_state)) {
        if (buffer.empty()) return std::nullopt;
        const std::size_t k = (buffer[0] & 3u) + 1;
        if (buffer.size() < k) return std::nullopt;
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < k; ++i) h |= std::uint64_t{buffer[i]} << (8 * i);
        const std::uint64_t n = h >> 2;
        if (n > codec.max_payload) return std::unexpected(too_big_packet());
        buffer.consume(k);
        codec.decode_state = AwaitingPayload{n};
        // Room for the payload, but never further ahead of the bytes that
        // arrived than the reserve bound: the header alone proves nothing.
        codec.payload = BytesMut{};
        codec.payload.expect(n);
        const std::uint64_t held = std::min<std::uint64_t>(n, buffer.size());
        codec.payload.reserve(static_cast<std::size_t>(held + std::min<std::uint64_t>(n - held, kMaxReserveAhead)));
    }
    move_payload_bytes(codec, buffer);
    if (missing(codec) > 0) return std::nullopt;
    codec.decode_state = AwaitingHeader{};
    return std::exchange(codec.payload, BytesMut{});
}

vex::Result<std::optional<BytesMut>> decode_eof(FrameCodec& codec, BytesMut& buffer) {
    auto frame = decode_frame(codec, buffer);
    if (!frame || *frame) return frame;
    const bool started = std::holds_alternative<AwaitingPayload>(codec.decode_state);
    if (buffer.empty() && !started) return std::nullopt;
    return vex::fail(vex::ErrorKind::Other, "bytes remaining on stream");
}

std::span<std::uint8_t> read_room(FrameCodec& codec, BytesMut& buffer, std::size_t min_read) {
    if (!reading_payload(codec, buffer)) {
        buffer.reserve(min_read);
        return buffer.spare();
    }
    const std::uint64_t rest = missing(codec);
    codec.payload.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rest, kMaxReserveAhead)));
    const auto room = codec.payload.spare();
    return room.first(static_cast<std::size_t>(std::min<std::uint64_t>(rest, room.size())));
}

void commit_read(FrameCodec& codec, BytesMut& buffer, std::size_t n) {
    if (reading_payload(codec, buffer))
        codec.payload.commit(n);
    else
        buffer.commit(n);
}

}  // namespace bytes_codec
