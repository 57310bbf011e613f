// The terminal's own prompts for the chooser and the PIN dialog: they say how to cancel, in
// the dialogs' language.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/posix.h"
#include "dialog_console_host.h"
#include "dialogs/cert_sel_dlg.h"
#include "dialogs/dialog_language.h"
#include "dialogs/pwd_dlg.h"
#include "platform/commdlg.h"
#include "platform_testing/dialogs.h"

namespace {

using platform_testing::SystemLcid;
using platform_testing::TerminalDialogs;

// For the object's life the process's dialogs are asked over pipes; shown() is what they said.
class Terminal {
 public:
  explicit Terminal(const std::string& answers) {
    int in[2], out[2];
    EXPECT_EQ(0, pipe(in));
    EXPECT_EQ(0, pipe(out));
    output_.reset(out[0]);
    EXPECT_TRUE(base::writeAll(in[1], answers));
    ::close(in[1]);  // after the answers the input ends
    previous_ = platform::setDialogHost(platform::makeConsoleHostOn(base::UniqueFd(in[0]), base::UniqueFd(out[1])));
  }
  ~Terminal() { (void)platform::setDialogHost(std::move(previous_)); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::string shown() {
    (void)platform::setDialogHost(std::move(previous_));  // closes the writing end
    std::string text;
    char bytes[4096];
    for (ssize_t got; (got = read(output_.get(), bytes, sizeof bytes)) > 0;) text.append(bytes, static_cast<size_t>(got));
    return text;
  }

 private:
  base::UniqueFd output_;
  std::unique_ptr<platform::DialogHost> previous_;
};

struct PromptCase {
  const char* why;
  LCID lcid;
  const char* pinPrompt;
  const char* tooShort;  // after a PIN of five characters
  const char* pinButtons;
  const char* rowPrompt;
};

const PromptCase kPrompts[] = {
    {"mainland: Simplified", 0x0804, "USBKEY口令：（不显示，Ctrl-D 取消） ", "至少要输入 6 个字符。\n",
     "[1] 确定（回车）  [2] 取消  q 取消：", "序号 1-2（回车：1），q 取消："},
    {"Taiwan: Traditional", 0x0404, "USBKEY口令：（不顯示，Ctrl-D 取消） ", "至少要輸入 6 個字元。\n",
     "[1] 確定（Enter）  [2] 取消  q 取消：", "序號 1-2（Enter：1），q 取消："},
    {"Hong Kong: Traditional", 0x0C04, "USBKEY口令：（不顯示，Ctrl-D 取消） ", "至少要輸入 6 個字元。\n",
     "[1] 確定（Enter）  [2] 取消  q 取消：", "序號 1-2（Enter：1），q 取消："},
    {"Singapore at program start: the dialogs' Simplified", 0x1004, "USBKEY口令：（不显示，Ctrl-D 取消） ",
     "至少要输入 6 个字符。\n", "[1] 确定（回车）  [2] 取消  q 取消：", "序号 1-2（回车：1），q 取消："},
    {"United States: English", 0x0409, "usbkey pin: (not shown, Ctrl-D to cancel) ", "Enter at least 6 characters.\n",
     "[1] OK (Enter)  [2] CANCEL  q to cancel: ", "Row 1-2 (Enter: 1), q to cancel: "},
    {"another language: English", 0x0407, "usbkey pin: (not shown, Ctrl-D to cancel) ",
     "Enter at least 6 characters.\n", "[1] OK (Enter)  [2] CANCEL  q to cancel: ",
     "Row 1-2 (Enter: 1), q to cancel: "},
};

TEST(ConsolePrompts, SayHowToCancelInTheDialogsLanguage) {
  for (const PromptCase& c : kPrompts) {
    SCOPED_TRACE(c.why);
    resetDialogLanguages();
    SystemLcid lcid(c.lcid);
    {
      Terminal terminal("12345\n1234567\nq\n");  // too short, a PIN, then cancel at the buttons
      CPwdDlg pin;
      EXPECT_EQ(IDCANCEL, pin.DoModal());
      const std::string shown = terminal.shown();
      EXPECT_NE(std::string::npos, shown.find(std::string(c.pinPrompt) + c.tooShort + c.pinPrompt)) << shown;
      EXPECT_NE(std::string::npos, shown.find(c.pinButtons)) << shown;
    }
    {
      Terminal terminal("q\n");
      const std::vector<std::u16string> rows = {u"0:RSA:Alice:Root CA", u"1:SM2:Bob:SM2 Root"};
      CCertifySelDlg chooser;
      chooser.m_pRows = &rows;
      EXPECT_EQ(IDCANCEL, chooser.DoModal());
      const std::string shown = terminal.shown();
      EXPECT_NE(std::string::npos, shown.find(c.rowPrompt)) << shown;
    }
  }
}

// A dialog run on a thread of its own while the test plays the user at the terminal; a
// dialog still open when the test is done (an answer was not taken) ends as cancelled.
template <class Dialog>
class OpenDialog {
 public:
  explicit OpenDialog(Dialog& dialog) : thread_([this, &dialog] { result_ = dialog.DoModal(); }) {}
  ~OpenDialog() { end(); }
  INT_PTR end() {
    if (thread_.joinable()) {
      if (::testing::Test::HasFailure()) platform::dialogHost().cancelOpenDialog();
      thread_.join();
    }
    return result_;
  }

 private:
  INT_PTR result_ = 0;
  std::thread thread_;
};

// Two Enter presses typed while no dialog was open chose row 1 and pressed OK, so a page's
// signature was made with no one choosing; the PIN prompt took keys typed ahead the same way.
TEST(ConsolePrompts, KeysTypedBeforeAPromptDoNotAnswerIt) {
  resetDialogLanguages();
  SystemLcid english(0x0409);
  {
    TerminalDialogs terminal;
    ASSERT_TRUE(terminal.typeAhead("\n\n"));
    const std::vector<std::u16string> rows = {u"0:RSA:Alice:Root CA", u"1:RSA:Bob:Root CA"};
    CCertifySelDlg chooser;
    chooser.m_pRows = &rows;
    chooser.m_nSelected = -1;
    OpenDialog open(chooser);
    EXPECT_TRUE(terminal.waitFor("Row 1-2 (Enter: 1), q to cancel: "));
    EXPECT_TRUE(terminal.type("2\n"));
    EXPECT_TRUE(terminal.waitFor("[1] OK (Enter)  [2] CANCEL  q to cancel: "));
    EXPECT_TRUE(terminal.type("1\n"));
    EXPECT_EQ(IDOK, open.end());
    EXPECT_EQ(1, chooser.m_nSelected) << terminal.shown();
  }
  TerminalDialogs terminal;
  ASSERT_TRUE(terminal.typeAhead("hunter00\n\n"));
  CPwdDlg pin;
  OpenDialog open(pin);
  EXPECT_TRUE(terminal.waitFor("usbkey pin: (not shown, Ctrl-D to cancel) "));
  EXPECT_TRUE(terminal.type("hunter22\n"));
  EXPECT_TRUE(terminal.waitFor("[1] OK (Enter)  [2] CANCEL  q to cancel: "));
  EXPECT_TRUE(terminal.type("\n"));
  EXPECT_EQ(IDOK, open.end());
  EXPECT_STREQ("hunter22", pin.m_szPin);
}

// A PIN of five characters left only "[1] CANCEL  q to cancel:" with no reason given.
TEST(ConsolePrompts, AShortPinIsAskedAgainWithTheReason) {
  resetDialogLanguages();
  SystemLcid english(0x0409);
  TerminalDialogs terminal;
  CPwdDlg pin;
  OpenDialog open(pin);
  EXPECT_TRUE(terminal.waitFor("usbkey pin: (not shown, Ctrl-D to cancel) "));
  EXPECT_TRUE(terminal.type("12345\n"));
  EXPECT_TRUE(terminal.waitFor("Enter at least 6 characters."));
  EXPECT_TRUE(terminal.waitFor("usbkey pin: (not shown, Ctrl-D to cancel) "));
  EXPECT_TRUE(terminal.type("123456\n"));
  EXPECT_TRUE(terminal.waitFor("[1] OK (Enter)  [2] CANCEL  q to cancel: "));
  EXPECT_TRUE(terminal.type("\n"));
  EXPECT_EQ(IDOK, open.end());
  EXPECT_STREQ("123456", pin.m_szPin);
  EXPECT_EQ(std::string::npos, terminal.shown().find("12345")) << "the PIN is not shown";
}

// What the PIN prompt says works: the input ended there cancels the dialog.
TEST(ConsolePrompts, EndingTheInputAtThePinCancels) {
  SystemLcid english(0x0409);
  Terminal terminal("");
  CPwdDlg pin;
  EXPECT_EQ(IDCANCEL, pin.DoModal());
  EXPECT_EQ('\0', pin.m_szPin[0]);
}

// The empty-PIN box and the file-open dialog speak the same language.
TEST(ConsolePrompts, MessageBoxAndFileOpenFollowTheLanguage) {
  SystemLcid mainland(0x0804);
  Terminal terminal("\n\n");
  EXPECT_EQ(IDOK, platform::dialogHost().messageBox(
                      {"口令不能为空，请重新输入！", "错误", MB_ICONERROR, platform::TextLanguage::SimplifiedChinese}));
  OPENFILENAMEW open{};
  char16_t path[260] = {};
  open.lpstrFile = path;
  open.nMaxFile = 260;
  EXPECT_FALSE(GetOpenFileNameW(&open));
  const std::string shown = terminal.shown();
  EXPECT_NE(std::string::npos, shown.find("[回车] 确定")) << shown;
  EXPECT_NE(std::string::npos, shown.find("文件路径（空行取消）：")) << shown;
}

}  // namespace
