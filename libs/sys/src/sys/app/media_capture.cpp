/*
 * Simulates capture-device authorisation with one mutex-guarded state: a status for each media
 * type, the answer the user gives, and the threads still delivering answers. A request settles a
 * not-determined status from that answer and records it. It then starts a thread that records the
 * answer and calls the handler. wait_for_answers joins those threads, and the setters and reset
 * choose the platform's state.
 */
#include "sys/app/media_capture.h"

#include <mutex>
#include <thread>
#include <vector>

#include "sys/app/transcript.h"
#include "sys/main_queue.h"

namespace sys {
namespace {

struct State {
    std::mutex mutex;
    AVAuthorizationStatus audio = AVAuthorizationStatus::NotDetermined;
    AVAuthorizationStatus video = AVAuthorizationStatus::NotDetermined;
    bool user_grants = true;
    std::vector<std::thread> answering;
};

// Never destroyed: an answering thread may outlive a test's scope.
State& state() {
    static State* s = new State;
    return *s;
}

// Any type other than Audio maps to the video status.
AVAuthorizationStatus& status_of(State& s, AVMediaType type) {
    return type == AVMediaType::Audio ? s.audio : s.video;
}

}  // namespace

std::string_view authorization_status_name(AVAuthorizationStatus status) {
    switch (status) {
    case AVAuthorizationStatus::NotDetermined: return "not_determined";
    case AVAuthorizationStatus::Restricted: return "restricted";
    case AVAuthorizationStatus::Denied: return "denied";
    case AVAuthorizationStatus::Authorized: return "authorized";
    }
    // Reached only for a value outside the four enumerators.
    return "not_determined";
}

AVAuthorizationStatus AVCaptureDevice::authorization_status_for_media_type(AVMediaType type) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return status_of(s, type);
}

void AVCaptureDevice::request_access_for_media_type(AVMediaType type, std::function<void(bool)> handler) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    AVAuthorizationStatus& status = status_of(s, type);
    bool asked = status == AVAuthorizationStatus::NotDetermined;
    // The user's answer is stored, so only the first request for a type asks; later requests
    // answer from the stored status.
    if (asked)
        status = s.user_grants ? AVAuthorizationStatus::Authorized : AVAuthorizationStatus::Denied;
    bool granted = status == AVAuthorizationStatus::Authorized;
    transcript::record("access_request", {{"asked", asked}, {"granted", granted}});
    // The handler runs on this new thread rather than the caller's, and only wait_for_answers
    // joins it.
    s.answering.emplace_back([handler = std::move(handler), granted] {
        transcript::record("access_answer", {{"granted", granted}, {"main_thread", MainQueue::is_main_thread()}});
        handler(granted);
    });
}

void AVCaptureDevice::set_authorization_status(AVMediaType type, AVAuthorizationStatus status) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    status_of(s, type) = status;
}

void AVCaptureDevice::set_user_answer(bool grants) {
    std::lock_guard lock(state().mutex);
    state().user_grants = grants;
}

void AVCaptureDevice::wait_for_answers() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state().mutex);
        // The threads are taken out under the lock and joined outside it, so a handler that
        // requests access again can take the lock; any thread it starts is left for the next call.
        threads.swap(state().answering);
    }
    for (std::thread& t : threads) t.join();
}

void AVCaptureDevice::reset_for_tests() {
    // Pending handlers finish before the reset, so none of them runs against the fresh state.
    wait_for_answers();
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.audio = s.video = AVAuthorizationStatus::NotDetermined;
    s.user_grants = true;
}

}  // namespace sys
