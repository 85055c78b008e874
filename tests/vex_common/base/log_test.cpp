#include "base/log.h"

#include <gtest/gtest.h>

namespace {

TEST(LogFacade, CaptureSeesRecordsWithTargetAndLocation) {
    vlog::Capture capture;
    vlog::warn("vex_common::config", "value {} of {}", 1, "two");
    const int line = __LINE__ - 1;
    vlog::emit_unlocated(vlog::Level::Info, "x", "no location");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, vlog::Level::Warn);
    EXPECT_EQ(records[0].target, "vex_common::config");
    EXPECT_EQ(records[0].message, "value 1 of two");
    EXPECT_EQ(records[0].line, static_cast<std::uint32_t>(line));
    EXPECT_NE(records[0].file.find("log_test.cpp"), std::string::npos);
    EXPECT_EQ(records[1].file, "");
    EXPECT_EQ(records[1].line, 0u);
    EXPECT_TRUE(capture.contains("no location"));
}

// Written by debug lines that name the failing call: the file as the tree
// names it, whatever path the compiler was handed.
TEST(LogFacade, SourcePositionIsModuleFileLineAndColumn) {
    const auto at = std::source_location::current();
    EXPECT_EQ(vlog::source_position("vex_common::base", at),
              fmt::format("vex_common::base:tests/vex_common/base/log_test.cpp:{}:{}", at.line(), at.column()));
}

}  // namespace
