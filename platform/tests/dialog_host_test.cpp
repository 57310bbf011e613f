#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/posix.h"
#include "dialog_console_host.h"
#include "platform/commdlg.h"
#include "platform/dialog_host.h"
#include "platform_testing/codepage.h"
#include "platform_testing/dialogs.h"
#include "support/pkcs11_fixture.h"
#include "support/recording_dialog_host.h"
#include "support/test_support.h"

namespace {

using platform::Control;
using platform::ControlKind;
using platform_testing::Json;
using platform_testing::parseJson;
using platform_testing::ScriptedDialogs;

// A dialog with a list, a password edit, a plain edit and a button that starts disabled; it
// ends on OK or Cancel, on Esc, or on the extra button 7.
Control makeControl(int id, ControlKind kind, const std::string& text = "") {
  Control control;
  control.id = id;
  control.kind = kind;
  control.text = text;
  return control;
}

class FakeModel final : public platform::DialogModel {
 public:
  void init() override {
    view_.name = "FakeDlg";
    view_.caption = "Fake \"quoted\"";
    Control ok = makeControl(IDOK, ControlKind::Button, "OK");
    ok.isDefault = true;
    Control cancel = makeControl(IDCANCEL, ControlKind::Button, "Cancel");
    Control seven = makeControl(7, ControlKind::Button, "Seven");
    seven.enabled = false;
    Control list = makeControl(10, ControlKind::List);
    list.columns = {"Name", "Issuer"};
    list.rows = {{"Alice", "Root CA"}, {"Bob", "Sub CA"}};
    list.selected = 0;
    Control secret = makeControl(11, ControlKind::PasswordEdit);
    Control plain = makeControl(12, ControlKind::Edit);
    view_.controls = {ok, cancel, seven, list, secret, plain};
    view_.focus = 10;
  }
  const platform::DialogView& view() const override { return view_; }
  void press(int id) override {
    if (id == IDOK || id == IDCANCEL || id == 7) result_ = id;
  }
  void editText(int id, const std::string& text) override {
    view_.find(id)->text = text;
    view_.find(7)->enabled = !text.empty();
  }
  void selectRow(int id, int row) override { view_.find(id)->selected = row; }
  void close() override { result_ = IDCANCEL; }
  std::optional<INT_PTR> result() const override { return result_; }

 private:
  platform::DialogView view_;
  std::optional<INT_PTR> result_;
};

std::vector<Json> parseTrace(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const std::string& line : lines) {
    std::optional<Json> json = parseJson(line);
    EXPECT_TRUE(json) << line;
    if (json) out.push_back(std::move(*json));
  }
  return out;
}

const Json* controlOf(const Json& view, int id) {
  for (const Json& control : view["controls"].items)
    if (control["id"].asInt() == id) return &control;
  return nullptr;
}

TEST(ScriptedHost, TracesEveryStateAndEndsAsTheModelSays) {
  ScriptedDialogs dialogs("# choose Bob and type the PIN\n\nselect 1\ntype 12345\xE4\xB8\xAD\nok\n");
  FakeModel model;
  EXPECT_EQ(IDOK, platform::dialogHost().runModal(model));

  const std::vector<Json> trace = parseTrace(dialogs.trace());
  ASSERT_EQ(4u, trace.size());  // initial view, after select, after type, result
  EXPECT_EQ("FakeDlg", trace[0]["dialog"].text);
  EXPECT_EQ("Fake \"quoted\"", trace[0]["caption"].text);
  EXPECT_EQ(10, trace[0]["focus"].asInt());
  const Json& list = *controlOf(trace[0], 10);
  EXPECT_EQ("list", list["kind"].text);
  EXPECT_EQ("Root CA", list["rows"][0][1].text);
  EXPECT_EQ("Issuer", list["columns"][1].text);
  EXPECT_EQ(0, list["selected"].asInt());
  EXPECT_TRUE((*controlOf(trace[0], IDOK))["default"].boolean);
  EXPECT_FALSE((*controlOf(trace[0], 7))["enabled"].boolean);
  EXPECT_EQ(1, (*controlOf(trace[1], 10))["selected"].asInt());
  const Json& secret = *controlOf(trace[2], 11);
  EXPECT_EQ("password", secret["kind"].text);
  EXPECT_EQ("******", secret["text"].text) << "one star per character, the PIN itself never";
  EXPECT_EQ(1, trace[3]["result"].asInt());
  for (const std::string& line : dialogs.trace()) EXPECT_EQ(std::string::npos, line.find("12345"));
}

TEST(ScriptedHost, LinesThatDoNothingArePassedOverAndAnEmptyScriptEndsAsEsc) {
  // A disabled button cannot be pressed; "file" answers no dialog; then nothing is left.
  ScriptedDialogs dialogs("press 7\nfile /tmp/x\nbogus\nselect x\n");
  FakeModel model;
  EXPECT_EQ(IDCANCEL, platform::dialogHost().runModal(model));
  ASSERT_EQ(2u, dialogs.trace().size());
  EXPECT_EQ(2, parseJson(dialogs.trace()[1]).value()["result"].asInt());
}

TEST(ScriptedHost, TypeTargetsTheFirstVisibleEditAndMayBeEmpty) {
  ScriptedDialogs dialogs("type\npress 7\ntype x\npress 7\n");
  FakeModel model;
  EXPECT_EQ(7, platform::dialogHost().runModal(model));
  const std::vector<Json> trace = parseTrace(dialogs.trace());
  ASSERT_EQ(4u, trace.size()) << "the press of the still disabled button is not an action";
  EXPECT_EQ("*", (*controlOf(trace[2], 11))["text"].text);
}

TEST(ScriptedHost, MessageBoxesTakeTheirAnswerOnlyFromAMsgboxLine) {
  ScriptedDialogs dialogs("msgbox 2\nok\n");
  EXPECT_EQ(IDCANCEL, MessageBoxW(nullptr, u"Text", u"Caption", MB_ICONERROR));
  EXPECT_EQ(IDOK, MessageBoxA(nullptr, "Next", "Caption", MB_OK)) << "the \"ok\" line is not consumed";
  FakeModel model;
  EXPECT_EQ(IDOK, platform::dialogHost().runModal(model));
  const std::vector<Json> trace = parseTrace(dialogs.trace());
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ("Text", trace[0]["messageBox"]["text"].text);
  EXPECT_EQ("Caption", trace[0]["messageBox"]["caption"].text);
  EXPECT_EQ(16, trace[0]["messageBox"]["type"].asInt());
  EXPECT_EQ(2, trace[0]["result"].asInt());
  EXPECT_EQ(1, trace[1]["result"].asInt());
}

TEST(ScriptedHost, CancelFromAnotherThreadEndsAWaitingDialog) {
  ScriptedDialogs dialogs("wait\nok\n");
  FakeModel model;
  const auto start = std::chrono::steady_clock::now();
  std::thread exitThread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::dialogHost().cancelOpenDialog();
  });
  EXPECT_EQ(IDCANCEL, platform::dialogHost().runModal(model));
  exitThread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  FakeModel next;  // the cancel ended one dialog; the next one reads the script again
  EXPECT_EQ(IDOK, platform::dialogHost().runModal(next));
}

TEST(ScriptedHost, ChosenFromTheEnvironmentAppendsItsTraceToAFile) {
  testing_support::TempDir folder;
  testing_support::writeFile(folder / "script", "cancel\n");
  testing_support::writeFile(folder / "trace", "{\"earlier\":true}\n");
  const testing_support::ScopedEnv script("VELMO_DIALOG_SCRIPT", (folder / "script").string());
  const testing_support::ScopedEnv traceFile("VELMO_DIALOG_TRACE", (folder / "trace").string());
  // Chosen anew from these variables; the host before comes back at the end.
  const DialogHostScope chosenHere(nullptr);
  FakeModel model;
  EXPECT_EQ(IDCANCEL, platform::dialogHost().runModal(model));
  const std::string trace = testing_support::readFile(folder / "trace");
  EXPECT_EQ(0u, trace.find("{\"earlier\":true}\n{\"dialog\":\"FakeDlg\""));
  EXPECT_NE(std::string::npos, trace.find("{\"dialog\":\"FakeDlg\",\"result\":2}\n"));
}

TEST(CancellingHost, CancelsAndSaysWhy) {
  unsetenv("VELMO_DIALOG_SCRIPT");
  testing::internal::CaptureStderr();
  FakeModel model;
  // Standard input of a test is not a terminal, so no host can ask anybody.
  if (isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  EXPECT_EQ(IDCANCEL, platform::dialogHost().runModal(model));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("FakeDlg"));
}

// The 520-character buffer of the signing server's file-open request.
constexpr DWORD kPathBuffer = 520;
constexpr char16_t kFilters[] = u"All(*.*)\0*.*\0Text(*.txt)\0*.TXT\0";

struct FileOpenCase {
  const char* why;
  std::string script;  // "%s" stands for the test's folder
  DWORD flags;
  DWORD bufferSize;
  BOOL result;
  std::string chosen;  // relative to the folder
};

TEST(GetOpenFileNameW, AnswersOnlyWithAPathThatKeepsTheFlagsAndFits) {
  testing_support::TempDir folder;
  testing_support::writeFile(folder / "a.txt", "x");
  const std::string root = folder.path().string();
  const std::string existing = root + "/a.txt";
  const DWORD mustExist = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  const FileOpenCase cases[] = {
      {"an existing file", "file " + existing, mustExist, kPathBuffer, TRUE, "/a.txt"},
      {"cancelled", "file-cancel", mustExist, kPathBuffer, FALSE, ""},
      {"no script line left", "", mustExist, kPathBuffer, FALSE, ""},
      {"a missing file with OFN_FILEMUSTEXIST", "file " + root + "/missing.txt", mustExist, kPathBuffer, FALSE, ""},
      {"a missing file in an existing folder, path only", "file " + root + "/new.txt", OFN_PATHMUSTEXIST,
       kPathBuffer, TRUE, "/new.txt"},
      {"a missing folder with OFN_PATHMUSTEXIST", "file " + root + "/no/new.txt", OFN_PATHMUSTEXIST, kPathBuffer,
       FALSE, ""},
      {"a folder is not a file", "file " + root, mustExist, kPathBuffer, FALSE, ""},
      {"the path and its terminator fill the buffer exactly", "file " + existing, mustExist,
       static_cast<DWORD>(existing.size() + 1), TRUE, "/a.txt"},
      {"the terminator does not fit", "file " + existing, mustExist, static_cast<DWORD>(existing.size()), FALSE,
       ""},
  };
  for (const FileOpenCase& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedDialogs dialogs(c.script);
    std::vector<char16_t> buffer(kPathBuffer + 1, u'#');
    buffer[0] = u'\0';
    OPENFILENAMEW request{sizeof(OPENFILENAMEW), nullptr, kFilters, 1, buffer.data(), c.bufferSize, c.flags};
    EXPECT_EQ(c.result, GetOpenFileNameW(&request));
    if (c.result) {
      const std::string expected = root + c.chosen;
      EXPECT_EQ(std::u16string(expected.begin(), expected.end()), std::u16string(buffer.data()));
    } else {
      EXPECT_EQ(u'\0', buffer[0]) << "nothing is written";
    }
  }
}

TEST(GetOpenFileNameW, PassesFiltersIndexAndFlagsToTheHost) {
  ScriptedDialogs dialogs("file-cancel\n");
  char16_t buffer[kPathBuffer] = {};
  OPENFILENAMEW request{sizeof(OPENFILENAMEW), nullptr, kFilters, 2, buffer, kPathBuffer,
                        OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST};
  EXPECT_EQ(FALSE, GetOpenFileNameW(&request));
  ASSERT_EQ(1u, dialogs.trace().size());
  const Json trace = parseJson(dialogs.trace()[0]).value();
  const Json& filters = trace["fileOpen"]["filters"];
  ASSERT_EQ(2u, filters.items.size());
  EXPECT_EQ("All(*.*)", filters[0][0].text);
  EXPECT_EQ("*.*", filters[0][1].text);
  EXPECT_EQ("Text(*.txt)", filters[1][0].text);
  EXPECT_EQ("*.TXT", filters[1][1].text);
  EXPECT_EQ(2, trace["fileOpen"]["filterIndex"].asInt());
  EXPECT_EQ(6144, trace["fileOpen"]["flags"].asInt());
  EXPECT_TRUE(trace["result"].isNull());
}

TEST(GetOpenFileNameW, RefusesARequestWithoutABuffer) {
  ScriptedDialogs dialogs("file /tmp\n");
  OPENFILENAMEW request{sizeof(OPENFILENAMEW), nullptr, kFilters, 1, nullptr, kPathBuffer, 0};
  EXPECT_EQ(FALSE, GetOpenFileNameW(&request));
  EXPECT_EQ(FALSE, GetOpenFileNameW(nullptr));
  EXPECT_TRUE(dialogs.trace().empty());
}

struct LocaleCase {
  const char* why;
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  LCID lcid;
};

const LocaleCase kLocales[] = {
    {"Taiwan", nullptr, nullptr, "zh_TW.UTF-8", 0x0404},
    {"mainland, GBK", nullptr, nullptr, "zh_CN.GBK", 0x0804},
    {"Hong Kong", nullptr, nullptr, "zh_HK.UTF-8", 0x0C04},
    {"Singapore", nullptr, nullptr, "zh_SG", 0x1004},
    {"Macao with a modifier", nullptr, nullptr, "zh_MO@euro", 0x1404},
    {"plain Chinese without a region", nullptr, nullptr, "zh", 0x0409},
    {"English", nullptr, nullptr, "en_GB.UTF-8", 0x0409},
    {"the C locale", nullptr, nullptr, "C", 0x0409},
    {"nothing set", nullptr, nullptr, nullptr, 0x0409},
    {"LC_MESSAGES before LANG", nullptr, "zh_TW.UTF-8", "en_US.UTF-8", 0x0404},
    {"LC_ALL before everything", "zh_CN.UTF-8", "zh_TW.UTF-8", "en_US.UTF-8", 0x0804},
    {"an empty LC_ALL counts as unset", "", nullptr, "zh_HK", 0x0C04},
};

void setOrUnset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(GetSystemDefaultLCID, FollowsTheProcessLocale) {
  const testing_support::ScopedEnv lcAll("LC_ALL", std::nullopt), lcMessages("LC_MESSAGES", std::nullopt),
      lang("LANG", std::nullopt);
  for (const LocaleCase& c : kLocales) {
    SCOPED_TRACE(c.why);
    setOrUnset("LC_ALL", c.lcAll);
    setOrUnset("LC_MESSAGES", c.lcMessages);
    setOrUnset("LANG", c.lang);
    EXPECT_EQ(c.lcid, GetSystemDefaultLCID());
  }
}

TEST(GetSystemDefaultLCID, CanBeInjected) {
  const testing_support::ScopedEnv lcAll("LC_ALL", "zh_TW.UTF-8");
  {
    platform_testing::SystemLcid injected(0x1004);
    EXPECT_EQ(0x1004u, GetSystemDefaultLCID());
  }
  EXPECT_EQ(0x0404u, GetSystemDefaultLCID());
}

TEST(MessageBoxA, ReadsItsTextsInTheAnsiCodePage) {
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  if (!gbk.available()) GTEST_SKIP() << "zh_CN.GBK is not installed";
  ScriptedDialogs dialogs("");
  EXPECT_EQ(IDOK, MessageBoxA(nullptr, "\xB4\xED\xCE\xF3", "\xB4\xED\xCE\xF3", MB_ICONERROR));  // 错误 in GBK
  const Json trace = parseJson(dialogs.trace().at(0)).value();
  EXPECT_EQ("\xE9\x94\x99\xE8\xAF\xAF", trace["messageBox"]["text"].text);
}


// The console host over pipes in place of the terminal.
class ConsolePipes {
 public:
  ConsolePipes() {
    int in[2], out[2];
    EXPECT_EQ(0, pipe(in));
    EXPECT_EQ(0, pipe(out));
    feed_.reset(in[1]);
    output_.reset(out[0]);
    host_ = platform::makeConsoleHostOn(base::UniqueFd(in[0]), base::UniqueFd(out[1]));
  }
  platform::DialogHost& host() { return *host_; }
  void type(const std::string& answers) { ASSERT_TRUE(base::writeAll(feed_.get(), answers)); }
  void endInput() { feed_.reset(); }
  std::string shown() {
    host_.reset();  // closes the writing end
    std::string text;
    char bytes[4096];
    for (ssize_t got; (got = read(output_.get(), bytes, sizeof bytes)) > 0;) text.append(bytes, static_cast<size_t>(got));
    return text;
  }

 private:
  base::UniqueFd feed_, output_;
  std::unique_ptr<platform::DialogHost> host_;
};

TEST(ConsoleHost, AsksForARowTheTextAndAButton) {
  ConsolePipes console;
  console.type("2\nsecret\n3\n");  // Bob, the text, then the third pressable button (7)
  FakeModel model;
  EXPECT_EQ(7, console.host().runModal(model));
  EXPECT_EQ(1, model.view().find(10)->selected);
  EXPECT_EQ("secret", model.view().find(11)->text);
  const std::string shown = console.shown();
  EXPECT_NE(std::string::npos, shown.find("Fake \"quoted\""));
  EXPECT_NE(std::string::npos, shown.find("Alice | Root CA"));
  EXPECT_EQ(std::string::npos, shown.find("secret"));
}

TEST(ConsoleHost, EnterTakesTheSelectedRowAndTheDefaultButton) {
  ConsolePipes console;
  console.type("\n\n\n");
  FakeModel model;
  EXPECT_EQ(IDOK, console.host().runModal(model));
  EXPECT_EQ(0, model.view().find(10)->selected);
}

TEST(ConsoleHost, WrongAnswersAreAskedAgain) {
  ConsolePipes console;
  console.type("9\nx\n1\n\n7\n2\n");  // no row 9 or x; no button 7
  FakeModel model;
  EXPECT_EQ(IDCANCEL, console.host().runModal(model));
  EXPECT_EQ(0, model.view().find(10)->selected);
}

TEST(ConsoleHost, EndOfInputOrQuitIsEsc) {
  {
    ConsolePipes console;
    console.type("1\n");
    console.endInput();
    FakeModel model;
    EXPECT_EQ(IDCANCEL, console.host().runModal(model));
  }
  ConsolePipes console;
  console.type("q\n");
  FakeModel model;
  EXPECT_EQ(IDCANCEL, console.host().runModal(model));
}

TEST(ConsoleHost, CancelFromAnotherThreadEndsTheQuestion) {
  ConsolePipes console;
  FakeModel model;
  std::thread exitThread([&console] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    console.host().cancelOpenDialog();
  });
  EXPECT_EQ(IDCANCEL, console.host().runModal(model));
  exitThread.join();
}

TEST(ConsoleHost, FileOpenAndMessageBox) {
  ConsolePipes console;
  console.type("/tmp/a.txt\n\n\n");
  EXPECT_EQ("/tmp/a.txt", console.host().openFile({{{"All(*.*)", "*.*"}}, 1, 0}).value_or(""));
  EXPECT_FALSE(console.host().openFile({{{"All(*.*)", "*.*"}}, 1, 0}));
  EXPECT_EQ(IDOK, console.host().messageBox({"Password cannot be empty", "error", MB_ICONERROR}));
  const std::string shown = console.shown();
  EXPECT_NE(std::string::npos, shown.find("All(*.*)"));
  EXPECT_NE(std::string::npos, shown.find("Password cannot be empty"));
}

// A path typed while no dialog was open answered the next file-open dialog, and an Enter the
// next message box.
TEST(ConsoleHost, KeysTypedBeforeAPromptDoNotAnswerIt) {
  platform_testing::TerminalDialogs terminal;
  ASSERT_TRUE(terminal.typeAhead("/etc/passwd\n\n"));
  std::optional<std::string> path;
  std::thread dialog([&] {
    path = platform::dialogHost().openFile({{{"All(*.*)", "*.*"}}, 1, 0});
    (void)platform::dialogHost().messageBox({"Password cannot be empty", "error", MB_ICONERROR});
  });
  EXPECT_TRUE(terminal.waitFor("Path of the file (empty: cancel): "));
  EXPECT_TRUE(terminal.type("/tmp/a.txt\n"));
  EXPECT_TRUE(terminal.waitFor("[Enter] OK "));
  EXPECT_TRUE(terminal.type("\n"));
  if (HasFailure()) platform::dialogHost().cancelOpenDialog();
  dialog.join();
  EXPECT_EQ("/tmp/a.txt", path.value_or("")) << terminal.shown();
}

// Reads the terminal's output until it shows `text` (or 10 s pass); everything read is kept.
bool readUntil(int master, const std::string& text, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char bytes[256];
    const ssize_t got = read(master, bytes, sizeof bytes);
    if (got <= 0) return false;
    seen.append(bytes, static_cast<size_t>(got));
  }
  return true;
}

TEST(ConsoleHost, ThePinIsNotEchoedOnTheTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  base::UniqueFd masterOwner(master);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::unique_ptr<platform::DialogHost> host =
      platform::makeConsoleHostOn(base::UniqueFd(terminal), base::UniqueFd(dup(terminal)));
  FakeModel model;
  INT_PTR result = 0;
  std::thread dialog([&] { result = host->runModal(model); });
  std::string seen;
  EXPECT_TRUE(readUntil(master, "Row 1-2", seen));
  EXPECT_TRUE(base::writeAll(master, "1\n"));
  EXPECT_TRUE(readUntil(master, "(not shown, Ctrl-D to cancel)", seen));
  EXPECT_TRUE(base::writeAll(master, "hunter22\n"));
  // Keys typed before the buttons' prompt shows are not its answer.
  EXPECT_TRUE(readUntil(master, "[3] Seven  q to cancel: ", seen));
  EXPECT_TRUE(base::writeAll(master, "1\n"));
  // A lost answer must fail the test, not leave it waiting for the dialog forever.
  if (HasFailure()) host->cancelOpenDialog();
  dialog.join();
  EXPECT_EQ(IDOK, result);
  EXPECT_EQ("hunter22", model.view().find(11)->text);
  EXPECT_EQ(std::string::npos, seen.find("hunter22")) << seen;
  termios after{};
  ASSERT_EQ(0, tcgetattr(master, &after));
  EXPECT_NE(0u, after.c_lflag & ECHO) << "echo is back once the PIN was read";
}

}  // namespace
