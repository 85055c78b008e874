// Soak: 10,000 random valid messages of every variant over several
// connections to one service on a fresh HOME. The service stays up, answers
// each request the handler table answers, and its files stay readable.
#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include <toml++/toml.h>

#include "ipc/data.h"
#include "service/harness.h"
#include "support/temp_dir.h"

namespace {

using namespace service_harness;
using ipc::Data;
namespace fs = std::filesystem;

// 10,000 messages across 4 connections gives 2,500 each.
constexpr int kMessages = 10000;
constexpr int kConnections = 4;
// Each connection sends 40 messages before reading the replies it expects for them.
constexpr int kBatch = 40;

template <std::size_t... I>
std::vector<Data> every_variant(std::index_sequence<I...>) {
    // One default-constructed `Data` per alternative of `Data::Value`, by expanding the index
    // pack.
    return {Data(std::variant_alternative_t<I, Data::Value>{})...};
}

// Whether the handler answers this request, from its table.
bool answered(const Data& m) {
    // These variants are always answered.
    if (m.is<Data::SystemInfo>() || m.is<Data::ClickTime>() || m.is<Data::MouseMoveTime>() ||
        m.is<Data::OnlineStatus>() || m.is<Data::Options>() || m.is<Data::NatType>() ||
        m.is<Data::SyncConfig>() || m.is<Data::SwitchSidesRequest>() || m.is<Data::ControlPermissionsRemoteModify>())
        return true;
    // For these variants an empty value is a query, which gets a reply; a present value is a set,
    // which gets none.
    if (const auto* c = m.get_if<Data::Config>()) return !c->value;
    if (const auto* c = m.get_if<Data::ConfirmedKey>()) return !c->value;
    if (const auto* c = m.get_if<Data::Socks>()) return !c->value;
    if (const auto* c = m.get_if<Data::VideoConnCount>()) return !c->value;
    if (const auto* c = m.get_if<Data::HwCodecConfig>()) return !c->value;
    if (const auto* c = m.get_if<Data::SocksWs>()) return !c->value;
    // Only the "get" and "clear" operations are answered.
    if (const auto* c = m.get_if<Data::WaylandScreencastRestoreToken>()) return c->value == "get" || c->value == "clear";
    return false;
}

// Random valid messages: a template (every variant with its default content,
// plus the fuzz seeds, which reach the nested enums) whose scalar values are
// replaced at random; a text the codec refuses is drawn again.
class MessageSource {
public:
    explicit MessageSource(std::uint32_t seed) : rng_(seed) {
        for (const Data& d : every_variant(std::make_index_sequence<Data::VARIANT_COUNT>{}))
            add_template(d.to_json());
        // Fuzz seeds reach nested enum values that default contents do not.
        const fs::path corpus = fs::path(NIMBREL_SOURCE_DIR) / "fuzz/corpus/data_from_json";
        for (const auto& entry : fs::directory_iterator(corpus))
            add_template(testing_support::read_file(entry.path()));
        // Requests whose names and values the handler looks at.
        for (const char* name : {"id", "salt", "unlock-pin", "voice-call-input", "temporary-password",
                                 "permanent-password", "hide_cm", "fingerprint", "trusted-devices",
                                 "rendezvous_server", "rendezvous_servers"}) {
            // Each watched name once as a query (no value) and once as a set to "v".
            add_template(Data(Data::Config{name, std::nullopt}).to_json());
            add_template(Data(Data::Config{name, "v"}).to_json());
        }
        for (const char* op : {"get", "clear"})
            add_template(Data(Data::WaylandScreencastRestoreToken{"enable-udp-punch", op}).to_json());
        add_template(Data(Data::Options{std::map<std::string, std::string>{
                              {"audio-input", "a"}, {"stop-service", "N"}, {"voice-call-input", "v"}}})
                         .to_json());
        add_template(Data(Data::Socks{config::Socks5Server{"127.0.0.1:9", "u", "p"}}).to_json());
        std::set<std::string> covered;
        for (const auto& t : templates_) covered.insert(std::string(t.data.name()));
        // Close is dropped by `add_template`, so coverage counts every variant but one.
        EXPECT_EQ(covered.size(), Data::VARIANT_COUNT - 1) << "every variant but Close";
    }

    Data next() {
        const auto& t = templates_[std::uniform_int_distribution<std::size_t>(0, templates_.size() - 1)(rng_)];
        // Up to eight mutations are tried. A text the codec refuses, or one that decodes to Close,
        // is drawn again. After eight misses the unmutated template is sent.
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto mutated = Data::from_json(mutate(t.json));
            if (mutated && !mutated->is<Data::Close>()) return std::move(*mutated);
        }
        return t.data;
    }

private:
    struct Template {
        std::string json;
        Data data;
    };
    void add_template(const std::string& json) {
        auto d = Data::from_json(json);
        if (!d || d->is<Data::Close>()) return;
        // Stores the codec's own serialisation, so `mutate` sees keys followed directly by ':' and
        // can skip them.
        templates_.push_back({d->to_json(), std::move(*d)});
    }

    std::string random_string() {
        static const std::vector<std::string> pieces = {"a", "Z", "0", "-", "_", " ", "\\\"", "\\\\", "\\n",
                                                         "\\u0000", "é", "😀", "\\ud800", "nimbrel.net", ":21116",
                                                         "Y", "N", "get", "clear", "[", "{"};
        std::string out;
        const int n = std::uniform_int_distribution<int>(0, 12)(rng_);
        for (int i = 0; i < n; ++i)
            out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng_)];
        return out;
    }
    std::string random_number() {
        static const std::vector<std::string> edges = {"0", "1", "-1", "2147483647", "-2147483648",
                                                        "9223372036854775807", "4294967295", "255"};
        // 30% of numbers are taken from the edge list, the rest from -1000 to 100000.
        if (std::bernoulli_distribution(0.3)(rng_))
            return edges[std::uniform_int_distribution<std::size_t>(0, edges.size() - 1)(rng_)];
        return std::to_string(std::uniform_int_distribution<int>(-1000, 100000)(rng_));
    }

    // Replaces each scalar in value position with probability one half.
    std::string mutate(const std::string& json) {
        std::string out;
        std::size_t i = 0;
        std::bernoulli_distribution coin(0.5);
        while (i < json.size()) {
            const char ch = json[i];
            if (ch == '"') {
                std::size_t j = i + 1;
                while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
                const std::string token = json.substr(i, j + 1 - i);
                // A string directly followed by ':' is a key and is never replaced, so the shape
                // of the object is kept.
                const bool key = j + 1 < json.size() && json[j + 1] == ':';
                out += !key && coin(rng_) ? "\"" + random_string() + "\"" : token;
                i = j + 1;
            } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
                std::size_t j = i + 1;
                while (j < json.size() && std::string_view("0123456789.eE+-").find(json[j]) != std::string_view::npos) ++j;
                out += coin(rng_) ? random_number() : json.substr(i, j - i);
                i = j;
            } else if (json.compare(i, 4, "true") == 0 || json.compare(i, 5, "false") == 0) {
                out += coin(rng_) ? "true" : "false";
                // Advances by the length of whichever literal matched. Null and punctuation fall
                // to the copy below.
                i += json[i] == 't' ? 4 : 5;
            } else {
                out += ch;
                ++i;
            }
        }
        return out;
    }

    std::mt19937 rng_;
    std::vector<Template> templates_;
};

class SoakTest : public ServiceHarness {};

TEST_F(SoakTest, RandomValidMessagesOverSeveralConnections) {
    // Probes the messages may start stay on loopback: the rendezvous server
    // and the proxy are fixed by the custom client, STUN by the environment.
    write_custom_client({R"("override-settings":{"custom-rendezvous-server":"127.0.0.1:9","proxy-url":""})"});
    StartOptions options;
    options.env["NIMBREL_STUN_SERVERS"] = "127.0.0.1:9,127.0.0.1:9,127.0.0.1:9";
    auto& service = start_ready(options);

    // The seed is put in the trace so a failing run reports it.
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::thread> workers;
    // Each worker writes only its own slot, read after all threads join, so no lock is needed.
    std::vector<std::string> failures(kConnections);
    for (int w = 0; w < kConnections; ++w) {
        workers.emplace_back([&, w] {
            // Seeds differ per worker, so the four connections send different streams.
            MessageSource source(seed + static_cast<std::uint32_t>(w));
            auto client = RawClient::connect(socket_path(), 5000ms);
            if (!client) {
                failures[w] = "cannot connect";
                return;
            }
            // The loop stops at the first failure recorded for this worker.
            for (int sent = 0; sent < kMessages / kConnections && failures[w].empty();) {
                std::vector<std::string> expected;
                for (int b = 0; b < kBatch && sent < kMessages / kConnections; ++b, ++sent) {
                    Data m = source.next();
                    // Expected names are kept in send order, and replies must arrive in that
                    // order.
                    if (answered(m)) expected.emplace_back(m.name());
                    if (!client->send_frame(m.to_json())) {
                        failures[w] = "send failed at " + std::string(m.name());
                        return;
                    }
                }
                for (const auto& name : expected) {
                    auto frame = client->read_frame(20000ms);
                    // A read that times out becomes an error result, so the check below reports it
                    // as "<nothing>".
                    auto reply = frame ? Data::from_json(*frame) : vex::Result<Data>(std::unexpected(vex::Error()));
                    if (!reply || reply->name() != name) {
                        failures[w] = "expected a reply to " + name + ", got " + frame.value_or("<nothing>");
                        return;
                    }
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // The service survived all workers.
    ASSERT_TRUE(service.running()) << service.output();

    // The files it wrote read back, in this process and in a fresh service.
    for (const char* suffix : {"", "2", "_local"}) {
        if (!fs::exists(config_path(suffix))) continue;
        EXPECT_NO_THROW(toml::parse_file(config_path(suffix).string())) << suffix;
        EXPECT_FALSE(fs::exists(config_path(suffix).string() + ".bad")) << suffix;
    }
    auto client = connect();
    // The SyncConfig record before the restart is compared with the one a fresh service reads from
    // the same files.
    ASSERT_TRUE(client.send_frame(Data(Data::SyncConfig{}).to_json()));
    const auto before = client.read_frame();
    ASSERT_TRUE(before);
    EXPECT_TRUE(service.stop());
    start_ready(options);
    auto again = connect();
    ASSERT_TRUE(again.send_frame(Data(Data::SyncConfig{}).to_json()));
    const auto after = again.read_frame();
    ASSERT_TRUE(after);
    auto records = [](const std::string& frame) {
        auto d = Data::from_json(frame);
        EXPECT_TRUE(d && d->get_if<Data::SyncConfig>() && d->get_if<Data::SyncConfig>()->value) << frame;
        // Dereferences without a guard; a bad frame has already failed the expectation above.
        auto pair = d.value().get_if<Data::SyncConfig>()->value.value();
        // The file holds the ID sealed in enc_id; the record in memory keeps
        // whatever enc_id the last SyncConfig brought.
        pair.first.enc_id.clear();
        return pair;
    };
    // Apart from enc_id, the restarted service holds the same records it wrote.
    EXPECT_EQ(records(*after), records(*before));
}

}  // namespace
