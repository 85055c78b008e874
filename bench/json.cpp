// Data::from_json + Data::to_json against nlohmann::json::parse + dump of the
// same texts, in the same run. Prints our throughput over nlohmann's for each
// message at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "ipc/data.h"

namespace {

// Each byte is the low 8 bits of one mt19937 draw, so a given seed always yields the same bytes
// and every run benchmarks identical texts.
ipc::Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    ipc::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Builds one SyncConfig message pairing a Config with a Config2 and serialises it with to_json, so
// both benchmarks read text our own writer produced. The five keys_confirmed entries alternate,
// with i = 0, 2 and 4 true.
std::string sync_config_text() {
    config::Config c;
    c.id = "1234567890";
    c.enc_id = "00dGhpcyBpcyBhIHNlYWxlZCBpZGVudGlmaWVyIHZhbHVl";
    c.password = "correct horse battery staple";
    c.salt = "k3j4h5g6f7d8";
    c.key_pair = {random_bytes(64, 1), random_bytes(32, 2)};
    c.key_confirmed = true;
    for (int i = 0; i < 5; ++i) c.keys_confirmed["rendezvous" + std::to_string(i) + ".example.net"] = i % 2 == 0;
    config::Config2 c2;
    c2.rendezvous_server = "rendezvous.example.net:21116";
    c2.nat_type = 1;
    c2.serial = 42;
    c2.unlock_pin = "00c2VhbGVkIHBpbg==";
    c2.trusted_devices = "00" + std::string(300, 'A');
    c2.socks = config::Socks5Server{"socks5://127.0.0.1:1080", "user", "secret"};
    const char* keys[] = {"enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-audio",
                          "direct-server", "direct-access-port", "allow-websocket", "api-server",
                          "custom-rendezvous-server", "relay-server", "key", "stop-service",
                          "enable-lan-discovery", "approve-mode", "verification-method", "whitelist"};
    for (const char* k : keys) c2.options[k] = "Y";
    // Overwrites the "Y" the loop stored, so the map still holds 16 options.
    c2.options["whitelist"] = "192.168.1.0/24,10.0.0.1";
    return ipc::Data{ipc::Data::SyncConfig{std::pair{c, c2}}}.to_json();
}

std::string options_text() {
    ipc::OptionMap m;
    // 100 distinct keys, with values such as "value of option 23757" for i = 3 (3 × 7919).
    for (int i = 0; i < 100; ++i) m["option-name-" + std::to_string(i)] = "value of option " + std::to_string(i * 7919);
    return ipc::Data{ipc::Data::Options{m}}.to_json();
}

std::string write_block_text() {
    // The encoded 64 KiB random payload makes up most of this text.
    ipc::FS::WriteBlock wb{7, 3, random_bytes(64 * 1024, 3), false};
    return ipc::Data{ipc::Data::FS{ipc::FS{wb}}}.to_json();
}

// The function-local static is built on the first call, which happens before a timed loop starts,
// so building the texts is never timed. Valid indexes are 0 to 2, matching the registered Args and
// NAMES.
const std::string& text_of(int which) {
    static const std::string texts[] = {sync_config_text(), options_text(), write_block_text()};
    return texts[which];
}

void BM_Ours(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto d = ipc::Data::from_json(text);
        if (!d) state.SkipWithError("rejected");
        std::string out = d->to_json();
        benchmark::DoNotOptimize(out);
    }
    // Both benchmarks count only the input text's size per iteration, so their throughputs share a
    // basis even if the two writers emit different lengths.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Nlohmann(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}



// Each benchmark runs once per text, with the text's index as its argument.
BENCHMARK(BM_Ours)->Apply([](auto* b) { b->Arg(0)->Arg(1)->Arg(2); });
BENCHMARK(BM_Nlohmann)->Apply([](auto* b) { b->Arg(0)->Arg(1)->Arg(2); });

// Console output plus, at the end, our throughput over nlohmann's.
const char* const NAMES[] = {"SyncConfig", "Options100", "WriteBlock64K"};

// Passes everything to the console reporter, and also remembers the time per iteration for each
// argument on both sides, so Finalize can print one ratio per text.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Skips aggregate rows such as means over repetitions, and runs with no iterations.
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();
            const double ns = r.GetAdjustedRealTime();
            // "BM_Ours/" is 8 characters and "BM_Nlohmann/" is 12, so "BM_Ours/2" and
            // "BM_Nlohmann/2" both store under "2".
            if (name.rfind("BM_Ours/", 0) == 0) ours_[name.substr(8)] = ns;
            if (name.rfind("BM_Nlohmann/", 0) == 0) theirs_[name.substr(12)] = ns;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [arg, ns] : ours_) {
            auto it = theirs_.find(arg);
            if (it == theirs_.end()) continue;
            // Both sides process the same bytes, so their time ratio equals their throughput
            // ratio. If nlohmann takes 300 ns and ours takes 100 ns, this prints 3.00x.
            const int i = std::stoi(arg);
            std::printf("ratio %-14s %5.2fx nlohmann's throughput (%zu bytes)\n", NAMES[i], it->second / ns,
                        text_of(i).size());
        }
    }

private:
    // Maps the argument suffix to adjusted real nanoseconds per iteration.
    std::map<std::string, double> ours_, theirs_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
