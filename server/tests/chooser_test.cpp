// The certificate chooser as the signing glue fills and reads it, through a test host that
// records each rendered view and answers with a chosen action.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog_host.h"
#include "platform_testing/dialogs.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/selection.h"
#include "methods/server_errors.h"
#include "methods/server_results.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::PkiCert;

namespace {

constexpr int kListId = 210;

class AnsweringHost : public platform::DialogHost {
 public:
  using Answer = std::function<void(platform::DialogModel&)>;
  AnsweringHost(std::vector<platform::DialogView>& views, Answer answer) : views_(views), answer_(std::move(answer)) {}
  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    views_.push_back(model.view());
    if (answer_) answer_(model);
    if (!model.result()) model.close();
    return model.result().value_or(IDCANCEL);
  }
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override {}

 private:
  std::vector<platform::DialogView>& views_;
  Answer answer_;
};

class Chooser : public vwcyt_test::CapiTest {
 protected:
  void TearDown() override {
    server_releaseSelection();
    server_resetResults();
    if (previous_) platform::setDialogHost(std::move(previous_));
    ptq_acx_log_reset();
    CapiTest::TearDown();
  }
  void answerWith(AnsweringHost::Answer answer) {
    auto host = std::make_unique<AnsweringHost>(views_, std::move(answer));
    auto previous = platform::setDialogHost(std::move(host));
    if (!previous_) previous_ = std::move(previous);
  }
  PkiCert addStoreCert(const std::string& serial, const std::string& subject, int rsaBits = 2048,
                       bool withKey = true) {
    CertSpec spec;
    spec.serialHex = serial;
    spec.subject = subject;
    PkiCert pki = testing_support::issueCert(testing_support::makeKey(KeyKind::Rsa, rsaBits), spec);
    if (!withKey) {
      vwcyt_test::putIntoStore("MY", pki);
      return pki;
    }
    vwcyt_test::putIntoContainer(vwcyt_test::kAesName, serial, AT_KEYEXCHANGE, pki);
    vwcyt_test::putIntoStore("MY", pki, vwcyt_test::kAesName, serial);
    return pki;
  }
  const platform::Control* list(size_t view) const {
    return view < views_.size() ? views_[view].find(kListId) : nullptr;
  }

  std::vector<platform::DialogView> views_;
  std::unique_ptr<platform::DialogHost> previous_;
};

std::string urlToStd(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  return text;
}

}  // namespace

// Rows name each certificate by its CN, or by its whole DNs when neither CN is there.
TEST_F(Chooser, RowsShowNamesIssuersAndAlgorithms) {
  addStoreCert("11", "/C=CN/O=Velmo/CN=Alice");
  addStoreCert("12", "/C=CN/O=Velmo/OU=No name");
  answerWith(nullptr);
  EXPECT_EQ(PTQ_ERR_NO_CHOICE, SelectCertFromAll("RSA"));
  ASSERT_EQ(1u, views_.size());
  EXPECT_EQ("CCertifySelDlg", views_[0].name);
  const platform::Control* rows = list(0);
  ASSERT_NE(nullptr, rows);
  ASSERT_EQ(2u, rows->rows.size());
  std::vector<std::vector<std::string>> seen(rows->rows.begin(), rows->rows.end());
  const std::vector<std::string> alice = {"Alice", "Alice", "RSA"};
  const std::vector<std::string> noName = {"C=CN, O=Velmo, OU=No name", "C=CN, O=Velmo, OU=No name", "RSA"};
  EXPECT_TRUE((seen[0] == alice && seen[1] == noName) || (seen[0] == noName && seen[1] == alice));
  EXPECT_EQ(nullptr, g_selectedCert);
}

TEST_F(Chooser, ChosenRowIsSelectedAndShownInSignCert) {
  const PkiCert first = addStoreCert("21", "/CN=First");
  const PkiCert second = addStoreCert("22", "/CN=Second");
  answerWith([](platform::DialogModel& model) {
    model.selectRow(kListId, 1);
    model.press(IDOK);
  });
  ASSERT_EQ(0, SelectCertFromAll(nullptr));
  ASSERT_NE(nullptr, g_selectedCert);
  const std::string chosenName = list(0)->rows.at(1).at(0);
  const PkiCert& chosen = chosenName == "First" ? first : second;
  EXPECT_STREQ(chosenName.c_str(), g_selectedCert->subjectCn);
  EXPECT_EQ(chosen.base64(), urlToStd(g_signCert));
}

// More candidates than the array holds: the chooser opens without rows and can only be
// cancelled.
TEST_F(Chooser, MoreThan128CertificatesGiveAnEmptyChooser) {
  for (int i = 0; i < 129; ++i) {
    char serial[8];
    std::snprintf(serial, sizeof serial, "%04X", 0x1000 + i);
    addStoreCert(serial, "/CN=Many " + std::to_string(i), 1024, false);
  }
  answerWith([](platform::DialogModel& model) { model.press(IDOK); });
  const unsigned char data[] = "x";
  EXPECT_EQ(PTQ_ERR_NO_CHOICE, Sign(data, "RSA", 1, 0));
  ASSERT_EQ(1u, views_.size());
  ASSERT_NE(nullptr, list(0));
  EXPECT_TRUE(list(0)->rows.empty());
  EXPECT_EQ(nullptr, g_selectedCert);
}

// A certificate's name drew on the terminal: ESC [2J cleared the screen, ESC ]0; set the
// window title, CR LF drew a row of its own above the question and U+009B began a control
// sequence, so the user could choose another certificate than the one they read. The names
// are shown escaped, each row on one line; a Chinese name reads as it is.
TEST_F(Chooser, TerminalShowsEachRowOnOneLineWithItsNameEscaped) {
  addStoreCert("51", "/CN=Mallory\x1B[2J\x1B]0;TITLE\x07\r\n * 1) Root | Evil\xC2\x9B");
  addStoreCert("52", "/CN=张三");
  platform_testing::SystemLcid english(0x0409);
  platform_testing::TerminalDialogs terminal;
  int result = 0;
  std::thread chooser([&result] { result = SelectCertFromAll("RSA"); });
  const bool asked = terminal.waitFor("Row 1-2 (Enter: 1), q to cancel: ");
  EXPECT_TRUE(asked) << terminal.shown();
  EXPECT_TRUE(terminal.type("q\n"));
  if (!asked) platform::dialogHost().cancelOpenDialog();
  chooser.join();
  EXPECT_EQ(PTQ_ERR_NO_CHOICE, result);

  const std::string& shown = terminal.shown();
  EXPECT_EQ(std::string::npos, testing_support::findControl(shown, "\r\n")) << shown;
  EXPECT_TRUE(testing_support::isUtf8(shown));
  // The terminal ends its lines with CR LF: a CR or LF of a name would stand on its own.
  std::vector<std::string> lines;
  for (size_t from = 0, end; (end = shown.find("\r\n", from)) != std::string::npos; from = end + 2)
    lines.push_back(shown.substr(from, end - from));
  EXPECT_EQ(0u, testing_support::occurrences(shown, "\r") - testing_support::occurrences(shown, "\r\n"));
  EXPECT_EQ(testing_support::occurrences(shown, "\n"), testing_support::occurrences(shown, "\r\n"));
  const std::string heading = "     CertificateName | Issuer | CertificateAlgorithm | ";
  const auto at = std::find(lines.begin(), lines.end(), heading);
  ASSERT_NE(lines.end(), at) << shown;
  ASSERT_EQ(2, lines.end() - at - 1) << "the heading, two rows, then the question\n" << shown;
  const std::string mallory = "Mallory\\x1B[2J\\x1B]0;TITLE\\x07\\r\\n * 1) Root | Evil\\xC2\\x9B";
  const std::vector<std::string> rows(at + 1, lines.end());
  const std::string malloryRow = mallory + " | " + mallory + " | RSA | ";
  const std::string chineseRow = "张三 | 张三 | RSA | ";
  EXPECT_TRUE((rows[0] == " * 1) " + malloryRow && rows[1] == "   2) " + chineseRow) ||
              (rows[0] == " * 1) " + chineseRow && rows[1] == "   2) " + malloryRow))
      << rows[0] << "\n" << rows[1];
}
