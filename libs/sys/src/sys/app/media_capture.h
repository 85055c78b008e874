// Capture-device authorisation (microphone and camera). A request for access
// is answered on a thread of the platform's choosing, never the caller's: the
// stand-in answers on a new thread.
#pragma once

#include <functional>
#include <string_view>

namespace sys {

enum class AVMediaType { Audio, Video };

// AVFoundation's values.
enum class AVAuthorizationStatus {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3,
};

std::string_view authorization_status_name(AVAuthorizationStatus status);

class AVCaptureDevice {
public:
    static AVAuthorizationStatus authorization_status_for_media_type(AVMediaType type);
    // Asks the user when the status is not determined (the answer decides the
    // status), else answers with whether access is authorised.
    static void request_access_for_media_type(AVMediaType type, std::function<void(bool)> handler);

    // Test controls.
    static void set_authorization_status(AVMediaType type, AVAuthorizationStatus status);
    // What the user answers when asked (default: grants).
    static void set_user_answer(bool grants);
    // Waits until every handler of a request made so far has returned.
    static void wait_for_answers();
    static void reset_for_tests();
};

}  // namespace sys
