/*
 * Implements Error: a name for each kind, the mapping from errno values and error codes to kinds,
 * the two debug texts, the cause chain, and die. Error codes of the system and generic categories,
 * from both the standard library and Boost, go through from_errno, so they carry os_error and
 * strerror's message. Codes of any other category become Other with the category's message.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace vex {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other: return "Other";
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::PermissionDenied: return "PermissionDenied";
        case ErrorKind::ConnectionRefused: return "ConnectionRefused";
        case ErrorKind::ConnectionReset: return "ConnectionReset";
        case ErrorKind::ConnectionAborted: return "ConnectionAborted";
        case ErrorKind::NotConnected: return "NotConnected";
        case ErrorKind::AddrInUse: return "AddrInUse";
        case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case ErrorKind::BrokenPipe: return "BrokenPipe";
        case ErrorKind::AlreadyExists: return "AlreadyExists";
        case ErrorKind::WouldBlock: return "WouldBlock";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::TimedOut: return "TimedOut";
        case ErrorKind::WriteZero: return "WriteZero";
        case ErrorKind::Interrupted: return "Interrupted";
        case ErrorKind::Unsupported: return "Unsupported";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "Other";
}

static ErrorKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return ErrorKind::NotFound;
        // EACCES and EPERM both map to PermissionDenied.
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ECONNABORTED: return ErrorKind::ConnectionAborted;
        case ENOTCONN: return ErrorKind::NotConnected;
        case EADDRINUSE: return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EEXIST: return ErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK equals EAGAIN, so it lands here too.
        case EAGAIN: return ErrorKind::WouldBlock;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return ErrorKind::Unsupported;
        case ENOMEM: return ErrorKind::OutOfMemory;
        // Any errno not listed, such as EIO, becomes Other; from_errno still keeps its number in
        // os_error.
        default: return ErrorKind::Other;
    }
}

Error Error::from_errno(int err) {
    Error e(kind_of_errno(err), std::strerror(err));
    // from_errno(0) leaves os_error at 0, so debug_text then prints the Custom form.
    e.os_error = err;
    return e;
}

Error Error::from_error_code(const std::error_code& ec) {
    // Only these two categories hold errno values; values of any other category would be misread
    // if they were passed to from_errno.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return Error(ErrorKind::Other, ec.message());
}

Error Error::from_error_code(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return from_errno(ec.value());
    return Error(ErrorKind::Other, ec.message());
}

std::string debug_text(const Error& e) {
    if (e.os_error != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: {:?} }}", e.os_error, kind_name(e.kind), e.message);
    return fmt::format("Custom {{ kind: {}, error: {:?} }}", kind_name(e.kind), e.message);
}

Error Error::timeout() { return Error(ErrorKind::TimedOut, "deadline has elapsed"); }

// The rvalue form chains on a temporary and moves the result out. The cause is held by shared_ptr,
// so copies of the error share one cause.
Error&& Error::with_cause(Error c) && {
    cause = std::make_shared<const Error>(std::move(c));
    return std::move(*this);
}

// The lvalue form sets the cause in place and returns the same object.
Error& Error::with_cause(Error c) & {
    cause = std::make_shared<const Error>(std::move(c));
    return *this;
}

void die(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

std::string Error::debug_text() const {
    std::string out = fmt::format("Error {{ kind: {}, message: {:?}", kind_name(kind), message);
    // The errno appears only for system-call errors, where it is nonzero.
    if (os_error != 0) out += fmt::format(", os_error: {}", os_error);
    // Causes nest, so a chain of three errors prints as three nested braces.
    if (cause) out += ", cause: " + cause->debug_text();
    return out + " }";
}

}  // namespace vex
