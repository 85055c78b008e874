// Reads arbitrary text as each kind of configuration record, by the rules
// the service's loader uses; whatever reads must write and read back to the
// same record. Works on the text alone, so a run leaves no file behind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/config2.h"
#include "config/config_file.h"
#include "config/local_settings.h"

namespace {

template <class R>
void check(std::string_view text) {
    auto record = config::parse_record<R>(text);
    if (!record) return;
    auto table = config::TomlRecord<R>::to_toml(*record);
    if (!table) return;  // a record the writer refuses is reported, not stored
    auto written = config::write_toml(*table);
    if (!written) return;
    auto again = config::parse_record<R>(*written);
    if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<config::Config>(text);
    check<config::Config2>(text);
    check<config::LocalSettings>(text);
    return 0;
}
