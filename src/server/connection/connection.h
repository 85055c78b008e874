// Per-session state of remote connections that the IPC request handler
// reads. This program holds no remote session, so nothing adds records; the
// handler answers from what is here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace connection {

std::atomic<std::int64_t>& LAST_CLICK_TIME();
std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME();

using Uuid = std::array<std::uint8_t, 16>;
// Peer text of a switch-sides request -> (when it came, its UUID).
using SwitchSidesRequests = std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Uuid>>;
vex::Mutex<SwitchSidesRequests>& SWITCH_SIDES_REQUESTS();

struct VideoConnRecord {
    bool flag = false;  // set once the connection stopped counting
};
vex::Mutex<std::vector<VideoConnRecord>>& VIDEO_CONN_RECORDS();

struct RemoteModifyRecord {
    std::uint8_t state = 0;  // 0, 1 or 2
};
vex::Mutex<std::vector<RemoteModifyRecord>>& REMOTE_MODIFY_RECORDS();

// A random (version 4) UUID.
Uuid new_uuid_v4();
// The 36-character hyphenated lower-case form.
std::string uuid_text(const Uuid& uuid);

// Records the request and returns the UUID it was given.
Uuid insert_switch_sides_request(std::string peer);
// Records whose flag is clear.
std::uint64_t video_conn_count();
// false when a record is in state 1, else true when one is in state 2, else
// none.
std::optional<bool> remote_modify_permission();

}  // namespace connection
