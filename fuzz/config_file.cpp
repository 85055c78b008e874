// Loads arbitrary text as each kind of configuration record, through the
// loader the service uses; whatever loads must write and read back to the
// same record.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/config2.h"
#include "config/config_file.h"
#include "config/local_settings.h"

namespace {

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path = [] {
        auto dir = std::filesystem::temp_directory_path() / ("nimbrel-fuzz-config-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "record.toml";
    }();
    return path;
}

template <class R>
void check(const std::filesystem::path& path) {
    auto loaded = config::load_record<R>(path);
    if (!loaded || !*loaded) return;
    const R& record = **loaded;
    auto table = config::TomlRecord<R>::to_toml(record);
    if (!table) return;  // a record the writer refuses is reported, not stored
    auto text = config::write_toml(*table);
    if (!text) return;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *text;
    auto again = config::load_record<R>(path);
    if (!again || !*again || !(**again == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = scratch_file();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    check<config::Config>(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    check<config::Config2>(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    check<config::LocalSettings>(path);
    return 0;
}
