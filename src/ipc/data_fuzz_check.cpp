/*
 * Parses text as Data, writes it back to JSON and reparses that, aborting with the written JSON on
 * stderr unless both reads agree and rewriting yields identical text.
 */
#include "ipc/data_fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/data.h"

namespace ipc {

bool check_data_round_trip(std::string_view text) {
    auto first = Data::from_json(text);
    if (!first) return false;
    const std::string written = first->to_json();
    auto second = Data::from_json(written);
    if (!second || !(*second == *first) || second->to_json() != written) {
        std::fprintf(stderr, "round trip failed for %s\n", written.c_str());
        std::abort();
    }
    return true;
}

}  // namespace ipc
