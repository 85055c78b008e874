// The transcript of a headless run on Linux: what the platform side of the
// app did (replies, outgoing calls, cursor moves, appearances, plug-in
// registrations, log lines, ...), one JSON object per line, each of the form
// {"<kind>": payload}. It stands for what a person would see on a Mac.
//
// Records go to the file named by NIMBREL_UI_TRANSCRIPT once the headless
// run has opened it, and to an in-memory capture while a test holds one;
// otherwise they are dropped.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sys::transcript {

using Json = nlohmann::ordered_json;

// Appends {kind: payload}. Safe from any thread; each record is written with
// one append, so other writers of the same file (the stand-in core library)
// interleave by whole lines.
void record(std::string_view kind, Json payload = Json::object());

// Opens (and truncates) the file named by NIMBREL_UI_TRANSCRIPT. False when
// the variable is unset or empty; an error when the file cannot be opened.
std::expected<bool, std::string> open_from_environment();

// Test control: records made while a Capture lives are kept in memory.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Every record so far, in order.
    std::vector<Json> records() const;
    // The payloads of the records of one kind, in order.
    std::vector<Json> of(std::string_view kind) const;
};

}  // namespace sys::transcript
