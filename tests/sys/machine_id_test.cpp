/*
 * Tests how the machine UUID is read: parse_platform_uuid picks the IOPlatformUUID value out of
 * ioreg-style text, run_capture starts a program with a literal argument list and returns its
 * standard output, and read_machine_uid joins the two using a program path taken from an
 * environment variable or, when that is unset, the ioreg program in the build's bin folder. Shell
 * scripts written to a temporary folder play the program so each path can be checked. Tests that
 * change the environment call reset_ioreg_program_for_tests before and after so the path is chosen
 * again.
 */
#include "sys/machine_id.h"

#include <filesystem>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// The exact error text expected whenever no line yields a value.
constexpr const char* kNoMatch =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

// Writes body under a /bin/sh line, makes the file executable and returns its path for
// run_capture.
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir / name;
    testing_support::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

// Upper-case 8-4-4-4-12 hex, as macOS prints IOPlatformUUID.
bool is_uuid(const std::string& s) {
    // Positions 8, 13, 18 and 23 must be dashes; every other character must be a hex digit that is
    // not lower-case.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::islower(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

// Path of the ioreg program built into the bin folder under the build directory.
std::string stand_in() { return std::string(NIMBREL_BINARY_DIR) + "/bin/ioreg"; }

TEST(ParsePlatformUuid, TakesTheFirstLineThatCarriesTheValue) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> want;  // none: the no-match error
    };
    // The first line holding the key and an = wins; the value is all text after the first =, with
    // spaces and double quotes trimmed from both ends but tabs kept, so ' \t"F" ' gives \t"F; a
    // trailing CR is dropped with the line end, and an empty value still counts as a match.
    const Case cases[] = {
        {"macOS shape",
         "+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000219, registered>\n"
         "    {\n"
         "      \"IOPlatformSerialNumber\" = \"C02XXXX\"\n"
         "      \"IOPlatformUUID\" = \"12345678-90AB-CDEF-1234-567890ABCDEF\"\n"
         "    }\n",
         "12345678-90AB-CDEF-1234-567890ABCDEF"},
        {"first of two wins", "\"IOPlatformUUID\" = \"A\"\n\"IOPlatformUUID\" = \"B\"\n", "A"},
        {"line without = is skipped", "IOPlatformUUID missing\n\"IOPlatformUUID\" = \"C\"\n", "C"},
        {"CRLF line end", "\"IOPlatformUUID\" = \"D\"\r\n", "D"},
        {"last line without newline", "x\n  \"IOPlatformUUID\"=\"E\"", "E"},
        {"text after the first =", "\"IOPlatformUUID\" = \"a=b\"\n", "a=b"},
        {"only spaces and quotes trimmed", "\"IOPlatformUUID\" = \t\"F\" \n", "\t\"F"},
        {"empty value", "\"IOPlatformUUID\" = \"\"\n", ""},
        {"no such line", "+-o Root\n  {\n  }\n", std::nullopt},
        {"empty output", "", std::nullopt},
        {"key without value anywhere", "\"IOPlatformUUID\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = sys::parse_platform_uuid(c.output);
        // Cases without a wanted value must fail with the no-match message; the others print the
        // error message if they fail.
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, kNoMatch);
        }
    }
}

// Arguments reach the program one by one without shell expansion: the space, the $(...) text and
// the * come back as given.
TEST(RunCapture, PassesArgumentsLiterallyWithoutAShell) {
    TempDir dir;
    auto script = write_script(dir, "echo_args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                                                 "echo noise >&2\nexit 3\n");
    auto out = sys::run_capture(script, {"-rd1", "a b", "$(touch pwned)", "*"});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // A non-zero exit status still gives the output; standard error is not mixed in.
    EXPECT_EQ(*out, "[-rd1]\n[a b]\n[$(touch pwned)]\n[*]\n");
    // No file appeared in the working directory, so the $(...) text was not run.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(RunCapture, ChildSeesNullStdinAndNoExtraDescriptors) {
    // Only 0, 1, 2 and the directory ls is reading may be open in the child:
    // the pipe ends are close-on-exec.
    auto in = sys::run_capture("/bin/readlink", {"/proc/self/fd/0"});
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(*in, "/dev/null\n");
    // Descriptors this process already hands to every child are not ours to
    // judge; beyond them and 0-2 the child may hold only the directory ls
    // reads. The pipe ends must not appear.
    std::set<int> inherited{0, 1, 2};
    // A descriptor whose FD_CLOEXEC bit is clear survives exec, so it joins the expected set; a
    // negative fcntl result is skipped.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(fd);
    }
    auto fds = sys::run_capture("/bin/ls", {"/proc/self/fd"});
    ASSERT_TRUE(fds.has_value());
    std::vector<int> extra;
    std::istringstream lines(*fds);
    for (std::string l; std::getline(lines, l);)
        if (!inherited.contains(std::stoi(l))) extra.push_back(std::stoi(l));
    EXPECT_EQ(extra.size(), 1u) << *fds;
}

TEST(RunCapture, MissingProgramFailsWithTheStartError) {
    // A program that cannot be started gives an error with os_error ENOENT, not empty output.
    auto out = sys::run_capture("/nonexistent/ioreg", {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().os_error, ENOENT);
}

TEST(ReadMachineUid, UsesTheProgramNamedByTheEnvironment) {
    TempDir dir;
    // The script exits 1 unless its first three arguments are -rd1 -c IOPlatformExpertDevice, so a
    // success also proves what read_machine_uid passes.
    auto script = write_script(
        dir, "ioreg",
        "[ \"$1 $2 $3\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 1\n"
        "echo '      \"IOPlatformUUID\" = \"12345678-90AB-CDEF-1234-567890ABCDEF\"'\n");
    {
        ScopedEnv env("NIMBREL_IOREG", script);
        // The reset makes ioreg_program read the variable just set.
        sys::reset_ioreg_program_for_tests();
        EXPECT_EQ(sys::ioreg_program(), script);
        auto uid = sys::read_machine_uid();
        ASSERT_TRUE(uid.has_value()) << uid.error().message;
        EXPECT_EQ(*uid, "12345678-90AB-CDEF-1234-567890ABCDEF");
    }
    {
        // A program that prints nothing gives the same no-match error as parsing empty text.
        ScopedEnv env("NIMBREL_IOREG", write_script(dir, "silent", "exit 0\n"));
        sys::reset_ioreg_program_for_tests();
        auto uid = sys::read_machine_uid();
        ASSERT_FALSE(uid.has_value());
        EXPECT_EQ(uid.error().message, kNoMatch);
    }
    sys::reset_ioreg_program_for_tests();
}

TEST(ReadMachineUid, DefaultsToTheStandInBesideTheExecutable) {
    // nullopt clears the variable so the default path is used.
    ScopedEnv env("NIMBREL_IOREG", std::nullopt);
    sys::reset_ioreg_program_for_tests();
    // Test programs are built into the same bin/ folder as service and ioreg.
    EXPECT_EQ(std::filesystem::path(sys::ioreg_program()), std::filesystem::canonical(stand_in()));
    auto first = sys::read_machine_uid();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    sys::reset_ioreg_program_for_tests();
}

// Three runs must print the same UUID, in the upper-case dashed form is_uuid checks, under a first
// line starting with +-o.
TEST(IoregStandIn, GivesTheSameWellFormedUuidOnEveryRun) {
    std::vector<std::string> uuids;
    for (int i = 0; i < 3; ++i) {
        auto out = sys::run_capture(stand_in(), {"-rd1", "-c", "IOPlatformExpertDevice"});
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_TRUE(out->starts_with("+-o ")) << *out;
        auto uuid = sys::parse_platform_uuid(*out);
        ASSERT_TRUE(uuid.has_value());
        uuids.push_back(*uuid);
    }
    EXPECT_TRUE(is_uuid(uuids[0])) << uuids[0];
    EXPECT_EQ(uuids[0], uuids[1]);
    EXPECT_EQ(uuids[1], uuids[2]);
}

TEST(IoregStandIn, PrintsNothingForAnotherClass) {
    // Asked for another class, the program prints nothing, which run_capture returns as an empty
    // string rather than an error.
    auto out = sys::run_capture(stand_in(), {"-rd1", "-c", "IOUSBDevice"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "");
}

}  // namespace
