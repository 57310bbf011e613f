#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert_sel_model.h"
#include "dialog_test_support.h"
#include "dialogs/cert_sel_dlg.h"
#include "dialogs/dialog_language.h"
#include "dialogs/pwd_dlg.h"

namespace {

using dialogs_test::controlOf;
using dialogs_test::parseTrace;
using platform_testing::Json;
using platform_testing::ScriptedDialogs;
using platform_testing::SystemLcid;

constexpr int kList = 210, kTab = 212, kPrompt = 1000;

const std::vector<std::u16string> kTwoRows = {u"0:RSA:Alice:Root CA", u"1:SM2:Bob:SM2 Root"};

struct ShownChooser {
  INT_PTR result;
  int selected;
  std::vector<Json> trace;
};

ShownChooser showChooser(const std::string& script, const std::vector<std::u16string>* rows = &kTwoRows) {
  ScriptedDialogs dialogs(script);
  CCertifySelDlg dialog;
  dialog.m_pRows = rows;
  dialog.m_nSelected = -1;
  const INT_PTR result = dialog.DoModal(GetActiveWindow());
  return {result, dialog.m_nSelected, parseTrace(dialogs.trace())};
}

struct LanguageStep {
  const char* why;
  LCID lcid;
  const char* caption;
};

// In order: each row starts from the language the row before left behind.
const LanguageStep kLanguageSteps[] = {
    {"Singapore at program start keeps Simplified", 0x1004, "选择签名证书"},
    {"Taiwan gives Traditional", 0x0404, "選擇簽名證書:"},
    {"Singapore keeps the previous Traditional", 0x1004, "選擇簽名證書:"},
    {"Macao keeps it too", 0x1404, "選擇簽名證書:"},
    {"mainland gives Simplified", 0x0804, "选择签名证书"},
    {"Hong Kong gives Traditional", 0x0C04, "選擇簽名證書:"},
    {"US English gives English", 0x0409, "Choose a certificate"},
    {"Singapore after English keeps English", 0x1004, "Choose a certificate"},
    {"any other language gives English", 0x0411, "Choose a certificate"},
};

TEST(CertSelDlg, LanguageFollowsTheLocaleAndRemembersItsLastChoice) {
  resetDialogLanguages();
  for (const LanguageStep& step : kLanguageSteps) {
    SCOPED_TRACE(step.why);
    SystemLcid lcid(step.lcid);
    const ShownChooser shown = showChooser("cancel");
    ASSERT_FALSE(shown.trace.empty());
    EXPECT_EQ(step.caption, shown.trace[0]["caption"].text);
  }
}

TEST(CertSelDlg, EachDialogClassRemembersItsOwnLanguage) {
  resetDialogLanguages();
  {
    SystemLcid taiwan(0x0404);
    showChooser("cancel");
  }
  SystemLcid singapore(0x1004);
  ScriptedDialogs dialogs("esc");
  CPwdDlg pin;
  pin.DoModal();
  EXPECT_EQ("请输入USBKEY口令", parseTrace(dialogs.trace()).at(0)["caption"].text)
      << "the PIN dialog was never shown in Traditional";
  EXPECT_EQ("選擇簽名證書:", showChooser("cancel").trace.at(0)["caption"].text);
}

TEST(CertSelDlg, ShowsTheTemplateWithTheTextsOfItsLanguage) {
  SystemLcid english(0x0409);
  const ShownChooser shown = showChooser("cancel");
  ASSERT_EQ(2u, shown.trace.size());
  const Json& view = shown.trace[0];
  EXPECT_EQ("CCertifySelDlg", view["dialog"].text);
  EXPECT_EQ(kList, view["focus"].asInt());
  EXPECT_EQ("OK", controlOf(view, IDOK)["text"].text);
  EXPECT_TRUE(controlOf(view, IDOK)["default"].boolean);
  EXPECT_EQ("CANCEL", controlOf(view, IDCANCEL)["text"].text);
  EXPECT_EQ("Please select a certificate for sign:", controlOf(view, kPrompt)["text"].text);
  const Json& tab = controlOf(view, kTab);
  EXPECT_FALSE(tab["visible"].boolean);
  EXPECT_EQ("PersonalStateCertificate(SM2)", tab["rows"][0][0].text);
  EXPECT_EQ("PersonalCertificate(RSA)", tab["rows"][1][0].text);
  EXPECT_EQ(0, tab["selected"].asInt());
  const Json& list = controlOf(view, kList);
  EXPECT_EQ("CertificateName", list["columns"][0].text);
  EXPECT_EQ("Issuer", list["columns"][1].text);
  EXPECT_EQ("CertificateAlgorithm", list["columns"][2].text);
}

TEST(CertSelDlg, TemplateSizesPositionsAndColumnWidths) {
  dialogs::CertSelModel model(dialogs::kServerChooser, &kTwoRows, -1);
  model.init();
  const platform::DialogView& view = model.view();
  EXPECT_EQ(205, view.templateId);
  EXPECT_EQ(303, view.width);
  EXPECT_EQ(134, view.height);
  EXPECT_TRUE(view.topmost);
  dialogs_test::expectPlaced(view, {{IDOK, 72, 105, 50, 14}, {IDCANCEL, 163, 105, 50, 14},
                                    {kPrompt, 1, 7, 280, 14}, {kTab, 20, 120, 275, 15},
                                    {kList, 9, 25, 283, 67}});
  EXPECT_EQ((std::vector<int>{180, 190, 120}), view.find(kList)->columnWidths);
}

struct RowCase {
  const char* why;
  std::u16string row;
  bool shown;
  int itemData;
  const char* name;
  const char* issuer;
  const char* algorithm;
};

const RowCase kRows[] = {
    {"plain row", u"0:RSA:Alice:Root CA", true, 0, "Alice", "Root CA", "RSA"},
    {"a name holding \":\" shifts the rest", u"2:SM2:Alice: Ltd:Root CA", true, 2, "Alice", " Ltd:Root CA", "SM2"},
    {"an empty issuer", u"3:RSA:Bob:", true, 3, "Bob", "", "RSA"},
    {"only two \":\" is skipped", u"4:RSA:Carol", false, 0, "", "", ""},
    {"no \":\" at all is skipped", u"garbage", false, 0, "", "", ""},
    {"the index text is read as an integer", u" 12abc:RSA:Dan:CA", true, 12, "Dan", "CA", "RSA"},
    {"an index text without digits is 0", u"x:RSA:Eve:CA", true, 0, "Eve", "CA", "RSA"},
    {"a huge index saturates", u"99999999999:RSA:Fay:CA", true, 2147483647, "Fay", "CA", "RSA"},
    {"wide text comes out as UTF-8", u"5:SM2:张三:根CA", true, 5, "张三", "根CA", "SM2"},
};

TEST(CertSelDlg, SplitsRowsAtTheirFirstThreeColons) {
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.why);
    const std::optional<dialogs::ChooserRow> row = dialogs::splitChooserRow(c.row);
    ASSERT_EQ(c.shown, row.has_value());
    if (!row) continue;
    EXPECT_EQ(c.itemData, row->itemData);
    EXPECT_EQ(c.name, row->name);
    EXPECT_EQ(c.issuer, row->issuer);
    EXPECT_EQ(c.algorithm, row->algorithm);
  }
}

TEST(CertSelDlg, ListsTheUsableRowsWithTheFirstSelected) {
  const std::vector<std::u16string> rows = {u"7:RSA:Alice:Root CA", u"short:row", u"9:SM2:Bob:SM2 Root"};
  const ShownChooser shown = showChooser("ok", &rows);
  const Json& list = controlOf(shown.trace.at(0), kList);
  ASSERT_EQ(2u, list["rows"].items.size());
  EXPECT_EQ("Alice", list["rows"][0][0].text);
  EXPECT_EQ("Root CA", list["rows"][0][1].text);
  EXPECT_EQ("RSA", list["rows"][0][2].text);
  EXPECT_EQ("Bob", list["rows"][1][0].text);
  EXPECT_EQ(0, list["selected"].asInt());
  EXPECT_EQ(IDOK, shown.result);
  EXPECT_EQ(7, shown.selected) << "the item data, not the position";
}

struct EndCase {
  const char* why;
  const char* script;
  INT_PTR result;
  int selected;
};

const EndCase kEnds[] = {
    {"OK on the first row", "ok", IDOK, 0},
    {"OK on the second row", "select 1\nok", IDOK, 1},
    {"Cancel", "cancel", IDCANCEL, -1},
    {"Esc", "esc", IDCANCEL, -1},
    {"Cancel after choosing a row", "select 1\ncancel", IDCANCEL, -1},
    {"OK with no row selected stays open; Cancel then ends it", "select -1\nok\ncancel", IDCANCEL, -1},
    {"OK with no row selected, then a row and OK", "select -1\nok\nselect 1\nok", IDOK, 1},
    {"a row that is not there changes nothing", "select 5\nok", IDOK, 0},
    {"the script runs out", "", IDCANCEL, -1},
};

TEST(CertSelDlg, EndsOnlyWithAChoiceOrACancel) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.why);
    const ShownChooser shown = showChooser(c.script);
    EXPECT_EQ(c.result, shown.result);
    EXPECT_EQ(c.selected, shown.selected);
    ASSERT_FALSE(shown.trace.empty());
    EXPECT_EQ(c.result, shown.trace.back()["result"].asInt());
  }
}

TEST(CertSelDlg, OkWithoutRowsStaysOpen) {
  const std::vector<std::u16string> none;
  const ShownChooser shown = showChooser("ok\ncancel", &none);
  EXPECT_EQ(IDCANCEL, shown.result);
  EXPECT_EQ(-1, shown.selected);
  ASSERT_EQ(3u, shown.trace.size()) << "the view, again after OK, the result";
  EXPECT_EQ(-1, controlOf(shown.trace[0], kList)["selected"].asInt());
  EXPECT_EQ(IDCANCEL, showChooser("ok", nullptr).result);
}

TEST(CertSelDlg, ANegativeIndexIsNoChoice) {
  const std::vector<std::u16string> rows = {u"-1:RSA:Alice:Root CA"};
  const ShownChooser shown = showChooser("ok\nesc", &rows);
  EXPECT_EQ(IDCANCEL, shown.result);
  EXPECT_EQ(-1, shown.selected);
}

}  // namespace
