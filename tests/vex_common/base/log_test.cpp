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

}  // namespace
