// nlohmann-json as an independent judge: what it writes we read the same,
// and what we write it reads back equal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/utf8.h"
#include "json/json.h"

namespace {

using nlohmann::json;

// Builds random nlohmann trees for the round-trip test. The fixed-seed engine makes the same seed
// always yield the same sequence of documents.
class Gen {
public:
    explicit Gen(unsigned seed) : rng_(seed) {}

    // Below depth 6 it picks from all eight cases. Above depth 5 it picks only from the six scalar
    // cases (0 to 5), so nesting stops there. Each array or object gets 0 to 4 children.
    json value(int depth) {
        int pick = depth > 5 ? pick_below(6) : pick_below(8);
        switch (pick) {
            case 0: return nullptr;
            case 1: return pick_below(2) == 1;
            // Draws over the full 64-bit unsigned range, so many values exceed INT64_MAX and must
            // stay unsigned on both sides.
            case 2: return std::uniform_int_distribution<std::uint64_t>()(rng_);
            // Negating a draw from 1 to INT64_MAX gives -INT64_MAX to -1. INT64_MIN never comes
            // from here. The int64_t result makes nlohmann hold it as a signed integer.
            case 3: return -static_cast<std::int64_t>(std::uniform_int_distribution<std::uint64_t>(1, UINT64_MAX >> 1)(rng_));
            case 4: {
                double d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
                // One float in three is scaled by 1e-300, so magnitudes reach about 1e-294 and
                // below, testing exponent handling far from 1.
                return pick_below(3) == 0 ? d * 1e-300 : d;
            }
            case 5: return text();
            case 6: {
                json a = json::array();
                for (int n = pick_below(5); n > 0; --n) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                json o = json::object();
                // Keys come from text() and may repeat. A repeated key overwrites the earlier one,
                // so an object can end up with fewer members than the loop count.
                for (int n = pick_below(5); n > 0; --n) o[text()] = value(depth + 1);
                return o;
            }
        }
    }

    // Appends 0 to 7 code points from the pool, each encoded as UTF-8. The pool mixes characters
    // that need escapes (quote, backslash, controls including NUL), slash and DEL, which pass
    // unescaped, and two-, three- and four-byte sequences.
    std::string text() {
        static const char32_t kPool[] = {U'a', U'Z', U'"', U'\\', U'/', U'\n', U'\x01', U'\x1f', U'\x7f',
                                         U'\u00e9', U'\u20ac', U'\U0001F600', U'\uFFFF', U' ', U'\t', U'\0'};
        std::string s;
        for (int n = pick_below(8); n > 0; --n)
            vex::utf8::append(s, kPool[pick_below(static_cast<int>(std::size(kPool)))]);
        return s;
    }

private:
    // Uniform over 0 to n-1, so n must be at least 1.
    int pick_below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::mt19937_64 rng_;
};

// Compares our tree with nlohmann's value.
::testing::AssertionResult same(const ::json::Value& ours, const json& theirs) {
    using ::json::Kind;
    // Dumps only the nlohmann subtree being compared. Recursive calls return their own failure
    // unchanged, so the message names the deepest value that differs.
    auto fail = [&] { return ::testing::AssertionFailure() << "differs at " << theirs.dump(); };
    switch (ours.kind()) {
        case Kind::Null: return theirs.is_null() ? ::testing::AssertionSuccess() : fail();
        case Kind::Bool:
            return theirs.is_boolean() && theirs.get<bool>() == ours.as_bool() ? ::testing::AssertionSuccess() : fail();
        case Kind::Unsigned:
            return theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == ours.as_unsigned()
                       ? ::testing::AssertionSuccess()
                       : fail();
        // nlohmann's is_number_integer is true for both its signed and unsigned numbers. Only the
        // value read as int64_t decides the match.
        case Kind::Signed:
            return theirs.is_number_integer() && theirs.get<std::int64_t>() == ours.as_signed()
                       ? ::testing::AssertionSuccess()
                       : fail();
        case Kind::Float:
            // Exact equality, so our parse must produce the same double nlohmann did. Note that
            // -0.0 and 0.0 compare equal here.
            return theirs.is_number_float() && theirs.get<double>() == ours.as_double() ? ::testing::AssertionSuccess()
                                                                                        : fail();
        case Kind::String:
            // A string that parsed but is not strict counts as different even when its bytes
            // match. nlohmann escapes every control character when dumping, so its text should
            // always parse as strict.
            return theirs.is_string() && ours.strict() && theirs.get<std::string>() == ours.string()
                       ? ::testing::AssertionSuccess()
                       : fail();
        case Kind::Array: {
            if (!theirs.is_array() || theirs.size() != ours.size()) return fail();
            for (std::size_t i = 0; i < ours.size(); ++i)
                if (auto r = same(ours.elements()[i], theirs[i]); !r) return r;
            return ::testing::AssertionSuccess();
        }
        case Kind::Object: {
            // Sizes must match and each of our members must be found by name with an equal value.
            // Member order is not compared.
            if (!theirs.is_object() || theirs.size() != ours.size()) return fail();
            for (const ::json::Member& m : ours.members()) {
                auto it = theirs.find(std::string(m.name));
                if (it == theirs.end()) return fail();
                if (auto r = same(m.value, *it); !r) return r;
            }
            return ::testing::AssertionSuccess();
        }
    }
    // Reached only for a kind outside the listed cases.
    return fail();
}

// Writes our tree back with our writer.
void write_tree(::json::Writer& w, const ::json::Value& v) {
    using ::json::Kind;
    // Replays the tree as writer calls. Containers are bracketed by begin and end, and each member
    // value is preceded by its key, in the order the parse kept.
    switch (v.kind()) {
        case Kind::Null: w.null(); break;
        case Kind::Bool: w.boolean(v.as_bool()); break;
        // Keeping Unsigned and Signed apart writes each integer with its own overload, so large
        // unsigned values are not pushed through a signed type.
        case Kind::Unsigned: w.integer(v.as_unsigned()); break;
        case Kind::Signed: w.integer(v.as_signed()); break;
        case Kind::Float: w.f64(v.as_double()); break;
        case Kind::String: w.string(v.string()); break;
        case Kind::Array:
            w.begin_array();
            for (const auto& e : v.elements()) write_tree(w, e);
            w.end_array();
            break;
        case Kind::Object:
            w.begin_object();
            for (const auto& m : v.members()) {
                w.key(m.name);
                write_tree(w, m.value);
            }
            w.end_object();
            break;
    }
}

TEST(JsonAgainstNlohmann, RandomDocumentsBothWays) {
    // The fixed seed gives the same 2000 documents on every run.
    Gen gen(42);
    for (int i = 0; i < 2000; ++i) {
        json doc = gen.value(0);
        // Plain UTF-8 and the all-ASCII form with surrogate-pair escapes.
        for (bool ascii : {false, true}) {
            // When i % 3 == 0 the dump is indented by one space per level; otherwise it is
            // compact. ascii=true escapes every non-ASCII character, with characters above U+FFFF
            // written as surrogate pairs.
            std::string text = doc.dump(i % 3 == 0 ? 1 : -1, ' ', ascii);
            SCOPED_TRACE(text);
            auto ours = ::json::parse(text);
            // On a failed parse, the error reason is printed instead of only the text.
            ASSERT_TRUE(ours) << ours.error().reason;
            ASSERT_TRUE(same(ours->root(), doc));

            // Our writer's output must parse in nlohmann to a value equal to the generated
            // document.
            std::string written;
            ::json::Writer w(written);
            write_tree(w, ours->root());
            // A nlohmann parse failure raises an exception, which fails the test.
            json back = json::parse(written);  // throws on invalid JSON
            EXPECT_EQ(back, doc) << written;
            // Compact, and the same text nlohmann writes apart from float
            // layout.
            if (!ascii && i % 3 != 0 && text.find_first_of(".eE") == std::string::npos) {
                // Byte-for-byte equality needs our writer to be compact and to pick the same
                // escapes as nlohmann. It must also keep the member order nlohmann produced, which
                // the parse preserved.
                EXPECT_EQ(written, text);
            }
        }
    }
}

TEST(JsonAgainstNlohmann, WrittenScalarsReadBackEqual) {
    std::string out;
    ::json::Writer w(out);
    // All 128 ASCII values, NUL and every control character included, must survive the writer's
    // escaping unchanged.
    std::string every_byte_below_0x80;
    for (int c = 0; c < 0x80; ++c) every_byte_below_0x80.push_back(static_cast<char>(c));
    w.begin_object();
    w.key("s").string(every_byte_below_0x80);
    // Each float is read back as a double and narrowed, so equality means the writer printed
    // enough digits to recover the float. 3.0f must still read as a float, so it must not print as
    // a bare integer. NAN is expected to come back as null.
    w.key("f").begin_array().f32(0.1f).f32(1e20f).f32(-1e-7f).f32(3.0f).f32(NAN).end_array();
    // The extreme values of both integer types must read back exactly in their own types.
    w.key("u").integer(UINT64_MAX);
    w.key("i").integer(INT64_MIN);
    // Expected back as an array of numbers, one per byte.
    w.key("b").bytes(::json::Bytes{0, 128, 255});
    // The character is expected as a string holding its four-byte UTF-8 form.
    w.key("c").character(U'\U0001F600');
    w.end_object();
    json j = json::parse(out);
    EXPECT_EQ(j["s"].get<std::string>(), every_byte_below_0x80);
    EXPECT_EQ(static_cast<float>(j["f"][0].get<double>()), 0.1f);
    EXPECT_EQ(static_cast<float>(j["f"][1].get<double>()), 1e20f);
    EXPECT_EQ(static_cast<float>(j["f"][2].get<double>()), -1e-7f);
    EXPECT_TRUE(j["f"][3].is_number_float());
    EXPECT_TRUE(j["f"][4].is_null());
    EXPECT_EQ(j["u"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(j["i"].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(j["b"], json({0, 128, 255}));
    EXPECT_EQ(j["c"].get<std::string>(), "\xf0\x9f\x98\x80");
}

}  // namespace
