/*
 * Tests formatRfc3339 on platform::LocalTime values and writeErrorLog. writeErrorLog appends
 * time-stamped records to updater_crash.log in the current directory.
 */
#include <gtest/gtest.h>

#include "failure_report.h"
#include "unit_support.h"

TEST(FailureReport, FormatsLocalTimeAsRfc3339) {
  struct Case {
    platform::LocalTime time;
    const char* text;
  } cases[] = {
      {{2024, 5, 1, 13, 4, 5, 8 * 3600}, "2024-05-01T13:04:05+08:00"},
      {{2024, 12, 31, 23, 59, 59, 0}, "2024-12-31T23:59:59Z"},
      {{2025, 1, 2, 0, 0, 0, -5 * 3600}, "2025-01-02T00:00:00-05:00"},
      {{2025, 1, 2, 3, 4, 5, 5 * 3600 + 1800}, "2025-01-02T03:04:05+05:30"},
  };
  // The last field is the UTC offset in seconds. An offset of 0 prints as "Z", and 5*3600+1800 =
  // 19800 seconds prints as "+05:30".
  for (const Case& c : cases) EXPECT_EQ(formatRfc3339(c.time), c.text);
}

TEST(FailureReport, AppendsRecordsWithLineFeedsOnly) {
  unit::ScratchDir dir;
  unit::WorkingDirectory cwd(dir.path());
  writeErrorLog("Update failed: manifest signature invalid");
  writeErrorLog("Panic: boom\nStack: a\nb");
  std::string log = unit::readFile(dir / "updater_crash.log");
  EXPECT_EQ(log.find('\r'), std::string::npos);
  // time line, message, empty line; twice, the older first
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on '\n' only, so any text after the last line feed would be dropped and not counted.
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(log.substr(start, end - start));
  // Each record is a time line, the message lines and a blank line. That gives 1+1+1 for the first
  // record and 1+3+1 for the three-line panic, 8 in all.
  ASSERT_EQ(lines.size(), 8u) << log;
  EXPECT_EQ(lines[0].size() >= 20, true);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][10], 'T');
  EXPECT_EQ(lines[1], "Update failed: manifest signature invalid");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[4], "Panic: boom");
  EXPECT_EQ(lines[6], "b");
  EXPECT_EQ(lines[7], "");
}

TEST(FailureReport, AnUnwritableLogIsSilentlyLost) {
  unit::ScratchDir dir;
  unit::WorkingDirectory cwd(dir.path());
  // A directory at the log path makes opening it as a file fail. The test passes as long as
  // writeErrorLog returns without throwing or aborting.
  unit::fs::create_directory(dir / "updater_crash.log");  // cannot be opened as a file
  writeErrorLog("Update failed: x");
  SUCCEED();
}
