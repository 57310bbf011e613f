#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/test_support.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"

using testing_support::DiagnosticsRecorder;

TEST(Diagnostics, DroppedWithoutCallback) {
  DiagnosticsRecorder recorder;
  const vcore_log_callback recording = vcore_log_getCallback();
  vcore_log_setCallback(nullptr);
  vcore_log_printf("vcore_misc_win", 31, "dropped");
  SetLastError(87);
  vcore_log_win32Error("MultiByteToWideChar", "vcore_misc_win", 40);
  // Neither reaches a callback installed afterwards, nor one installed before.
  vcore_log_setCallback(recording);
  vcore_log_printf("vcore_misc_win", 32, "kept");
  EXPECT_EQ(std::vector<std::string>{"(vcore_misc_win 32)kept"}, recorder.lines());
}

TEST(Diagnostics, PrefixesSourceAndLine) {
  DiagnosticsRecorder recorder;
  vcore_log_printf("vcore_misc_win", 31, "x");
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ("(vcore_misc_win 31)x", recorder.lines()[0]);
}

TEST(Diagnostics, LongMessageIsCutTo8190Characters) {
  DiagnosticsRecorder recorder;
  const std::string message(10000, 'm');
  vcore_log_printf("f", 1, "%s", message.c_str());
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ(8190u, recorder.lines()[0].size());
  EXPECT_EQ(0u, recorder.lines()[0].find("(f 1)mmm"));
}

TEST(Diagnostics, Win32ErrorNamesCodeAndCall) {
  DiagnosticsRecorder recorder;
  SetLastError(87);
  vcore_log_win32Error("MultiByteToWideChar", "vcore_misc_win", 40);
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ("(vcore_misc_win 40) 87, MultiByteToWideChar", recorder.lines()[0]);
  // The code is printed as a signed int: CryptoAPI's NTE_* codes read negative.
  SetLastError(0x80090008);
  vcore_log_win32Error("CryptCreateHash", "vcore_misc_win", 41);
  ASSERT_EQ(2u, recorder.lines().size());
  EXPECT_EQ("(vcore_misc_win 41) -2146893816, CryptCreateHash", recorder.lines()[1]);
}

TEST(Diagnostics, Win32ErrorIsCutTo2046Characters) {
  DiagnosticsRecorder recorder;
  const std::string call(3000, 'c');
  vcore_log_win32Error(call.c_str(), "f", 1);
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_EQ(2046u, recorder.lines()[0].size());
}

TEST(Diagnostics, FormatReturnsTheWholeText) {
  for (size_t length : {0u, 2046u, 2047u, 5000u, 70000u}) {
    SCOPED_TRACE(length);
    const std::string body(length, 'z');
    char* text = vcore_str_format("%s", body.c_str());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(body, text);
    vcore_free(text);
  }
}

TEST(ErrorTable, KnowsItsCodes) {
  EXPECT_STREQ("bad argument", vcore_error_text(VCORE_ERR_ARG));
  EXPECT_EQ(-110004, VCORE_ERR_BASE64_CHAR);
  EXPECT_EQ(nullptr, vcore_error_text(12345));
}

TEST(Memory, BlocksAreZeroed) {
  auto* block = static_cast<unsigned char*>(vcore_malloc(4096));
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(0, block[i]);
  vcore_free(block);
  vcore_free(nullptr);
}

TEST(MemoryDeathTest, ExhaustionEndsWithCode111) {
  EXPECT_EXIT(vcore_malloc(static_cast<size_t>(1) << 62), ::testing::ExitedWithCode(111), "");
  // C++ allocation failures reach the same exit through the new-handler.
  const std::new_handler handler = std::get_new_handler();
  ASSERT_NE(nullptr, handler);
  EXPECT_EXIT(handler(), ::testing::ExitedWithCode(111), "");
}
