/*
 * JSON reading and writing for config and IPC. parse() walks the text once with an explicit stack
 * instead of recursion, building a tree of trivially copyable Values. Arrays, members and strings
 * containing escapes are built in the Document's arena. Other strings and every number's text
 * point straight into the input, so that text must outlive the Document. Each value's strict flag
 * is cleared by raw control characters or lone surrogates in any string beneath it: text readers
 * refuse such strings, byte-buffer readers accept them. Writer appends compact JSON to a caller's
 * string, tracking whether a comma is due, and the read_* helpers and read_envelope turn tree
 * values into typed results.
 */
#include "json/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace json {

// Every parse or shape failure maps to InvalidData, keeping only the reason text.
vex::Error to_vex(const Error& e) { return vex::Error(vex::ErrorKind::InvalidData, e.reason); }

// ---------------------------------------------------------------- arena

// Bump allocator for the tree: nodes and unescaped strings live in a few
// large blocks freed together with the document.
struct Document::Arena {
    // Blocks start at 4 KiB and double with each new block, up to 1 MiB.
    static constexpr std::size_t kFirstBlock = 4 * 1024;
    static constexpr std::size_t kMaxBlock = 1024 * 1024;
    // Owns every block. Nothing is freed on its own; all tree memory goes when the Document does.
    std::vector<std::unique_ptr<std::byte[]>> blocks;
    // cur and left describe the free tail of the newest regular block.
    std::byte* cur = nullptr;
    std::size_t left = 0;
    std::size_t next_block = kFirstBlock;

    static std::size_t pad_for(const std::byte* p, std::size_t align) {
        // Bytes needed to round p up to a multiple of align. For example, address 0x1003 with
        // align 8 needs 5, and an aligned address needs 0.
        return (align - reinterpret_cast<std::uintptr_t>(p) % align) % align;
    }

    void* alloc(std::size_t n, std::size_t align) {
        // With no block yet the pad does not matter, because a block is made below.
        std::size_t pad = cur ? pad_for(cur, align) : 0;
        if (cur == nullptr || pad + n > left) {
            // Example: with next_block 4096 the threshold is 2048, so 2040 bytes at align 8 go in
            // a regular block but 2041 bytes get a block of their own.
            if (n + align > next_block / 2) {
                // A large request gets a block of its own; the current one
                // stays in use.
                blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(n + align));
                // The block is sized n + align, so at least n bytes remain after the padding.
                std::byte* p = blocks.back().get();
                return p + pad_for(p, align);
            }
            // Whatever was left of the old block is abandoned, and cur moves to the new one.
            blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(next_block));
            cur = blocks.back().get();
            left = next_block;
            // Sizes run 4 KiB, 8 KiB, 16 KiB and so on, capped at 1 MiB.
            next_block = std::min(next_block * 2, kMaxBlock);
            pad = pad_for(cur, align);
        }
        std::byte* p = cur + pad;
        cur += pad + n;
        left -= pad + n;
        return p;
    }
};

// Arena must be a complete type where its unique_ptr is created, moved and destroyed, so these
// members are defined here.
Document::Document() : arena_(std::make_unique<Arena>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// ---------------------------------------------------------------- values

std::span<const Value> Value::elements() const {
    // Non-arrays yield an empty span rather than an error, so callers check the kind first.
    if (kind_ != Kind::Array) return {};
    return {u_.elements, size_};
}

std::span<const Member> Value::members() const {
    if (kind_ != Kind::Object) return {};
    return {u_.members, size_};
}

// Linear scan; when a name repeats, the first member wins.
const Value* Value::find(std::string_view name) const {
    for (const Member& m : members())
        if (m.name == name) return &m.value;
    return nullptr;
}

double Value::as_double() const {
    switch (kind_) {
        case Kind::Unsigned: return static_cast<double>(u_.u);
        case Kind::Signed: return static_cast<double>(u_.i);
        case Kind::Float: return u_.d;
        // Values that are not numbers read as 0.0.
        default: return 0.0;
    }
}

// ---------------------------------------------------------------- parser

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number text that double cannot hold is huge (else tiny).
bool overflows(std::string_view t) {
    // Called only for text parse_number already accepted, so the digits and the exponent part are
    // well formed.
    std::size_t i = t[0] == '-' ? 1 : 0;
    long long mag = 0;  // decimal exponent of the first significant digit + 1
    std::size_t int_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // A lone "0" is the only zero integer part the grammar allows.
    bool int_nonzero = !(i - int_start == 1 && t[int_start] == '0');
    if (int_nonzero) mag = static_cast<long long>(i - int_start);
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!int_nonzero) {
            long long zeros = 0;
            while (i < t.size() && t[i] == '0') ++i, ++zeros;
            // Example: 0.001 gives zeros 2 and mag -2, so 0.001e-400 totals -402 and counts as
            // tiny.
            if (i < t.size() && is_digit(t[i])) mag = -zeros;
            else return false;  // all zeros: zero, never out of range
        }
        while (i < t.size() && is_digit(t[i])) ++i;
    }
    long long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
        for (; i < t.size(); ++i) {
            // Capping the exponent avoids overflow on very long exponent digits. The cap is still
            // far beyond double's range.
            if (exp < 100000) exp = exp * 10 + (t[i] - '0');
        }
        if (neg) exp = -exp;
    }
    // Example: 1e400 has mag 1 and exp 400, total 401 > 0, so it is huge. 12.5e-400 has mag 2 and
    // totals -398, so it is tiny.
    return mag + exp > 0;
}

}  // namespace

class Parser {
public:
    Parser(std::string_view text, Document& doc)
        : p_(text.data()), end_(text.data() + text.size()), doc_(doc) {}

    Status run();

private:
    // One open container. start marks where its pending entries begin in the shared scratch
    // vectors, so a nested container's entries stack after its parent's.
    struct Frame {
        bool object;
        // Cleared when any value inside is not strict, and it becomes the container's own flag
        // when the container closes.
        bool strict;
        std::uint32_t start;  // first scratch slot of this container
        // Set by read_key before the member's value is parsed, because the member is pushed only
        // once its value is complete.
        std::string_view key;  // name of the member being read (object)
    };

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    Result<Value> parse_string(bool key);
    Result<Value> parse_number();
    Status expect_literal(std::string_view lit);
    Value close(Frame& f);
    std::string_view store(std::string_view s) {
        // Empty strings need no arena space.
        if (s.empty()) return {};
        // buf_ is reused for the next string, so its bytes are copied into the arena to live as
        // long as the Document.
        char* mem = static_cast<char*>(doc_.arena_->alloc(s.size(), 1));
        std::memcpy(mem, s.data(), s.size());
        return {mem, s.size()};
    }

    // Scratch kept per thread so that a parse allocates little but the tree.
    struct Scratch {
        std::vector<Frame> stack;
        std::vector<Value> values;    // pending array elements
        std::vector<Member> members;  // pending object members
        std::string buf;              // unescaping
    };
    static Scratch& scratch() {
        // Reused by every parse on this thread; run clears it first.
        thread_local Scratch s;
        return s;
    }

    const char* p_;
    const char* end_;
    Document& doc_;
    // Members are initialized in declaration order, so scratch_ is bound before the references
    // into it.
    Scratch& scratch_ = scratch();
    std::vector<Frame>& stack_ = scratch_.stack;
    std::vector<Value>& values_ = scratch_.values;
    std::vector<Member>& members_ = scratch_.members;
    std::string& buf_ = scratch_.buf;
};

Result<Value> Parser::parse_string(bool key) {
    // p_ at the opening quote.
    const char* start = ++p_;
    bool strict = true;
    bool copied = false;
    // Finds the end of a run of plain ASCII that needs no handling. Quotes, backslashes, controls
    // and non-ASCII bytes stop it.
    auto fast_end = [&] {
        const char* q = p_;
        while (q < end_) {
            unsigned char c = static_cast<unsigned char>(*q);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++q;
        }
        return q;
    };
    for (;;) {
        const char* q = fast_end();
        // Nothing is copied before the first escape, so an escape-free result can point into the
        // input.
        if (copied) buf_.append(p_, q);
        p_ = q;
        if (p_ >= end_) return reject("unterminated string");
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            break;
        }
        if (c >= 0x80) {
            // Validates one UTF-8 sequence starting at p_; 0 means it is malformed or cut short.
            std::size_t n = vex::utf8::sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
            if (n == 0) return reject("invalid UTF-8");
            if (copied) buf_.append(p_, n);
            p_ += n;
            continue;
        }
        if (c < 0x20) {
            // Kept for byte buffers; a grammar fault everywhere else.
            strict = false;
            if (copied) buf_.push_back(static_cast<char>(c));
            ++p_;
            continue;
        }
        // Escape.
        if (!copied) {
            // At the first escape the plain prefix is copied, so buf_ holds the whole text read so
            // far.
            buf_.assign(start, p_);
            copied = true;
        }
        // A backslash must have at least one character after it.
        if (end_ - p_ < 2) return reject("unterminated string");
        char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"': buf_.push_back('"'); break;
            case '\\': buf_.push_back('\\'); break;
            case '/': buf_.push_back('/'); break;
            case 'b': buf_.push_back('\b'); break;
            case 'f': buf_.push_back('\f'); break;
            case 'n': buf_.push_back('\n'); break;
            case 'r': buf_.push_back('\r'); break;
            case 't': buf_.push_back('\t'); break;
            case 'u': {
                auto hex4 = [&](const char* h) -> int {
                    if (end_ - h < 4) return -1;
                    int v = 0;
                    for (int i = 0; i < 4; ++i) {
                        int d = hex_value(h[i]);
                        if (d < 0) return -1;
                        v = v * 16 + d;
                    }
                    return v;
                };
                int cp = hex4(p_);
                if (cp < 0) return reject("bad \\u escape");
                p_ += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                    int lo = hex4(p_ + 2);
                    if (lo < 0) return reject("bad \\u escape");
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        p_ += 6;
                        vex::utf8::append(buf_, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                                                    (static_cast<std::uint32_t>(lo) - 0xDC00));
                        break;
                    }
                }
                // A high surrogate whose next escape is not a low surrogate lands here too, and
                // that escape is read on the next pass of the loop.
                if (cp >= 0xD800 && cp <= 0xDFFF) strict = false;  // lone surrogate
                vex::utf8::append(buf_, static_cast<std::uint32_t>(cp));
                break;
            }
            default: return reject("bad escape");
        }
    }
    // Member names must be strict text; values may still carry raw controls.
    if (key && !strict) return reject("member name breaks the text rules");
    // Escape-free strings point into the input, and the - 1 leaves out the closing quote. Escaped
    // ones live in the arena.
    std::string_view bytes = copied ? store(buf_) : std::string_view(start, p_ - 1 - start);
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return reject("string too long");
    Value v;
    v.kind_ = Kind::String;
    v.strict_ = strict;
    v.text_ = bytes.data();
    v.size_ = static_cast<std::uint32_t>(bytes.size());
    return v;
}

Result<Value> Parser::parse_number() {
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
        neg = true;
        ++p_;
    }
    // A sign must be followed by a digit, so "-" alone or "-a" is rejected.
    if (p_ >= end_ || !is_digit(*p_)) return reject("bad number");
    std::uint64_t mag = 0;
    bool fits = true;
    // A leading zero takes only itself, so "01" leaves "1" behind as text the caller rejects.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && is_digit(*p_)) {
            unsigned d = static_cast<unsigned>(*p_ - '0');
            // The overflow test runs before multiplying. Once it fails, fits stays false, but the
            // digits are still consumed.
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
            else mag = mag * 10 + d;
            ++p_;
        }
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        // A point needs at least one digit after it, so "1." is rejected.
        if (p_ >= end_ || !is_digit(*p_)) return reject("bad number");
        while (p_ < end_ && is_digit(*p_)) ++p_;
        is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_ || !is_digit(*p_)) return reject("bad number");
        while (p_ < end_ && is_digit(*p_)) ++p_;
        is_float = true;
    }
    Value v;
    // Numbers keep their source text so readers can parse it again at another width.
    v.text_ = start;
    v.size_ = static_cast<std::uint32_t>(p_ - start);
    // Integers that fit u64 become Unsigned, and negatives that fit i64 become Signed.
    if (!is_float && fits) {
        if (!neg) {
            v.kind_ = Kind::Unsigned;
            v.u_.u = mag;
            return v;
        }
        constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
        if (mag != 0 && mag <= kMinMag) {
            v.kind_ = Kind::Signed;
            // 2^63 cannot be negated as an i64, so -9223372036854775808 maps straight to the
            // minimum.
            v.u_.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
            return v;
        }
        // -0 and integers below i64's range fall through to Float.
    }
    // Example: 18446744073709551616 (2^64) fails fits and becomes the Float 1.8446744073709552e19;
    // "-0" becomes -0.0.
    v.kind_ = Kind::Float;
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    // On out of range, overflows decides between infinity and zero, and the sign is applied after.
    if (ec == std::errc::result_out_of_range) {
        d = overflows({start, static_cast<std::size_t>(p_ - start)}) ? HUGE_VAL : 0.0;
        if (neg) d = -d;
    } else if (ec != std::errc() || ptr != p_) {
        return reject("bad number");
    }
    v.u_.d = d;
    return v;
}

Status Parser::expect_literal(std::string_view lit) {
    // Compares whole bytes, so "tru" at the end of the text or "trux" is rejected. Letters after a
    // complete literal are caught later as a separator error.
    if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0)
        return reject("bad literal");
    p_ += lit.size();
    return {};
}

Value Parser::close(Frame& f) {
    Value v;
    v.strict_ = f.strict;
    if (f.object) {
        // The container's entries are the scratch slice from f.start to the end.
        std::size_t n = members_.size() - f.start;
        v.kind_ = Kind::Object;
        v.size_ = static_cast<std::uint32_t>(n);
        if (n) {
            auto* mem = static_cast<Member*>(doc_.arena_->alloc(n * sizeof(Member), alignof(Member)));
            // Value is trivially copyable (asserted in run), so copying the entries straight into
            // raw arena memory is enough.
            std::uninitialized_copy(members_.begin() + f.start, members_.end(), mem);
            v.u_.members = mem;
        } else {
            v.u_.members = nullptr;
        }
        // Truncating leaves the scratch holding only the parents' pending entries.
        members_.resize(f.start);
    } else {
        std::size_t n = values_.size() - f.start;
        v.kind_ = Kind::Array;
        v.size_ = static_cast<std::uint32_t>(n);
        if (n) {
            auto* mem = static_cast<Value*>(doc_.arena_->alloc(n * sizeof(Value), alignof(Value)));
            std::uninitialized_copy(values_.begin() + f.start, values_.end(), mem);
            v.u_.elements = mem;
        } else {
            v.u_.elements = nullptr;
        }
        values_.resize(f.start);
    }
    return v;
}

Status Parser::run() {
    static_assert(std::is_trivially_copyable_v<Value> && std::is_trivially_destructible_v<Member>);
    // A failed parse may leave scratch behind.
    stack_.clear();
    values_.clear();
    members_.clear();
    // Capping the text at the u32 range lets every string and number size fit in size_.
    if (static_cast<std::size_t>(end_ - p_) > std::numeric_limits<std::uint32_t>::max())
        return reject("text too long");
    // Reads a member name and its colon; p_ at the name's quote.
    auto read_key = [&](Frame& f) -> Status {
        if (p_ >= end_ || *p_ != '"') return reject("member name expected");
        auto k = parse_string(true);
        if (!k) return std::unexpected(k.error());
        f.key = k->string();
        skip_ws();
        if (p_ >= end_ || *p_ != ':') return reject("':' expected");
        ++p_;
        return {};
    };
    // Each pass reads one value. The inner loop below attaches it to its parent and closes every
    // container that ends right after it.
    for (;;) {
        // Read one value, or open a container.
        skip_ws();
        if (p_ >= end_) return reject("value expected");
        Value v;
        bool have = true;
        switch (*p_) {
            case '{':
            case '[': {
                // Depth is bounded by kMaxDepth frames, so deep nesting fails early instead of
                // growing the stack.
                if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return reject("nesting too deep");
                bool object = *p_ == '{';
                ++p_;
                // start records the current scratch size, so this container's entries begin after
                // everything its parents still have pending.
                stack_.push_back(Frame{object, true,
                                       static_cast<std::uint32_t>(object ? members_.size() : values_.size()),
                                       {}});
                skip_ws();
                if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    // An empty container is complete at once and is handed on as a value.
                    v = close(stack_.back());
                    stack_.pop_back();
                } else if (object) {
                    // An object's first key is read now, so the loop can go straight on to its
                    // value.
                    if (auto s = read_key(stack_.back()); !s) return s;
                    have = false;
                } else {
                    // The array's first element is read on the next pass.
                    have = false;
                }
                break;
            }
            case '"': {
                auto s = parse_string(false);
                if (!s) return std::unexpected(s.error());
                v = *s;
                break;
            }
            case 't':
                if (auto s = expect_literal("true"); !s) return s;
                v.kind_ = Kind::Bool;
                v.u_.b = true;
                break;
            case 'f':
                if (auto s = expect_literal("false"); !s) return s;
                v.kind_ = Kind::Bool;
                v.u_.b = false;
                break;
            case 'n':
                if (auto s = expect_literal("null"); !s) return s;
                // For null, v is left default-constructed.
                break;
            default: {
                // Anything else fails here, including a trailing comma before a close, as in [1,].
                if (*p_ != '-' && !is_digit(*p_)) return reject("unexpected character");
                auto n = parse_number();
                if (!n) return std::unexpected(n.error());
                v = *n;
                break;
            }
        }
        if (!have) continue;
        // Hand the finished value to its container; close containers whose
        // last value this was.
        for (;;) {
            if (stack_.empty()) {
                // The top-level value becomes the root, and only whitespace may follow it.
                doc_.root_ = v;
                skip_ws();
                if (p_ != end_) return reject("trailing characters");
                return {};
            }
            Frame& f = stack_.back();
            // Strictness spreads upward: one non-strict string marks every container that encloses
            // it.
            if (!v.strict()) f.strict = false;
            if (f.object)
                members_.push_back(Member{f.key, v});
            else
                values_.push_back(v);
            skip_ws();
            if (p_ >= end_) return reject("unterminated container");
            // Consumes the separator or the closing bracket.
            char c = *p_++;
            if (c == ',') {
                if (f.object) {
                    skip_ws();
                    // After a comma in an object, the next key and its colon are read before the
                    // next value.
                    if (auto s = read_key(f); !s) return s;
                }
                break;  // next value
            }
            // A mismatched close, as in [1}, is rejected here.
            if (c != (f.object ? '}' : ']')) return reject("',' or close expected");
            // The closed container becomes the value handed to the next frame out.
            v = close(f);
            stack_.pop_back();
        }
    }
}

// The Document is created first so the parser can allocate into its arena. On failure it is
// dropped along with everything allocated.
Result<Document> parse(std::string_view text) {
    Document doc;
    Parser parser(text, doc);
    if (auto s = parser.run(); !s) return std::unexpected(s.error());
    // Moving the Document moves only the arena's unique_ptr, so Values pointing into its blocks
    // stay valid.
    return doc;
}

// ---------------------------------------------------------------- writer

namespace {

// Escape letter of each byte: 0 none, 'u' for \u00xx, else the letter.
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    return t;
}();

// Decimal text of 0..255, for byte arrays.
struct ByteText {
    char text[4];
    std::uint8_t len;
};
// Example: 7 gives "7" with len 1, 42 gives "42", and 200 gives "200" with len 3.
constexpr std::array<ByteText, 256> kByteText = [] {
    std::array<ByteText, 256> t{};
    for (int i = 0; i < 256; ++i) {
        ByteText b{};
        if (i >= 100) {
            b.text[0] = static_cast<char>('0' + i / 100);
            b.text[1] = static_cast<char>('0' + i / 10 % 10);
            b.text[2] = static_cast<char>('0' + i % 10);
            b.len = 3;
        } else if (i >= 10) {
            b.text[0] = static_cast<char>('0' + i / 10);
            b.text[1] = static_cast<char>('0' + i % 10);
            b.len = 2;
        } else {
            b.text[0] = static_cast<char>('0' + i);
            b.len = 1;
        }
        t[i] = b;
    }
    return t;
}();

void escape_into(std::string& out, std::string_view s) {
    out.push_back('"');
    // run marks the start of bytes not yet copied, so plain stretches are appended in one call.
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p < end; ++p) {
        char e = kEscape[static_cast<unsigned char>(*p)];
        if (e == 0) continue;
        out.append(run, p);
        out.push_back('\\');
        out.push_back(e);
        if (e == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(*p);
            out.append("00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

// Lays out shortest digits the usual way: plain decimals in a middle range
// (with ".0" when whole), an exponent outside it.
template <class F>
void append_float(std::string& out, F v, int max_int_digits, int min_frac_exp) {
    char buf[64];
    // The scientific form gives the shortest round-trip digits, e.g. 125.0 as 1.25e+02, which are
    // then laid out again below.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::size_t i = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    std::size_t epos = sci.find('e');
    char digits[32];
    int n = 0;
    // Collects the significant digits without the point: 1.25e+02 gives 125, n = 3.
    for (std::size_t j = i; j < epos; ++j)
        if (sci[j] != '.') digits[n++] = sci[j];
    int exp = 0;
    // from_chars does not accept a leading +, so it is skipped.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
    int kk = exp + 1;  // position of the decimal point after the first digit
    // Example: 1.25e+02 has kk = 3 >= n and is written 125.0. 1e+16 as f64 has kk = 17 > 16 and
    // takes the exponent branch as 1e16.
    if (kk >= n && kk <= max_int_digits) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(kk - n), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits, kk);
        out.push_back('.');
        out.append(digits + kk, n - kk);
    } else if (kk > min_frac_exp && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, n);
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, n - 1);
        }
        out.push_back('e');
        char eb[8];
        // kk - 1 is the original exponent, written without a + sign or padding.
        auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, r.ptr);
    }
}

}  // namespace

Writer& Writer::null() {
    separate();
    out_.append("null");
    return *this;
}

Writer& Writer::boolean(bool v) {
    separate();
    out_.append(v ? "true" : "false");
    return *this;
}

Writer& Writer::write_i64(std::int64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::write_u64(std::uint64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::f32(float v) {
    // NaN and the infinities are written as null, since JSON has no text for them.
    if (!std::isfinite(v)) return null();
    separate();
    append_float(out_, v, 13, -6);
    return *this;
}

Writer& Writer::f64(double v) {
    if (!std::isfinite(v)) return null();
    separate();
    append_float(out_, v, 16, -5);
    return *this;
}

// The text of one float on its own, laid out the same way as inside documents.
std::string f32_text(float v) {
    std::string s;
    Writer(s).f32(v);
    return s;
}

Writer& Writer::string(std::string_view text) {
    separate();
    escape_into(out_, text);
    return *this;
}

// Written as a one-character JSON string in UTF-8.
Writer& Writer::character(char32_t c) {
    std::string s;
    vex::utf8::append(s, c);
    return string(s);
}

Writer& Writer::bytes(std::span<const std::uint8_t> data) {
    separate();
    // At most three digits and a comma per byte, plus the two brackets.
    out_.reserve(out_.size() + data.size() * 4 + 2);
    out_.push_back('[');
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out_.push_back(',');
        const ByteText& t = kByteText[data[i]];
        out_.append(t.text, t.len);
    }
    out_.push_back(']');
    return *this;
}

// Written as {"Ok":[bytes]} or {"Err":"text"}, the shape read_result accepts.
Writer& Writer::result(const IpcResult& r) {
    begin_object();
    if (r)
        key("Ok").bytes(*r);
    else
        key("Err").string(r.error());
    return end_object();
}

Writer& Writer::begin_object() {
    separate();
    out_.push_back('{');
    // The first entry inside gets no comma.
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    // A following sibling gets a comma.
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    escape_into(out_, name);
    out_.push_back(':');
    // The value after the colon is written like a first item, with no comma.
    need_comma_ = false;
    return *this;
}

// ---------------------------------------------------------------- readers

Result<float> read_f32(const Value& v) {
    if (!v.is_number()) return reject("number expected");
    // Parsed from the source text straight to float, rather than narrowed from the stored double.
    std::string_view t = v.number_text();
    float f = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
    if (ec == std::errc::result_out_of_range) {
        // Beyond float's range either way: the nearest float is an
        // infinity or a zero.
        bool huge = std::fabs(v.as_double()) > 1.0;
        f = huge ? std::numeric_limits<float>::infinity() : 0.0f;
        // The sign comes from the text, so 1e39 gives infinity and -1e-50 gives -0.0f.
        if (t[0] == '-') f = -f;
    } else if (ec != std::errc() || ptr != t.data() + t.size()) {
        return reject("bad number");
    }
    return f;
}

Result<double> read_f64(const Value& v) {
    if (!v.is_number()) return reject("number expected");
    // Float values already hold the double parsed from their text.
    if (v.kind() == Kind::Float) return v.as_double();
    // Integers beyond 2^53 round from their text, not through u64.
    std::string_view t = v.number_text();
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    return d;
}

Result<bool> read_bool(const Value& v) {
    if (!v.is_bool()) return reject("bool expected");
    return v.as_bool();
}

Result<std::string_view> read_text_view(const Value& v) {
    // Non-strict strings, those with raw controls or lone surrogates, are refused as text.
    if (!v.is_string() || !v.strict()) return reject("text expected");
    return v.string();
}

Result<std::string> read_text(const Value& v) {
    if (!v.is_string() || !v.strict()) return reject("text expected");
    return std::string(v.string());
}

Result<char32_t> read_char(const Value& v) {
    auto t = read_text_view(v);
    if (!t) return std::unexpected(t.error());
    std::string_view s = *t;
    if (s.empty()) return reject("one character expected");
    unsigned char c = static_cast<unsigned char>(s[0]);
    // The sequence length comes from the lead byte; the parser already validated the UTF-8, so the
    // continuation bytes need no checks. Example: é is C3 A9, len 2, cp = (0x03 << 6) | 0x29 =
    // 0xE9.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Exactly one character is required, so "ab" and "" both fail.
    if (s.size() != len) return reject("one character expected");
    static constexpr unsigned char kMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = c & kMask[len];
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

Result<Bytes> read_bytes(const Value& v) {
    if (!v.is_array()) return reject("byte array expected");
    Bytes out(v.size());
    std::size_t i = 0;
    for (const Value& e : v.elements()) {
        // Only the Unsigned kind counts, so -1, 1.0 and 256 are all rejected.
        if (e.kind() != Kind::Unsigned || e.as_unsigned() > 255) return reject("byte expected");
        out[i++] = static_cast<std::uint8_t>(e.as_unsigned());
    }
    return out;
}

Result<Bytes> read_byte_buffer(const Value& v) {
    // The string form is taken byte for byte, non-strict strings included.
    if (v.is_string()) {
        std::string_view s = v.string();
        return Bytes(s.begin(), s.end());
    }
    return read_bytes(v);
}

Result<IpcResult> read_result(const Value& v) {
    // Exactly one member, Ok or Err, is allowed; anything else, {} included, fails.
    if (!v.is_object() || v.size() != 1) return reject("result expected");
    const Member& m = v.members()[0];
    if (m.name == "Ok") {
        auto b = read_bytes(m.value);
        if (!b) return std::unexpected(b.error());
        return IpcResult(std::move(*b));
    }
    if (m.name == "Err") {
        auto t = read_text(m.value);
        if (!t) return std::unexpected(t.error());
        return IpcResult(std::unexpect, std::move(*t));
    }
    return reject("result expected");
}

Result<std::span<const Value>> read_array_n(const Value& v, std::size_t n) {
    if (!v.is_array() || v.size() != n) return reject("tuple of wrong arity");
    return v.elements();
}

namespace detail {
Status skip(const Value& v) {
    // Unknown members are ignored only when they hold no non-strict strings.
    if (!v.strict()) return reject("string breaks the text rules");
    return {};
}
}  // namespace detail

// ---------------------------------------------------------------- envelope

namespace {

// Linear search by name. The index returned is the variant's position in the table.
Result<std::size_t> name_index(const EnumTable& table, std::string_view name) {
    for (std::size_t i = 0; i < table.variants.size(); ++i)
        if (table.variants[i].name == name) return i;
    return reject("unknown variant");
}

// The tag of the object form.
Result<std::size_t> tag_index(const Value& t, const EnumTable& table, Context ctx) {
    // Three tag forms are accepted: "Name", {"Name": null}, and a position number such as 2, which
    // counts only in the Held context and only when the table allows it.
    if (t.is_string()) return name_index(table, t.string());
    if (t.is_object()) {
        if (t.size() != 1 || !t.members()[0].value.is_null()) return reject("bad tag");
        return name_index(table, t.members()[0].name);
    }
    if (t.kind() == Kind::Unsigned && ctx == Context::Held && table.positions_in_held) {
        // The position must name an existing variant: with three variants, 3 fails.
        if (t.as_unsigned() >= table.variants.size()) return reject("variant position out of range");
        return static_cast<std::size_t>(t.as_unsigned());
    }
    return reject("bad tag");
}

// The missing-content rule and the null content of unit variants.
Result<Envelope> finish(const EnumTable& table, std::size_t index, const Value* content, Context content_ctx) {
    Payload kind = table.variants[index].payload;
    if (kind == Payload::Unit) {
        // Unit variants take no content or null, and a null content is dropped so the envelope
        // carries none.
        if (content && !content->is_null()) return reject("unit variant with content");
        content = nullptr;
    } else if (!content && kind == Payload::Required) {
        // Only Required variants insist on content; other payloads may leave it out.
        return reject("missing content");
    }
    return Envelope{index, content, content_ctx};
}

}  // namespace

Result<Envelope> read_envelope(const Value& v, const EnumTable& table, Context ctx) {
    // Array form ["Name", content]: content is always present, and the tag must be a name, never a
    // position.
    if (v.is_array()) {
        auto elems = v.elements();
        if (elems.size() != 2) return reject("envelope array needs two elements");
        if (!elems[0].is_string()) return reject("bad tag");
        auto index = name_index(table, elems[0].string());
        if (!index) return std::unexpected(index.error());
        return finish(table, *index, &elems[1], ctx);
    }
    if (!v.is_object()) return reject("envelope expected");
    const Value* tag = nullptr;
    const Value* content = nullptr;
    bool content_first = false;
    for (const Member& m : v.members()) {
        // Members t and c may come in any order, each at most once.
        if (m.name == "t") {
            if (tag) return reject("repeated tag");
            tag = &m.value;
        } else if (m.name == "c") {
            if (content) return reject("repeated content");
            content = &m.value;
            // Records whether the content came before the tag.
            content_first = tag == nullptr;
        } else if (auto s = detail::skip(m.value); !s) {
            return std::unexpected(s.error());
        }
    }
    if (!tag) return reject("missing tag");
    auto index = tag_index(*tag, table, ctx);
    if (!index) return std::unexpected(index.error());
    // Example: {"c":1,"t":"A"} read in the Direct context gives Held content because c came before
    // t, while {"t":"A","c":1} keeps Direct.
    Context content_ctx = (ctx == Context::Held || content_first) ? Context::Held : Context::Direct;
    return finish(table, *index, content, content_ctx);
}

}  // namespace json
