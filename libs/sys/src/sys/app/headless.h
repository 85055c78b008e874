// The headless run of the app on Linux. The file named by NIMBREL_UI_SCRIPT
// holds the UI side's part, one JSON operation per line; the platform side's
// part goes to the transcript (transcript.h). Time is virtual in a scripted
// run: it moves only with "advance", so delayed jobs run exactly when due.
//
// Operations ({"op": name, ...}; "window" defaults to 1, the main window):
//   finish_launching                       launch finishes here (else before the first line)
//   call     channel, method, [arguments], [window]   a method call from the UI
//   mouse    [type], [dx], [dy], [window]  a mouse event ("mouse_moved", ...);
//                                          a delta may be "nan", "inf" or "-inf"
//   untitled_file                          the application is asked to open an untitled window
//   close_window [window]                  the user closes a window
//   create_window                          the UI asks the multiple-windows plug-in for a window
//   advance  seconds                       time passes (recorded as "advanced")
//   quit                                   the user quits the application
// and the platform's state, for the cases it decides:
//   microphone [status], [user_grants]     "not_determined", "authorized", "denied", "restricted"
//   screen   frame                         [x, y, width, height], or null for no screen
//   cursor   x, y                          the cursor's position (origin top left)
//   event_creation fails                   creating an event fails (true) or works again
//   associate_errors codes                 the next association calls fail with these codes
//   monitor_creation fails                 installing an event monitor fails or works again
//   view     state, [window]               the UI's view is "missing", "detached" or "attached"
//
// A line that is not a good operation is skipped whole, none of it applied,
// with a "script_error" record. A script or transcript that cannot be read or
// opened ends the run before launch, with a message and status 1.
// After each line the run waits for the platform's pending answers and runs
// every main-queue job that is due.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sys/app/application.h"
#include "sys/app/transcript.h"
#include "sys/nslog.h"

namespace sys::headless {

// NSLog lines, while it lives, also go to the transcript as "nslog".
class TranscriptLog : public NSLogCapture {
public:
    void add(std::string text, std::string line) override;
};

class Script {
public:
    // The script named by NIMBREL_UI_SCRIPT; none when the variable is unset
    // or empty; an error when the file cannot be read.
    static std::expected<std::optional<Script>, std::string> from_environment();
    static Script parse(std::string_view text);

    // Launches the application and plays the script; returns the exit status.
    int run(Application& app);

private:
    struct Line {
        int number;
        std::expected<transcript::Json, std::string> op;
    };
    std::vector<Line> lines_;
};

// Waits for the platform's pending answers, then runs the main-queue jobs
// that are due.
void settle();

// Launches the application and serves the main queue on the real clocks
// until SIGINT or SIGTERM or termination; returns the exit status.
int run_without_script(Application& app);

}  // namespace sys::headless
