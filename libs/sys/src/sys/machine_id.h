// The machine-identifier reader: runs the platform's "ioreg" tool with
// "-rd1", "-c", "IOPlatformExpertDevice" and takes "IOPlatformUUID" from its
// output. On Linux the tool is the stand-in built beside the service, unless
// NIMBREL_IOREG names another program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sys {

// The program that stands in for /usr/sbin/ioreg: NIMBREL_IOREG when set and
// not empty (read once per process), else "ioreg" beside the running
// executable.
std::string ioreg_program();

// Runs `program` with the given arguments, without a shell, with standard
// input and standard error on /dev/null, and returns its standard output.
// Fails with the start error; the exit status is not judged.
vex::Result<std::string> run_capture(const std::string& program,
                                     const std::vector<std::string>& args);

// The value of "IOPlatformUUID" in the tool's output: the text after the
// first "=" on the first line that contains the key and an "=", with the
// surrounding spaces and double quotes removed.
vex::Result<std::string> parse_platform_uuid(std::string_view output);

// Runs the tool and parses its output.
vex::Result<std::string> read_machine_uid();

// Test-only: forget the NIMBREL_IOREG value read so far.
void reset_ioreg_program_for_tests();

}  // namespace sys
