#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dialog_test_support.h"
#include "dialogs/dialog_language.h"
#include "dialogs/pwd_dlg.h"
#include "platform_testing/codepage.h"
#include "pwd_model.h"

namespace {

using dialogs_test::controlOf;
using dialogs_test::parseTrace;
using platform_testing::Json;
using platform_testing::ScriptedDialogs;
using platform_testing::SystemLcid;

constexpr int kEdit = 207, kLabel = 208, kRetryLine = 209;

struct ShownPin {
  INT_PTR result;
  std::string pin;
  std::vector<Json> trace;
  std::vector<std::string> lines;
};

ShownPin showPin(const std::string& script, int retry, CPwdDlg& dialog) {
  ScriptedDialogs dialogs(script);
  dialog.m_nRetry = retry;
  const INT_PTR result = dialog.DoModal(GetActiveWindow());
  return {result, dialog.m_szPin, parseTrace(dialogs.trace()), dialogs.trace()};
}

ShownPin showPin(const std::string& script, int retry = -1) {
  CPwdDlg dialog;
  return showPin(script, retry, dialog);
}

TEST(PwdDlg, ReadsThePinOnOk) {
  SystemLcid english(0x0409);
  const ShownPin shown = showPin("type 123456\nok");
  EXPECT_EQ(IDOK, shown.result);
  EXPECT_EQ("123456", shown.pin);
  ASSERT_EQ(3u, shown.trace.size());
  const Json& view = shown.trace[0];
  EXPECT_EQ("CPwdDlg", view["dialog"].text);
  EXPECT_EQ("Please input usbkey pin", view["caption"].text);
  EXPECT_EQ(kEdit, view["focus"].asInt());
  EXPECT_EQ("usbkey pin:", controlOf(view, kLabel)["text"].text);
  EXPECT_EQ("OK", controlOf(view, IDOK)["text"].text);
  EXPECT_EQ("CANCEL", controlOf(view, IDCANCEL)["text"].text);
  EXPECT_FALSE(controlOf(view, kRetryLine)["visible"].boolean) << "no retry line at the first showing";
  EXPECT_EQ("password", controlOf(view, kEdit)["kind"].text);
  EXPECT_EQ("******", controlOf(shown.trace[1], kEdit)["text"].text);
}

TEST(PwdDlg, ThePinNeverReachesTheTrace) {
  const ShownPin shown = showPin("type 1234\ntype s3cr3t-pin\nok");
  EXPECT_EQ(IDOK, shown.result);
  for (const std::string& line : shown.lines) {
    EXPECT_EQ(std::string::npos, line.find("s3cr3t")) << line;
    EXPECT_EQ(std::string::npos, line.find("1234")) << line;
  }
}

struct EnableCase {
  const char* why;
  std::string text;
  bool okEnabled;
};

const EnableCase kEnabling[] = {
    {"empty", "", false},
    {"five characters", "12345", false},
    {"six characters", "123456", true},
    {"five characters of three bytes each count as five", "口令口令口", false},
    {"six wide characters", "口令口令口令", true},
    {"back to five after six", "12345", false},
};

TEST(PwdDlg, OkIsEnabledFromSixCharacters) {
  dialogs::PwdModel model(dialogs::kServerPin, -1);
  model.init();
  EXPECT_FALSE(model.view().find(IDOK)->enabled);
  for (const EnableCase& c : kEnabling) {
    SCOPED_TRACE(c.why);
    model.editText(kEdit, c.text);
    EXPECT_EQ(c.okEnabled, model.view().find(IDOK)->enabled);
  }
}

TEST(PwdDlg, OkWhileDisabledIsNotAPress) {
  const ShownPin shown = showPin("type 12345\nok\ntype 123456\nok");
  EXPECT_EQ(IDOK, shown.result);
  EXPECT_EQ("123456", shown.pin);
}

struct CutCase {
  const char* why;
  std::string typed;
  std::string pin;
};

TEST(PwdDlg, KeepsAtMost62CharactersOfThePin) {
  const std::string seventy(70, '7');
  const CutCase cases[] = {
      {"70 characters give their first 62", std::string(60, 'a') + "bcdefghijk", std::string(60, 'a') + "bc"},
      {"62 characters stay whole", std::string(62, 'x'), std::string(62, 'x')},
      {"a character is never cut in half", std::string(61, 'y') + "\xC3\xA9", std::string(61, 'y')},
      {"a two-byte character that fits", std::string(60, 'z') + "\xC3\xA9", std::string(60, 'z') + "\xC3\xA9"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.why);
    const ShownPin shown = showPin("type " + c.typed + "\nok");
    EXPECT_EQ(IDOK, shown.result);
    EXPECT_EQ(c.pin, shown.pin);
  }
}

TEST(PwdDlg, AnEmptyPinShowsTheErrorBoxAndStaysOpen) {
  SystemLcid english(0x0409);
  ScriptedDialogs dialogs("msgbox 1");
  dialogs::PwdModel model(dialogs::kServerPin, -1);
  model.init();
  model.editText(kEdit, "123456");
  model.editText(kEdit, "");
  model.press(IDOK);  // as the dialog's own handler sees an OK it was sent
  EXPECT_FALSE(model.result()) << "the dialog stays open";
  const std::vector<Json> trace = parseTrace(dialogs.trace());
  ASSERT_EQ(1u, trace.size());
  EXPECT_EQ("Password cannot be empty, please re-enter!", trace[0]["messageBox"]["text"].text);
  EXPECT_EQ("error", trace[0]["messageBox"]["caption"].text);
  EXPECT_EQ(16, trace[0]["messageBox"]["type"].asInt());
  model.editText(kEdit, "654321");
  model.press(IDOK);
  EXPECT_EQ(IDOK, model.result());
  EXPECT_STREQ("654321", model.pin());
}

TEST(PwdDlg, TheEditTextIsWipedWhenTheDialogEnds) {
  for (const char* end : {"ok", "cancel", "esc"}) {
    SCOPED_TRACE(end);
    dialogs::PwdModel model(dialogs::kServerPin, 2);
    model.init();
    model.editText(kEdit, "12345678");
    if (std::string(end) == "ok") model.press(IDOK);
    if (std::string(end) == "cancel") model.press(IDCANCEL);
    if (std::string(end) == "esc") model.close();
    ASSERT_TRUE(model.result());
    EXPECT_EQ("", model.view().find(kEdit)->text);
  }
}

TEST(PwdDlg, ACancelledShowingLeavesThePinReadLast) {
  CPwdDlg dialog;
  EXPECT_EQ(IDOK, showPin("type 123456\nok", -1, dialog).result);
  const ShownPin again = showPin("type 999999\ncancel", 2, dialog);
  EXPECT_EQ(IDCANCEL, again.result);
  EXPECT_EQ("123456", again.pin);
  dialog.wipePin();
  EXPECT_EQ(std::string(sizeof dialog.m_szPin, '\0'), std::string(dialog.m_szPin, sizeof dialog.m_szPin));
}

TEST(PwdDlg, TheDestructorWipesThePin) {
  alignas(CPwdDlg) unsigned char storage[sizeof(CPwdDlg)];
  auto* dialog = new (storage) CPwdDlg;
  std::memcpy(dialog->m_szPin, "123456", 7);
  const size_t offset = static_cast<size_t>(reinterpret_cast<unsigned char*>(dialog->m_szPin) - storage);
  dialog->~CPwdDlg();
  EXPECT_EQ(std::string(64, '\0'), std::string(reinterpret_cast<const char*>(storage + offset), 64));
}

struct RetryCase {
  const char* why;
  LCID lcid;
  int retry;
  const char* line;
};

const RetryCase kRetryLines[] = {
    {"three tries left, English", 0x0409, 3, "Password err,remaining attempts times is 3"},
    {"locked, English", 0x0409, 0, "Attempts times has been used up,Device locked!"},
    {"one try left, Simplified", 0x0804, 1, "口令错误，您的剩余尝试次数为 1"},
    {"locked, Traditional", 0x0404, 0, "嘗試次數已用完，該設備已鎖死!"},
    {"first showing has none", 0x0409, -1, ""},
};

// The retry texts are narrow texts: they pass through the ANSI code page on their way to
// the screen and must arrive whole under either code page.
void expectRetryLines(const char* locale) {
  platform_testing::AnsiCodePageLocale ansi(locale);
  if (!ansi.available()) GTEST_SKIP() << locale << " is not installed";
  for (const RetryCase& c : kRetryLines) {
    SCOPED_TRACE(c.why);
    SystemLcid lcid(c.lcid);
    const ShownPin shown = showPin("esc", c.retry);
    ASSERT_FALSE(shown.trace.empty());
    EXPECT_EQ(c.line, controlOf(shown.trace[0], kRetryLine)["text"].text);
    EXPECT_EQ(c.retry >= 0, controlOf(shown.trace[0], kRetryLine)["visible"].boolean);
  }
}

TEST(PwdDlg, RetryLineUnderUtf8) { expectRetryLines("C.UTF-8"); }

TEST(PwdDlg, RetryLineUnderGbk) { expectRetryLines("zh_CN.GBK"); }

TEST(PwdDlg, LockedShowsOnlyTheCentredTextAndEndsOnlyByEsc) {
  SystemLcid english(0x0409);
  dialogs::PwdModel model(dialogs::kServerPin, 0);
  model.init();
  const platform::DialogView& view = model.view();
  for (const int id : {IDOK, IDCANCEL, kLabel, kEdit}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(view.find(id)->visible);
  }
  EXPECT_FALSE(view.find(kEdit)->enabled);
  const platform::Control& line = *view.find(kRetryLine);
  EXPECT_TRUE(line.visible);
  EXPECT_EQ((276 - 275) / 2, line.x);
  EXPECT_EQ((86 - 11) / 2, line.y);

  const ShownPin shown = showPin("type 123456\nok\ncancel\nesc", 0);
  EXPECT_EQ(IDCANCEL, shown.result);
  EXPECT_EQ(2u, shown.trace.size()) << "no edit to type into, no button to press: only Esc acted";
}

TEST(PwdDlg, TemplateSizesAndPositions) {
  dialogs::PwdModel model(dialogs::kServerPin, 3);
  model.init();
  const platform::DialogView& view = model.view();
  EXPECT_EQ(206, view.templateId);
  EXPECT_EQ(276, view.width);
  EXPECT_EQ(86, view.height);
  dialogs_test::expectPlaced(view, {{IDOK, 30, 65, 53, 16}, {IDCANCEL, 179, 65, 57, 16},
                                    {kLabel, 28, 33, 71, 13}, {kEdit, 117, 31, 125, 14},
                                    {kRetryLine, 0, 7, 275, 11}});
}

TEST(PwdDlg, ChineseTextsOfBothScripts) {
  resetDialogLanguages();
  struct Step {
    LCID lcid;
    const char* caption;
    const char* label;
    const char* ok;
  };
  for (const Step& s : {Step{0x0804, "请输入USBKEY口令", "USBKEY口令：", "确定"},
                        Step{0x0C04, "請輸入USBKEY口令", "USBKEY口令：", "確定"}}) {
    SCOPED_TRACE(s.caption);
    SystemLcid lcid(s.lcid);
    const ShownPin shown = showPin("esc");
    EXPECT_EQ(s.caption, shown.trace.at(0)["caption"].text);
    EXPECT_EQ(s.label, controlOf(shown.trace.at(0), kLabel)["text"].text);
    EXPECT_EQ(s.ok, controlOf(shown.trace.at(0), IDOK)["text"].text);
  }
}

}  // namespace
