/*
 * Tests ArgCheck by making record its reporter, which formats each report into a shared list, and
 * then checking both the pass or fail result and the exact text. A table drives one check per row.
 * Further tests chain several checks: only the first failure reports, the file comes without its
 * directory and the line is the caller's, and silent checks report nothing.
 */
#include "base/arg_check.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

using base::ArgCheck;
using base::ArgFault;

namespace {

struct Report {
  std::string file;
  int line;
  std::string text;
};
// Each test clears this list first, since all tests share it.
std::vector<Report> gReports;

void record(const char* sourceFile, int line, const char* format, ...) {
  // vsnprintf cuts a report longer than 255 characters; the texts tested are far shorter.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gReports.push_back({sourceFile, line, text});
}

// Only its address is used, as a pointer that is not null.
const int kSomething = 0;

struct CheckCase {
  const char* why;
  ArgCheck& (*run)(ArgCheck&);
  bool passes;
  const char* text;  // reported when the check fails
};
// Rows test both sides of each boundary, e.g. atLeast(96, 97) fails and atLeast(97, 97) passes,
// and positive(0) fails while notNegative(0) passes.
const CheckCase kChecks[] = {
    {"a null pointer", [](ArgCheck& c) -> ArgCheck& { return c.notNull(static_cast<const int*>(nullptr), "p"); },
     false, "op arg p is NULL"},
    {"a pointer", [](ArgCheck& c) -> ArgCheck& { return c.notNull(&kSomething, "p"); }, true, ""},
    {"zero is not positive", [](ArgCheck& c) -> ArgCheck& { return c.positive(0, "len"); }, false,
     "op arg len is <= 0"},
    {"one is positive", [](ArgCheck& c) -> ArgCheck& { return c.positive(1, "len"); }, true, ""},
    {"minus one is negative", [](ArgCheck& c) -> ArgCheck& { return c.notNegative(-1, "start"); }, false,
     "op arg start is < 0"},
    {"zero is not negative", [](ArgCheck& c) -> ArgCheck& { return c.notNegative(0, "start"); }, true, ""},
    {"no text", [](ArgCheck& c) -> ArgCheck& { return c.notEmpty(nullptr, "name"); }, false,
     "op arg name is NULL or length 0"},
    {"an empty text", [](ArgCheck& c) -> ArgCheck& { return c.notEmpty("", "name"); }, false,
     "op arg name is NULL or length 0"},
    {"a text", [](ArgCheck& c) -> ArgCheck& { return c.notEmpty("x", "name"); }, true, ""},
    {"no buffer", [](ArgCheck& c) -> ArgCheck& { return c.notEmpty(static_cast<const int*>(nullptr), 4, "der"); },
     false, "op arg der is NULL or length 0"},
    {"a buffer of length 0", [](ArgCheck& c) -> ArgCheck& { return c.notEmpty(&kSomething, 0, "der"); }, false,
     "op arg der is NULL or length 0"},
    {"a buffer", [](ArgCheck& c) -> ArgCheck& { return c.notEmpty(&kSomething, 1, "der"); }, true, ""},
    {"below a minimum", [](ArgCheck& c) -> ArgCheck& { return c.atLeast(96, 97, "cipherLen"); }, false,
     "op arg cipherLen is < 97"},
    {"at the minimum", [](ArgCheck& c) -> ArgCheck& { return c.atLeast(97, 97, "cipherLen"); }, true, ""},
    {"a condition with a fault's text",
     [](ArgCheck& c) -> ArgCheck& { return c.require(false, ArgFault::kNull, "password or out"); }, false,
     "op arg password or out is NULL"},
};

}  // namespace

TEST(ArgCheck, EachCheckAndItsText) {
  for (const auto& c : kChecks) {
    SCOPED_TRACE(c.why);
    gReports.clear();
    ArgCheck check(record, "op");
    // The chain converts to bool, true only when every check in it passed.
    EXPECT_EQ(c.passes, static_cast<bool>(c.run(check)));
    if (c.passes) {
      EXPECT_TRUE(gReports.empty());
      continue;
    }
    // ASSERT ends the case before gReports[0] is read when no report came.
    ASSERT_EQ(1u, gReports.size());
    EXPECT_EQ(c.text, gReports[0].text);
  }
}

TEST(ArgCheck, OnlyTheFirstFailureIsReported) {
  gReports.clear();
  const bool ok = static_cast<bool>(
      ArgCheck(record, "op").notNull(&kSomething, "a").positive(0, "b").notNull(static_cast<int*>(nullptr), "c"));
  EXPECT_FALSE(ok);
  ASSERT_EQ(1u, gReports.size());
  EXPECT_EQ("op arg b is <= 0", gReports[0].text);
}

TEST(ArgCheck, ReportsFromTheCallersFileAndLine) {
  gReports.clear();
  // The report must carry the line of the statement below, where the check is made.
  const int line = __LINE__ + 1;
  (void)static_cast<bool>(ArgCheck(record, "op").positive(-1, "n"));
  ASSERT_EQ(1u, gReports.size());
  EXPECT_EQ("arg_check_test.cpp", gReports[0].file);  // the name alone, as __FILE_NAME__ has it
  EXPECT_EQ(line, gReports[0].line);
}

TEST(ArgCheck, SilentChecksFailWithoutAReport) {
  gReports.clear();
  // Silent checks still give false on a failure, as positive(0) does here, but they add nothing to
  // gReports.
  EXPECT_FALSE(static_cast<bool>(ArgCheck::silent().notNull(&kSomething).positive(0)));
  EXPECT_TRUE(static_cast<bool>(ArgCheck::silent().notNull(&kSomething).positive(1)));
  EXPECT_TRUE(gReports.empty());
}
