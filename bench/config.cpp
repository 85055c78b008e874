// Store and load of the second configuration record with 100 options through
// the real file path (temporary file, mode change, rename; read and parse).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config2.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "config/rendezvous_servers.h"

namespace {

namespace fs = std::filesystem;

// A private HOME for the run, removed at the end.
class BenchHome {
public:
    BenchHome() {
        std::string tmpl = (fs::temp_directory_path() / "nimbrel-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

private:
    fs::path path_;
};

config::Config2 record_with_options(int count) {
    config::Config2 c;
    c.rendezvous_server = "rs.example.test:21116";
    c.nat_type = 1;
    c.serial = 7;
    for (int i = 0; i < count; ++i)
        c.options.emplace("option-key-" + std::to_string(i), "value number " + std::to_string(i) + " with text");
    return c;
}

void BM_StoreConfig2(benchmark::State& state) {
    BenchHome home;
    const auto record = record_with_options(100);
    for (auto _ : state) config::write_config_file(record, "2");
    state.counters["bytes_per_store"] = static_cast<double>(fs::file_size(config::config_file("2")));
}
BENCHMARK(BM_StoreConfig2);

void BM_LoadConfig2(benchmark::State& state) {
    BenchHome home;
    config::write_config_file(record_with_options(100), "2");
    std::size_t options = 0;
    for (auto _ : state) {
        auto loaded = config::read_config_file<config::Config2>("2");
        options = loaded.options.size();
        benchmark::DoNotOptimize(loaded);
    }
    if (options != 100) state.SkipWithError("the stored record did not load back");
    state.counters["bytes_per_load"] = static_cast<double>(fs::file_size(config::config_file("2")));
}
BENCHMARK(BM_LoadConfig2);

// The server the probes use while a long server list is stored and no other
// server is set: it asks only for the first candidate, so its cost should not
// grow with the list (Arg: entries in the list).
void BM_RendezvousServerWithALongList(benchmark::State& state) {
    BenchHome home;
    {
        auto c2 = config::CONFIG2().write();
        c2->serial = 9;
        std::string list;
        for (std::int64_t i = 0; i < state.range(0); ++i)
            list += (i ? ",s" : "s") + std::to_string(i) + ".example.test:21116";
        c2->options["rendezvous-servers"] = std::move(list);
    }
    for (auto _ : state) benchmark::DoNotOptimize(config::rendezvous_server());
}
BENCHMARK(BM_RendezvousServerWithALongList)->Arg(64)->Arg(25000);

}  // namespace

BENCHMARK_MAIN();
