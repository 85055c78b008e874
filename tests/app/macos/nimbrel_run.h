// Runs the built `Nimbrel` headless: writes a UI script, starts the program
// with it, waits for it to end (bounded) and reads the transcript back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel_run {

using Json = nlohmann::ordered_json;

inline constexpr const char* kHost = "org.nimbrel.nimbrel/host";

// The stand-in core libraries.
std::string core_stub();
std::string core_stub_main_only();

struct Options {
    // NIMBREL_CORE_LIBRARY; the full stand-in unless set otherwise.
    std::string core_library = core_stub();
    std::vector<std::string> args;
    // NIMBREL_UI_SCRIPT names this file instead of the written script.
    std::optional<std::string> script_path;
    // NIMBREL_UI_TRANSCRIPT names this file instead of the one read back.
    std::optional<std::string> transcript_path;
    // Sends SIGTERM once the transcript shows that launching has finished
    // (for a run without a script, which serves until a signal).
    bool terminate_after_launch = false;
};

struct Transcript {
    int status = -1;  // exit status, -1 when it did not exit in time
    std::string errors;  // standard error
    std::vector<Json> records;

    // The records of the given kinds, whole ({"kind": payload}), in order.
    std::vector<Json> only(std::initializer_list<std::string_view> kinds) const;
    // The same, from the first record after launch finished.
    std::vector<Json> after_launch(std::initializer_list<std::string_view> kinds) const;
    // The payloads of one kind.
    std::vector<Json> of(std::string_view kind) const;
};

// Lines are given as JSON texts (or anything else, to test bad lines).
Transcript run(const std::vector<std::string>& script, const Options& options = {});

// Script lines.
std::string call(std::string_view method, const Json& arguments = nullptr, int window = 1);
std::string op(std::string_view name, Json members = Json::object());
std::string mouse(double dx, double dy, std::string_view type = "mouse_moved", int window = 1);

// Parses a record or a list of records written as JSON text.
Json json(std::string_view text);
std::vector<Json> records(std::string_view json_array);

}  // namespace nimbrel_run
