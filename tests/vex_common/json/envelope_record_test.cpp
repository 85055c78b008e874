// The adjacently tagged envelope and the two kinds of record.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/records.h"
#include "json/json.h"

namespace {

using json::Context;
using json::Payload;

// Table order gives the indices read_envelope reports: 0 Unit takes no content, 1 Opt may omit it
// and 2 Req must carry it.
constexpr json::Variant kNested[] = {
    {"Unit", Payload::Unit},
    {"Opt", Payload::Optional},
    {"Req", Payload::Required},
};
// The true flag lets a held reading accept a variant's position as its tag, as
// HeldReadingTakesPositionsForNestedEnumsOnly shows.
constexpr json::EnumTable kNestedTable{kNested, true};
// The top-level message: never a position as tag.
constexpr json::EnumTable kTopTable{kNested, false};

// One expected outcome for check_envelope. In these cases content_context is Held when c comes
// before t in the object, or when the whole reading is already held.
struct EnvelopeCase {
    std::string text;
    // Expected variant and content text ("" for no content); nullopt:
    // rejected.
    std::optional<std::size_t> variant;
    std::string content = {};
    Context content_context = Context::Direct;
};

// Parses the text, reads it as an envelope and compares index, content and context, so an expected
// rejection must match a rejection by read_envelope.
void check_envelope(const EnvelopeCase& c, const json::EnumTable& table, Context ctx) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc);
    auto env = json::read_envelope(doc->root(), table, ctx);
    ASSERT_EQ(env.has_value(), c.variant.has_value());
    if (!env) return;
    EXPECT_EQ(env->index, *c.variant);
    // A unit variant's explicit null c still leaves content null, while Opt and Req keep a null c
    // as content, reported as "null".
    if (c.content.empty()) {
        EXPECT_EQ(env->content, nullptr);
    } else {
        ASSERT_NE(env->content, nullptr);
        // Numbers stand for content in these cases.
        EXPECT_EQ(env->content->is_null() ? "null" : env->content->number_text(), c.content);
    }
    EXPECT_EQ(env->content_context, c.content_context);
}

TEST(JsonEnvelope, DirectReading) {
    const EnvelopeCase cases[] = {
        // unit variants, with and without "c"
        {R"({"t":"Unit"})", 0},
        {R"({"t":"Unit","c":null})", 0},
        {R"({"c":null,"t":"Unit"})", 0, "", Context::Held},
        {R"(["Unit",null])", 0},
        {R"({"t":"Unit","c":1})", std::nullopt},
        {R"({"t":"Unit","c":{}})", std::nullopt},
        {R"({"t":"Unit","c":[]})", std::nullopt},
        {R"(["Unit"])", std::nullopt},
        {R"(["Unit",null,null])", std::nullopt},
        {R"(["Unit",1])", std::nullopt},
        {R"([])", std::nullopt},
        // the missing-content rule
        {R"({"t":"Opt"})", 1},
        {R"({"t":"Opt","c":null})", 1, "null"},
        {R"({"t":"Req"})", std::nullopt},
        {R"({"t":"Req","c":null})", 2, "null"},
        {R"({"t":"Req","c":5})", 2, "5"},
        {R"({"c":5,"t":"Req"})", 2, "5", Context::Held},
        {R"(["Req",5])", 2, "5"},
        {R"(["Opt"])", std::nullopt},
        // other members skipped wherever they stand
        {R"({"x":[1,{"t":2}],"t":"Req","y":{},"c":5,"z":null})", 2, "5"},
        {R"({"T":"Unit","C":1,"t":"Unit"})", 0},
        // duplicates and a missing tag
        {R"({"t":"Req","t":"Req","c":1})", std::nullopt},
        {R"({"t":"Req","c":1,"c":1})", std::nullopt},
        {R"({"c":1,"c":2,"t":"Req"})", std::nullopt},
        {R"({"t":"Unit","x":1,"t":"Opt"})", std::nullopt},
        {R"({"c":1})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("Unit")", std::nullopt},
        {R"(null)", std::nullopt},
        // tag forms
        {R"({"t":{"Unit":null}})", 0},
        {R"({"c":7,"t":{"Req":null}})", 2, "7", Context::Held},
        {R"({"t":{"Unit":{}}})", std::nullopt},
        {R"({"t":{"Unit":null,"Opt":null}})", std::nullopt},
        {R"({"t":{}})", std::nullopt},
        {R"({"t":"unit"})", std::nullopt},
        {R"({"t":"Unit "})", std::nullopt},
        {R"({"t":"Nope"})", std::nullopt},
        {R"({"t":null})", std::nullopt},
        {R"({"t":["Unit"]})", std::nullopt},
        {R"([{"Unit":null},null])", std::nullopt},
        {R"([0,null])", std::nullopt},
        // positions only inside held content
        {R"({"t":0})", std::nullopt},
        {R"({"t":2,"c":1})", std::nullopt},
        // a skipped member must still keep the text rules
        {"{\"t\":\"Unit\",\"x\":\"\x01\"}", std::nullopt},
        {R"({"t":"Unit","x":["\ud800"]})", std::nullopt},
        {R"({"t":"Unit","x":"\u0001"})", 0},
    };
    for (const auto& c : cases) check_envelope(c, kNestedTable, Context::Direct);
}

TEST(JsonEnvelope, HeldReadingTakesPositionsForNestedEnumsOnly) {
    const EnvelopeCase nested[] = {
        {R"({"t":0})", 0, "", Context::Held},
        {R"({"t":2,"c":1})", 2, "1", Context::Held},
        {R"({"c":1,"t":2})", 2, "1", Context::Held},
        {R"({"t":1})", 1, "", Context::Held},
        {R"({"t":3})", std::nullopt},
        {R"({"t":-1})", std::nullopt},
        {R"({"t":1.0})", std::nullopt},
        {R"({"t":2})", std::nullopt},
        {R"([2,1])", std::nullopt},
        {R"({"t":"Req","c":1})", 2, "1", Context::Held},
        {R"(["Req",1])", 2, "1", Context::Held},
        {R"({"t":{"Unit":null}})", 0, "", Context::Held},
    };
    for (const auto& c : nested) check_envelope(c, kNestedTable, Context::Held);
    const EnvelopeCase top[] = {
        {R"({"t":0})", std::nullopt},
        {R"({"t":"Unit"})", 0, "", Context::Held},
    };
    // kTopTable refuses a position as tag even in a held reading, while a name still works.
    for (const auto& c : top) check_envelope(c, kTopTable, Context::Held);
}

// read_optional_content gives nullopt for an omitted c and for c null, reads any other value with
// the given reader, and fails when that reader fails, as with "x" read as an int.
TEST(JsonEnvelope, OptionalContentHelper) {
    std::string text = R"([{"t":"Opt"},{"t":"Opt","c":null},{"c":4,"t":"Opt"},{"t":"Opt","c":"x"}])";
    auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    std::vector<json::Result<std::optional<std::int32_t>>> got;
    for (const json::Value& e : doc->root().elements()) {
        auto env = json::read_envelope(e, kNestedTable, Context::Direct);
        ASSERT_TRUE(env);
        got.push_back(json::read_optional_content(*env, json::read_int<std::int32_t>));
    }
    EXPECT_EQ(*got[0], std::nullopt);
    EXPECT_EQ(*got[1], std::nullopt);
    EXPECT_EQ(*got[2], std::optional<std::int32_t>(4));
    EXPECT_FALSE(got[3]);
}

// ---------------------------------------------------------------- records

// A record variant: {id i32, err text, conn_id i32}, all required.
struct ReadError {
    std::int32_t id = 0;
    std::string err;
    std::int32_t conn_id = 0;
};
// Names in the order whose index read_record passes to the callback.
constexpr std::string_view kReadErrorFields[] = {"id", "err", "conn_id"};

// read_record calls the lambda once per known field with its index, skipping unknown members. Any
// field failure or record-level rejection returns the error, and r is then discarded.
json::Result<ReadError> read_read_error(const json::Value& v) {
    ReadError r;
    auto s = json::read_record(v, kReadErrorFields, [&](std::size_t i, const json::Value& f) -> json::Status {
        switch (i) {
            case 0: return json::read_into(f, r.id, json::read_int<std::int32_t>);
            case 1: return json::read_into(f, r.err, json::read_text);
            default: return json::read_into(f, r.conn_id, json::read_int<std::int32_t>);
        }
    });
    if (!s) return std::unexpected(s.error());
    return r;
}

// Members may come in any order, and unknown members may even repeat. A missing or repeated known
// field rejects, and so does a name in different case or the array form. An id of 1.0, -0 or past
// int32 also rejects, as do a null text and a raw control character inside a skipped string.
TEST(JsonRecord, AllOrNothingRecords) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"id":1,"err":"e","conn_id":3})", true},
        {R"({"conn_id":3,"err":"e","id":1})", true},
        {R"({"id":1,"x":{"y":[1]},"err":"e","conn_id":3,"data":[1,2]})", true},
        {R"({"id":1,"x":1,"x":2,"err":"e","conn_id":3})", true},
        {R"({"id":1,"err":"e"})", false},
        {R"({"id":1,"err":"e","conn_id":3,"id":1})", false},
        {R"({"ID":1,"err":"e","conn_id":3})", false},
        {R"([1,"e",3])", false},
        {R"({"id":1.0,"err":"e","conn_id":3})", false},
        {R"({"id":-0,"err":"e","conn_id":3})", false},
        {R"({"id":2147483648,"err":"e","conn_id":3})", false},
        {R"({"id":1,"err":null,"conn_id":3})", false},
        {"{\"id\":1,\"err\":\"e\",\"conn_id\":3,\"x\":\"\x7f\x01\"}", false},
        {"null", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        auto doc = json::parse(text);
        ASSERT_TRUE(doc);
        auto r = read_read_error(doc->root());
        ASSERT_EQ(r.has_value(), ok);
        if (ok) {
            EXPECT_EQ(r->id, 1);
            EXPECT_EQ(r->err, "e");
            EXPECT_EQ(r->conn_id, 3);
        }
    }
    // The int32 minimum is in range, and an empty text and a zero are accepted.
    std::string min = R"({"id":-2147483648,"err":"","conn_id":0})";
    EXPECT_EQ(read_read_error(json::parse(min)->root())->id, INT32_MIN);
}

// A plain record whose fields are all required (the whiteboard cursor).
constexpr std::string_view kCursorFields[] = {"x", "y", "argb", "btns", "text"};

struct Cursor {
    float x = 0, y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
};

// read_plain_record takes the array form by position as well as the object form by name;
// Missing::Reject makes every field required.
json::Status read_cursor(const json::Value& v) {
    Cursor c;
    return json::read_plain_record(v, kCursorFields, json::Missing::Reject,
                                   [&](std::size_t i, const json::Value& f) -> json::Status {
                                       switch (i) {
                                           case 0: return json::read_into(f, c.x, json::read_f32);
                                           case 1: return json::read_into(f, c.y, json::read_f32);
                                           case 2: return json::read_into(f, c.argb, json::read_int<std::uint32_t>);
                                           case 3: return json::read_into(f, c.btns, json::read_int<std::int32_t>);
                                           default: return json::read_into(f, c.text, json::read_text);
                                       }
                                   });
}

// Arrays must hold exactly five elements. Objects may come in any order and may carry a t of any
// type, which is skipped. 4278190080 fits std::uint32_t. A missing or repeated field, a null value
// or a bare string rejects.
TEST(JsonRecord, PlainRecordWithEveryFieldRequired) {
    const std::pair<std::string, bool> cases[] = {
        {R"([1,2,3,4,"a"])", true},
        {R"([1.5,2,4278190080,-1,""])", true},
        {R"({"t":"Cursor","x":1.5,"y":2.0,"argb":4278190080,"btns":0,"text":""})", true},
        {R"({"t":5,"text":"","btns":0,"argb":1,"y":2,"x":1})", true},
        {R"([1,2,3,4])", false},
        {R"([1,2,3,4,"a",5])", false},
        {R"({"x":1,"y":2,"argb":3,"btns":4})", false},
        {R"({"x":1,"y":2,"argb":3,"btns":4,"text":"","x":1})", false},
        {R"([null,2,3,4,"a"])", false},
        {R"("Cursor")", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        auto doc = json::parse(text);
        ASSERT_TRUE(doc);
        EXPECT_EQ(read_cursor(doc->root()).has_value(), ok);
    }
}

// ------------------------------------------- lenient configuration records

constexpr std::string_view kSocksFields[] = {"proxy", "username", "password"};
// Field order shared by the array form and the callback index used in read_config2.
constexpr std::string_view kConfig2Fields[] = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                               "trusted_devices",   "socks",    "options"};

// Missing::Default leaves absent fields empty, and read_lenient keeps the default when a value has
// an unusable type, so {"proxy":1} reads as an empty proxy.
json::Result<config::Socks5Server> read_socks(const json::Value& v) {
    config::Socks5Server s;
    // Field pointers in name order, so the callback index selects the string to fill.
    std::string* fields[] = {&s.proxy, &s.username, &s.password};
    auto st = json::read_plain_record(v, kSocksFields, json::Missing::Default,
                                      [&](std::size_t i, const json::Value& f) {
                                          return json::read_lenient(f, *fields[i], json::read_text);
                                      });
    if (!st) return std::unexpected(st.error());
    return s;
}

// Every field is lenient except socks (index 5), whose unreadable forms reject the whole record.
json::Result<config::Config2> read_config2(const json::Value& v) {
    config::Config2 c;
    auto st = json::read_plain_record(
        v, kConfig2Fields, json::Missing::Default, [&](std::size_t i, const json::Value& f) -> json::Status {
            switch (i) {
                case 0: return json::read_lenient(f, c.rendezvous_server, json::read_text);
                case 1: return json::read_lenient(f, c.nat_type, json::read_int<std::int32_t>);
                case 2: return json::read_lenient(f, c.serial, json::read_int<std::int32_t>);
                case 3: return json::read_lenient(f, c.unlock_pin, json::read_text);
                case 4: return json::read_lenient(f, c.trusted_devices, json::read_text);
                case 5: {
                    // No default for proxy settings that cannot be read.
                    if (f.is_null()) return {};
                    // Null has already returned, so only an object or array goes on to read_socks,
                    // and any other value rejects.
                    if (!f.is_object() && !f.is_array()) return json::reject("socks");
                    auto s = read_socks(f);
                    if (!s) return std::unexpected(s.error());
                    c.socks = std::move(*s);
                    return {};
                }
                default:
                    // Options are read as a string map; any non-string value makes the whole map
                    // fall back to empty, and a repeated key keeps its last value, per the cases.
                    return json::read_lenient(f, c.options, [](const json::Value& m) {
                        return json::read_map(m, json::read_text);
                    });
            }
        });
    if (!st) return std::unexpected(st.error());
    return c;
}

TEST(JsonRecord, LenientConfigurationRecords) {
    config::Config2 full;
    full.rendezvous_server = "r";
    full.nat_type = 1;
    full.serial = 2;
    full.unlock_pin = "p";
    full.trusted_devices = "d";
    full.options = {{"a", "b"}};
    // Matches full, whose socks is unset, because socks is null here.
    const std::string full_text =
        R"({"rendezvous_server":"r","nat_type":1,"serial":2,"unlock_pin":"p","trusted_devices":"d","socks":null,"options":{"a":"b"}})";
    // Copies full and applies one change, so each case states only what differs.
    auto with = [&](auto change) {
        config::Config2 c = full;
        change(c);
        return std::optional<config::Config2>(c);
    };
    // Lenient rules in these cases: wrong types ("5", 3.0, int32 overflow, arrays, a mixed map)
    // give defaults, -7 is kept, and unknown keys or null values are ignored. An array longer than
    // seven fields, a repeated key, a grammar fault inside any value, or a top level that is
    // neither object nor array rejects the whole.
    const std::pair<std::string, std::optional<config::Config2>> cases[] = {
        {full_text, full},
        {R"(["r",1,2,"p","d",null,{"a":"b"}])", full},
        {R"(["r",1])", with([](auto& c) {
             c.serial = 0;
             c.unlock_pin = c.trusted_devices = "";
             c.options.clear();
         })},
        {R"([])", config::Config2{}},
        {R"({})", config::Config2{}},
        {R"(["r",1,2,"p","d",null,{"a":"b"},0])", std::nullopt},
        // unusable values take their default, the rest stays as sent
        {R"({"rendezvous_server":"r","nat_type":"5","serial":2,"unlock_pin":"p","trusted_devices":"d","options":{"a":"b"}})",
         with([](auto& c) { c.nat_type = 0; })},
        {R"({"serial":3.0,"nat_type":1,"rendezvous_server":"r","unlock_pin":"p","trusted_devices":"d","options":{"a":"b"}})",
         with([](auto& c) { c.serial = 0; })},
        {R"({"serial":2147483648})", config::Config2{}},
        {R"({"serial":-7})", with([](auto& c) { c = config::Config2{}; c.serial = -7; })},
        {R"({"rendezvous_server":[1,{"a":[]}],"options":["a","b"]})", config::Config2{}},
        {R"({"options":{"a":"1","b":2}})", config::Config2{}},
        {R"({"options":{"a":"1","a":"2"}})", with([](auto& c) { c = config::Config2{}; c.options = {{"a", "2"}}; })},
        {R"({"unlock_pin":null,"view_only":true})", config::Config2{}},
        // a key twice is unreadable, even when its first value was not usable
        {R"({"rendezvous_server":1,"rendezvous_server":"r"})", std::nullopt},
        // socks: null or missing is none, an object or array is read, any
        // other value or an unreadable one rejects the whole
        {R"({"socks":{}})", with([](auto& c) { c = config::Config2{}; c.socks = config::Socks5Server{}; })},
        {R"({"socks":["h:1"]})", with([](auto& c) { c = config::Config2{}; c.socks = config::Socks5Server{"h:1", "", ""}; })},
        {R"({"socks":{"proxy":1,"username":"u"}})",
         with([](auto& c) { c = config::Config2{}; c.socks = config::Socks5Server{"", "u", ""}; })},
        {R"({"socks":"h:1"})", std::nullopt},
        {R"({"socks":1})", std::nullopt},
        {R"({"socks":["a","b","c","d"]})", std::nullopt},
        {R"({"socks":{"proxy":"a","proxy":"b"}})", std::nullopt},
        // a grammar fault inside an unusable value still rejects
        {"{\"nat_type\":\"\x01\"}", std::nullopt},
        {R"({"options":{"a":"\ud800"}})", std::nullopt},
        {R"(1)", std::nullopt},
        {R"("x")", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto doc = json::parse(text);
        ASSERT_TRUE(doc);
        auto got = read_config2(doc->root());
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(*got, *want);
        }
    }
}

}  // namespace
