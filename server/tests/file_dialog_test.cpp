// Vyr_GetFilePath through a dialog host that answers as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "method_call.h"
#include "platform/commdlg.h"
#include "platform/dialog_host.h"
#include "methods/server_results.h"
#include "support/test_support.h"

namespace {

using method_call::call;

// Answers every file-open dialog with one path (or a cancel) and keeps the last request.
class ChoosingHost : public platform::DialogHost {
 public:
  explicit ChoosingHost(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  INT_PTR runModal(platform::DialogModel&) override { return IDCANCEL; }
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest& request) override {
    last = request;
    return answer_;
  }
  void cancelOpenDialog() override {}
  static inline platform::FileOpenRequest last;

 private:
  std::optional<std::string> answer_;
};

// The dialog accepts only a file that is there; each test works in its own folder, where the
// answered names are created.
class FilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    server_resetResults();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
  }
  void TearDown() override {
    platform::setDialogHost(nullptr);
    std::filesystem::current_path(previous_);
  }
  void choose(std::optional<std::string> answer) {
    platform::setDialogHost(std::make_unique<ChoosingHost>(std::move(answer)));
  }
  // An existing file whose absolute path has exactly length characters.
  std::string fileOfLength(size_t length) {
    std::filesystem::path path = root.path();
    while (path.string().size() + 1 + 200 < length) path /= std::string(200, 'd');
    std::filesystem::create_directories(path);
    path /= std::string(length - path.string().size() - 1, 'f');
    testing_support::writeFile(path, "x");
    return path.string();
  }
  testing_support::PlatformRoot root;

 private:
  std::filesystem::path previous_;
};

TEST_F(FilePath, TheChosenPathComesBackWithForwardSlashes) {
  // Backslashes are plain characters in a file name here: one file in the working folder.
  testing_support::writeFile(root / "C:\\Temp\\a.txt", "a");
  choose("C:\\Temp\\a.txt");
  EXPECT_EQ(R"({"filePath":"C:/Temp/a.txt","err":"0"})", call("Vyr_GetFilePath"));
  const auto& request = ChoosingHost::last;
  const std::vector<std::pair<std::string, std::string>> filters{{"All(*.*)", "*.*"}, {"Text(*.txt)", "*.TXT"}};
  EXPECT_EQ(filters, request.filters);
  EXPECT_EQ(1, request.filterIndex);
  EXPECT_EQ(OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST, request.flags);

  const std::string wide = "D:\\\xE6\x96\x87\xE4\xBB\xB6\\b.txt";
  testing_support::writeFile(root / wide, "b");
  choose(wide);
  EXPECT_EQ("{\"filePath\":\"D:/\xE6\x96\x87\xE4\xBB\xB6/b.txt\",\"err\":\"0\"}", call("Vyr_GetFilePath"));
}

TEST_F(FilePath, CancelAndPathsThatDoNotFit) {
  const struct {
    const char* why;
    std::optional<std::string> answer;
    const char* body;
  } cases[] = {
      {"cancelled", std::nullopt, R"({"err":"-1056"})"},
      {"a file that is not there", (root / "missing.txt").string(), R"({"err":"-1056"})"},
      {"longer than the dialog's 520-character buffer", fileOfLength(600), R"({"err":"-1056"})"},
      // 515 characters fit the dialog's buffer but not the 512-byte result field.
      {"longer than the result field", fileOfLength(515), R"({"err":"-1057"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    choose(c.answer);
    EXPECT_EQ(c.body, call("Vyr_GetFilePath"));
    EXPECT_STREQ("", g_filePath);
  }
}

}  // namespace
