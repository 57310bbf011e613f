// Vyr_GetFilePath in the running program, answered by the scripted dialog host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "server_process.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

// The process's working folder for the object's life, then the one before.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(before_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path before_;
};

TEST(ServerFileDialog, ChosenPathAndCancelThroughTheScriptedHost) {
  testing_support::PlatformRoot root;
  // The dialog takes only a file that is there; in this folder, where the program starts,
  // backslashes are plain characters of one file name. The folder, the script and the
  // trace are this case's alone: later programs start where and as before.
  const WorkingFolder workingFolder(root.path());
  writeFile(root / "C:\\Temp\\a.txt", "a");
  writeFile(root / "script.txt", "file C:\\Temp\\a.txt\nfile-cancel\n");
  const testing_support::ScopedEnv script("VELMO_DIALOG_SCRIPT", (root / "script.txt").string());
  const testing_support::ScopedEnv traceFile("VELMO_DIALOG_TRACE", (root / "trace.jsonl").string());
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::string post = "curl -sS --max-time 20 --data-binary 'method=Vyr_GetFilePath&' " + server.url("http");
  EXPECT_EQ(R"({"filePath":"C:/Temp/a.txt","err":"0"})", runCommand(post).output);
  EXPECT_EQ(R"({"err":"-1056"})", runCommand(post).output);
  server.stop();

  // The dialog was asked with the two filters, the first one selected, and both
  // must-exist flags; each traced line is strict JSON.
  const std::string trace = readFile(root / "trace.jsonl");
  const std::string asked = R"j({"fileOpen":{"filters":[["All(*.*)","*.*"],["Text(*.txt)","*.TXT"]],"filterIndex":1,"flags":6144},)j";
  EXPECT_NE(std::string::npos, trace.find(asked + R"("result":"C:\\Temp\\a.txt"})")) << trace;
  EXPECT_NE(std::string::npos, trace.find(asked + R"("result":null})")) << trace;
  const auto judged = runCommand("python3 -c \"import json,sys\nfor l in open(sys.argv[1]): json.loads(l)\" " +
                                 (root / "trace.jsonl").string());
  EXPECT_EQ(0, judged.exitCode) << judged.output;
}

}  // namespace
