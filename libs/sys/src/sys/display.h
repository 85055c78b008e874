// Stand-in for the display services of CoreGraphics that privacy mode uses:
// the online display list, display UUIDs, gamma transfer tables, the
// ColorSync restore and display reconfiguration callbacks. Displays exist
// only when a test adds them through `display::control`.
//
// Callbacks are called without the stand-in's lock held, so a callback may
// call back into the stand-in (as real callbacks do).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sys::display {

using DisplayId = std::uint32_t;
// CGError: 0 is success.
using Error = std::int32_t;
inline constexpr Error kSuccess = 0;
inline constexpr Error kFailure = 1000;
inline constexpr Error kIllegalArgument = 1001;

// Reconfiguration flags.
inline constexpr std::uint32_t kBeginConfigurationFlag = 0x01;
inline constexpr std::uint32_t kSetModeFlag = 0x08;
inline constexpr std::uint32_t kAddFlag = 0x10;
inline constexpr std::uint32_t kRemoveFlag = 0x20;

using ReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags, void* user_info);

// CGGetOnlineDisplayList: with an empty `ids` (null data) sets `count` to the
// number of online displays; otherwise fills at most ids.size() ids in list
// order and sets `count` to the number filled.
Error online_display_list(std::span<DisplayId> ids, std::uint32_t& count);

// CGDisplayCreateUUIDFromDisplayID followed by CFUUIDCreateString: the UUID
// text, or nothing when the display has no UUID (or is not known).
std::optional<std::string> uuid_text(DisplayId display);

// CGDisplayGammaTableCapacity: 0 for an unknown display.
std::uint32_t gamma_table_capacity(DisplayId display);

// CGGetDisplayTransferByTable: writes at most `capacity` entries of each
// channel and reports the count the display gives in `sample_count`.
Error get_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red, float* green, float* blue,
                            std::uint32_t& sample_count);

// CGSetDisplayTransferByTable: `size` entries of each channel; more than the
// capacity is an illegal argument.
Error set_transfer_by_table(DisplayId display, std::uint32_t size, const float* red, const float* green,
                            const float* blue);

// CGDisplayRestoreColorSyncSettings: every online display gets its ColorSync
// table back.
void restore_color_sync_settings();

// CGDisplayRegisterReconfigurationCallback / CGDisplayRemoveReconfigurationCallback.
// Registering the same pair twice keeps one entry; removing an absent pair
// does nothing.
Error register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info);
Error remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info);

struct Table {
    std::vector<float> red, green, blue;
    bool operator==(const Table&) const = default;
    std::size_t size() const { return red.size(); }
    // Every entry of every channel is 0.
    bool black() const;
};

}  // namespace sys::display

namespace sys::display::control {

// Where reconfiguration callbacks are called.
enum class Delivery {
    Caller,     // on the thread that called the control
    MainQueue,  // as asynchronous jobs of the main dispatch queue
};

// Back to no display, no callback, no failure, zero counters.
void reset();

// The ColorSync table of a display of that capacity: distinct ramps per
// channel, so a channel mix-up shows.
Table color_sync_table(DisplayId id, std::uint32_t size);
// The UUID text a display gets by default.
std::string default_uuid(DisplayId id);

void set_delivery(Delivery delivery);

// Adds a display at the end of the online list, with the default UUID and
// its ColorSync table in place, then notifies (begin, then add).
void add_display(DisplayId id, std::uint32_t capacity = 256, bool notify = true);
// Takes a display off the online list, then notifies (begin, then remove).
void remove_display(DisplayId id, bool notify = true);
// A mode change: notifies begin, then (when `undo_blackout`) the system puts
// the ColorSync table back, as macOS does, then notifies set-mode.
void change_mode(DisplayId id, bool undo_blackout = true);
// The system puts the ColorSync table back without a notice.
void undo_blackout(DisplayId id);
// Calls every registered callback with these flags.
void notify(DisplayId id, std::uint32_t flags);

void set_uuid(DisplayId id, std::optional<std::string> uuid);
void set_capacity(DisplayId id, std::uint32_t capacity);
// Reads report this count instead of the entries written (nothing: the real count).
void set_reported_count(DisplayId id, std::optional<std::uint32_t> count);
// Reads fail with `error` (kSuccess: they work again).
void fail_reads(DisplayId id, Error error);
// The next `times` writes fail with `error` (nothing: every write).
void fail_writes(DisplayId id, Error error, std::optional<int> times = std::nullopt);
// Listing fails with `error` from the `after`-th next call on (0: the next one).
void fail_listing(Error error, int after = 0);
// Called at the start of every listing call, outside the lock, with whether
// it is a count call; it may change the displays.
void set_listing_hook(std::function<void(bool count_call)> hook);

// What the display shows now.
Table current_table(DisplayId id);
std::size_t callback_count();
int color_sync_restores();
// Successful transfer-table writes to this display.
int writes(DisplayId id);

}  // namespace sys::display::control
