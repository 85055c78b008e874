/*
 * Process-wide state for remote connections, plus UUID helpers. Each accessor returns a
 * function-local static: click and mouse-move times, switch-sides requests, video-connection
 * records and remote-modify records. insert_switch_sides_request draws a version 4 UUID from
 * libsodium random bytes and files it under the peer. The two record queries lock their vector,
 * scan it and answer from what is there.
 */
#include "server/connection/connection.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"

namespace connection {

std::atomic<std::int64_t>& LAST_CLICK_TIME() {
    static std::atomic<std::int64_t> value{0};
    return value;
}

std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME() {
    static std::atomic<std::int64_t> value{0};
    return value;
}

vex::Mutex<SwitchSidesRequests>& SWITCH_SIDES_REQUESTS() {
    static vex::Mutex<SwitchSidesRequests> requests;
    return requests;
}

vex::Mutex<std::vector<VideoConnRecord>>& VIDEO_CONN_RECORDS() {
    static vex::Mutex<std::vector<VideoConnRecord>> records;
    return records;
}

vex::Mutex<std::vector<RemoteModifyRecord>>& REMOTE_MODIFY_RECORDS() {
    static vex::Mutex<std::vector<RemoteModifyRecord>> records;
    return records;
}

Uuid new_uuid_v4() {
    if (sodium_init() < 0) vex::die("libsodium could not be initialised");
    Uuid u;
    randombytes_buf(u.data(), u.size());
    // Keeps the low nibble of byte 6 and sets the high nibble to 4, so 0xAB becomes 0x4B and the
    // text shows a 4 at the start of its third group.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
    // Forces the top two bits of byte 8 to 10, so 0xFF becomes 0xBF and 0x00 becomes 0x80.
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
    return u;
}

std::string uuid_text(const Uuid& u) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < u.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 hex digits: 32
        // digits plus 4 hyphens fills the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", u[i]);
    }
    return out;
}

Uuid insert_switch_sides_request(std::string peer) {
    const Uuid uuid = new_uuid_v4();
    auto requests = SWITCH_SIDES_REQUESTS().lock();
    (*requests)[std::move(peer)] = {std::chrono::steady_clock::now(), uuid};
    return uuid;
}

std::uint64_t video_conn_count() {
    auto records = VIDEO_CONN_RECORDS().lock();
    return static_cast<std::uint64_t>(
        std::ranges::count_if(*records, [](const VideoConnRecord& r) { return !r.flag; }));
}

std::optional<bool> remote_modify_permission() {
    auto records = REMOTE_MODIFY_RECORDS().lock();
    auto in_state = [&](std::uint8_t s) {
        return std::ranges::any_of(*records, [&](const RemoteModifyRecord& r) { return r.state == s; });
    };
    // State 1 is tested first, so one record in state 1 outweighs any number in state 2. With no
    // records, or all of them in state 0, there is no answer.
    if (in_state(1)) return false;
    if (in_state(2)) return true;
    return std::nullopt;
}

}  // namespace connection
