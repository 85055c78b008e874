#include "net/verifier.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "base/sync.h"
#include "net/tls.h"

// The public roots embedded at build time (Debian's Mozilla set).
extern const char nimbrel_builtin_roots_pem[];

namespace verifier {

namespace {

constexpr std::string_view kTarget = "vex_common::verifier";

// Every TLS signature scheme, in the order the accept-any verifier offers them.
constexpr const char* kAllSigalgs =
    "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA512:"
    "ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (const char* reason = code ? ERR_reason_error_string(code) : nullptr)
        text = reason;
    else
        text = "unknown error";
    ERR_clear_error();
    return text;
}

struct PemCertificates {
    std::vector<std::string> der;     // each certificate block, undecoded DER
    std::vector<std::string> errors;  // PEM-level failures
};

// Splits PEM text into its certificate blocks. A block that cannot be read is
// an error; blocks of other types are passed over.
void read_pem(BIO* bio, std::string_view source, PemCertificates& out) {
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
            unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return;
            }
            out.errors.push_back(std::string(source) + ": " + openssl_reason());
            // A damaged block is consumed through its end line; go on with the
            // rest unless nothing is left to read.
            if (BIO_eof(bio)) return;
            continue;
        }
        if (std::strcmp(name, "CERTIFICATE") == 0)
            out.der.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

void read_pem_file(const std::filesystem::path& path, PemCertificates& out) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        out.errors.push_back(path.string() + ": " + openssl_reason());
        return;
    }
    read_pem(bio.get(), path.string(), out);
}

// The platform loader: SSL_CERT_FILE / SSL_CERT_DIR replace the system store
// when either is set.
PemCertificates load_native_roots() {
    PemCertificates out;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (!file && !dir) {
        read_pem_file(tls::system_roots_path(), out);
        return out;
    }
    if (file) read_pem_file(file, out);
    if (dir) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec), end;
        if (ec) out.errors.push_back(std::string(dir) + ": " + ec.message());
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) read_pem_file(it->path(), out);
        }
    }
    return out;
}

std::optional<X509Ptr> parse_der(const std::string& der) {
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    return X509Ptr(cert);
}

std::vector<X509Ptr> parse_all(std::string_view pem) {
    std::vector<X509Ptr> certs;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PemCertificates blocks;
    if (bio) read_pem(bio.get(), "built-in roots", blocks);
    for (const auto& der : blocks.der)
        if (auto cert = parse_der(der)) certs.push_back(std::move(*cert));
    return certs;
}

struct BuiltinRoots {
    std::shared_ptr<const std::vector<X509Ptr>> certs;
    // Bumped when a test replaces the list, so stores built from it go.
    std::uint64_t generation = 0;
};

// Parsed once; the list never changes while the process runs (tests aside).
vex::Mutex<BuiltinRoots>& builtin_roots() {
    static vex::Mutex<BuiltinRoots> roots(
        BuiltinRoots{std::make_shared<const std::vector<X509Ptr>>(parse_all(nimbrel_builtin_roots_pem)), 0});
    return roots;
}

void replace_builtin_roots(std::string_view pem) {
    auto parsed = std::make_shared<const std::vector<X509Ptr>>(parse_all(pem));
    auto roots = builtin_roots().lock();
    roots->certs = std::move(parsed);
    ++roots->generation;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += "]";
    return out;
}

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// What a store of verifying roots was built from: the built-in list and
// where the native roots come from.
struct RootSources {
    std::uint64_t builtin_generation = 0;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    std::string system_roots;
    bool operator==(const RootSources&) const = default;
};

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

struct RootStore {
    RootSources sources;
    std::shared_ptr<X509_STORE> store;
    std::size_t anchors = 0;
};

RootStore build_root_store(RootSources sources, const std::vector<X509Ptr>& builtin) {
    RootStore out{std::move(sources), std::shared_ptr<X509_STORE>(X509_STORE_new(), StoreFree{}), 0};
    if (!out.store) return out;
    auto add = [&](X509* cert) {
        if (X509_STORE_add_cert(out.store.get(), cert) == 1) {
            ++out.anchors;
        } else {
            // Duplicates between the two sources are expected.
            ERR_clear_error();
        }
    };
    for (const auto& cert : builtin) add(cert.get());
    PemCertificates native = load_native_roots();
    if (!native.errors.empty())
        vlog::warn(kTarget, "native root CA certificate loading errors: {}", debug_list(native.errors));
    for (const auto& der : native.der)
        if (auto cert = parse_der(der)) add(cert->get());
    return out;
}

// The verifying roots, parsed once and shared by every configuration (an
// X509_STORE is safe to share between contexts and threads). Built again
// only when its sources change, which tests do.
RootStore shared_root_store() {
    static vex::Mutex<std::optional<RootStore>> cache;
    RootSources sources;
    std::shared_ptr<const std::vector<X509Ptr>> builtin;
    {
        auto roots = builtin_roots().lock();
        sources.builtin_generation = roots->generation;
        builtin = roots->certs;
    }
    sources.cert_file = env_text("SSL_CERT_FILE");
    sources.cert_dir = env_text("SSL_CERT_DIR");
    sources.system_roots = tls::system_roots_path();
    auto cached = cache.lock();
    if (!*cached || !(*cached)->store || (*cached)->sources != sources)
        *cached = build_root_store(std::move(sources), *builtin);
    return **cached;
}

}  // namespace

vex::Result<ClientConfig> client_config(bool accept_any) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return vex::fail(vex::ErrorKind::Other, "cannot create a TLS context: " + openssl_reason());
    ClientConfig config(ctx);  // owns ctx from here on
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);

    if (accept_any) {
        // Certificates are not checked; the handshake signature still is,
        // since OpenSSL verifies it against the presented key in every mode.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (SSL_CTX_set1_sigalgs_list(ctx, kAllSigalgs) != 1) ERR_clear_error();
        return config;
    }

    const RootStore roots = shared_root_store();
    if (!roots.store) return vex::fail(vex::ErrorKind::Other, "cannot create a certificate store: " + openssl_reason());
    if (roots.anchors == 0)
        return vex::fail(vex::ErrorKind::Other, "no root certificate to verify servers against");
    SSL_CTX_set1_cert_store(ctx, roots.store.get());  // takes a reference
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return config;
}

void set_builtin_roots_for_test(std::string pem) { replace_builtin_roots(pem); }

void restore_builtin_roots_for_test() { replace_builtin_roots(nimbrel_builtin_roots_pem); }

std::size_t builtin_root_count() {
    static const std::size_t count = parse_all(nimbrel_builtin_roots_pem).size();
    return count;
}

}  // namespace verifier
