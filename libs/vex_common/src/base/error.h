// The one error type of the project: a kind, a message and an optional cause.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace vex {

// I/O-style kinds; the rest of the code adds meaning through the message and,
// where a module has its own error table, through `code`.
enum class ErrorKind {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
};

std::string_view kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    // errno of a failed system call, 0 otherwise.
    int os_error = 0;
    // Position in a module's own error table (e.g. the configuration store's
    // kinds); -1 when the error has none.
    int code = -1;
    std::shared_ptr<const Error> cause;

    Error() = default;
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    // The error of a failed system call; message is strerror's text.
    static Error from_errno(int err);
    static Error from_error_code(const std::error_code& ec);
    // The error of a Boost (Asio, Beast) operation: errno-based codes as
    // from_errno, any other category as Other with its message.
    static Error from_error_code(const boost::system::error_code& ec);
    // "deadline has elapsed": the runtime's time-out error.
    static Error timeout();

    Error&& with_cause(Error c) &&;
    Error& with_cause(Error c) &;
    Error&& with_code(int c) && { code = c; return std::move(*this); }

    // Text a caller logs: the message alone.
    const std::string& text() const { return message; }
    // The debug form: kind, quoted message, errno and cause, e.g.
    // `Error { kind: BrokenPipe, message: "Broken pipe", os_error: 32 }`.
    std::string debug_text() const;
    bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::from_errno(err)); }

// The debug text of an error, in the form the logs use for I/O errors:
// `Os { code: 2, kind: NotFound, message: "No such file or directory" }` for
// a failed system call, `Custom { kind: Other, error: "boom" }` otherwise.
std::string debug_text(const Error& e);

// A broken internal invariant: message to standard error, then abort.
[[noreturn]] void die(std::string_view message);

}  // namespace vex
