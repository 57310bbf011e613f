// The installation's roots in the local machine's root store: envelope parsing, the
// install, and the check, judged by openssl's own SHA-1 fingerprint of the root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "morv/vcore_mem.h"
#include "platform/registry.h"
#include "platform/wincrypt.h"
#include "setup/root_setup.h"
#include "support/test_support.h"

namespace {

using testing_support::PlatformRoot;
using testing_support::CommandResult;
using testing_support::runCommand;
using testing_support::runOk;

std::string tagOf(const char* envelope, const char* tag, int* length) {
  char* out = nullptr;
  *length = EnvelopeGetTag(envelope, tag, &out);
  std::string text = out ? out : "";
  vcore_free(out);
  return text;
}

TEST(EnvelopeTags, FoundBySearchingAndCheckedForOrder) {
  struct Row {
    const char* envelope;
    int length;
    const char* text;
    const char* why;
  } rows[] = {
      {"<a>xyz</a>", 3, "xyz", "plain tag"},
      {"junk<a></a>more", 0, "", "empty text, other text around it"},
      {"<a>1</a><a>2</a>", 1, "1", "the first opening and the first closing"},
      {"</a><a>", -1, "", "closing before the opening"},
      {"<a>open only", -1, "", "no closing"},
      {"text </a>", -1, "", "no opening"},
      {"<ab>x</ab>", -1, "", "another tag whose name starts alike"},
  };
  for (const Row& row : rows) {
    int length = 0;
    EXPECT_EQ(row.text, tagOf(row.envelope, "a", &length)) << row.why;
    EXPECT_EQ(row.length, length) << row.why;
  }
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(-1, EnvelopeGetTag(nullptr, "a", &out));
  EXPECT_EQ(nullptr, out);
}

TEST(EnvelopeTags, CountReadAsDecimal) {
  EXPECT_EQ(2, EnvelopeGetCount("<certChainCount>2</certChainCount>"));
  EXPECT_EQ(12, EnvelopeGetCount("<certChainCount> 12x</certChainCount>")) << "digits up to another character";
  EXPECT_EQ(0, EnvelopeGetCount("<certChainCount>x</certChainCount>"));
  EXPECT_EQ(-1, EnvelopeGetCount("<certChain0>AA==</certChain0>")) << "no count tag";
  EXPECT_EQ(-1, EnvelopeGetCount("<certChainCount>99999999999</certChainCount>")) << "beyond an int";
}

TEST(RootInstall, UnusableEnvelopesGiveFormatError) {
  PlatformRoot root;
  struct Row {
    const char* envelope;
    const char* why;
  } rows[] = {
      {"<certChainCount>0</certChainCount>", "count 0"},
      {"<certChain0>MAMCAQE=</certChain0>", "count missing"},
      {"<certChainCount>1</certChainCount><certChain0>not base64!</certChain0>", "text not Base64"},
      {"<certChainCount>1</certChainCount><certChain0></certChain0>", "empty certificate text"},
      {"<certChainCount>2</certChainCount><certChain0>MAMCAQE=</certChain0>", "a certificate that is not one"},
  };
  for (const Row& row : rows) EXPECT_EQ(ROOT_ENVELOPE_BAD, RootCertInstallFrom(row.envelope)) << row.why;
  EXPECT_EQ(ROOT_ENVELOPE_BAD, RootCertInstall()) << "no installation";
}

std::string opensslSha1(const std::string& path, const char* form = "PEM") {
  std::string out = runOk(std::string("openssl x509 -noout -fingerprint -sha1 -inform ") + form + " -in " + path);
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (const char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  return hex;
}

TEST(RootInstall, InstalledRootsAreFoundByTheirThumbprints) {
  PlatformRoot root;
  const std::string pem = (root / "root.pem").string();
  runOk(std::string(VELMO_SERVER_INSTALL) + " --root-out " + pem);
  const std::string thumbprint = opensslSha1(pem);
  ASSERT_EQ(40u, thumbprint.size());
  EXPECT_EQ(thumbprint, installedRootThumbprints());

  EXPECT_EQ(ROOT_MISSING, RootCertCheck());
  EXPECT_EQ(ROOT_INSTALLED, RootCertInstall());
  EXPECT_EQ(ROOT_PRESENT, RootCertCheck());
  // Key names compare without regard to case.
  std::string upper = thumbprint;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(ROOT_PRESENT, RootCertCheckList(upper));
  // Installing again keeps the certificate that is there.
  EXPECT_EQ(ROOT_INSTALLED, RootCertInstall());

  // The certificate itself is in the machine's root store, DER for DER.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"root");
  ASSERT_NE(nullptr, store);
  int found = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
    testing_support::writeFile(root / "stored.der", std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
    if (opensslSha1((root / "stored.der").string(), "DER") == thumbprint) ++found;
  }
  CertCloseStore(store, 0);
  EXPECT_EQ(1, found);
}

TEST(RootCheck, EveryListedThumbprintMustBePresent) {
  PlatformRoot root;
  const std::string pem = (root / "root.pem").string();
  runOk(std::string(VELMO_SERVER_INSTALL) + " --root-out " + pem);
  ASSERT_EQ(ROOT_INSTALLED, RootCertInstall());
  const std::string present = installedRootThumbprints();
  const std::string absent(40, 'a');
  EXPECT_EQ(ROOT_MISSING, RootCertCheckList(present + ":" + absent)) << "second entry missing";
  EXPECT_EQ(ROOT_MISSING, RootCertCheckList(absent + ":" + present));
  EXPECT_EQ(ROOT_PRESENT, RootCertCheckList(present + "::" + present + ":"));
}

// The root is public: other programs read it whatever the umask the tool ran under, and an
// earlier file's looser mode does not stay.
TEST(RootOut, WrittenReadableByAllAndWritableByTheUserOnly) {
  PlatformRoot root;
  const std::string pem = (root / "root.pem").string();
  struct Row {
    const char* umask;
    bool earlierFile;
    const char* why;
  } rows[] = {
      {"000", false, "a new file under umask 000"},
      {"002", false, "a new file under a shared group's umask"},
      {"077", false, "a new file under a private umask stays readable by curl and certutil"},
      {"000", true, "an earlier root.pem of mode 0666 is rewritten 0644"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::filesystem::remove(pem);
    if (row.earlierFile) {
      testing_support::writeFile(pem, "earlier");
      ASSERT_EQ(0, chmod(pem.c_str(), 0666));
    }
    runOk(std::string("umask ") + row.umask + " && " + VELMO_SERVER_INSTALL + " --root-out " + pem);
    struct stat st {};
    ASSERT_EQ(0, lstat(pem.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(40u, opensslSha1(pem).size()) << "the file holds the root";
  }
}

// A link or another account's file at the path is not written through, and the installation
// is left unmade so that a run again retries.
TEST(RootOut, ALinkOrAnotherAccountsFileIsRefused) {
  PlatformRoot root;
  const std::string pem = (root / "root.pem").string();
  const std::string target = (root / "target.txt").string();
  testing_support::writeFile(target, "untouched");
  ASSERT_EQ(0, symlink(target.c_str(), pem.c_str()));
  CommandResult result = runCommand(std::string(VELMO_SERVER_INSTALL) + " --root-out " + pem);
  EXPECT_NE(0, result.exitCode);
  EXPECT_NE(std::string::npos, result.output.find("it is a link")) << result.output;
  EXPECT_EQ("untouched", testing_support::readFile(target));
  EXPECT_EQ("", installedRootThumbprints()) << "no installation is made";

  std::filesystem::remove(pem);
  testing_support::writeFileOfOtherAccount(pem, "theirs");
  result = runCommand(std::string(VELMO_SERVER_INSTALL) + " --root-out " + pem);
  EXPECT_NE(0, result.exitCode);
  EXPECT_NE(std::string::npos, result.output.find("another account owns it")) << result.output;
  EXPECT_EQ("theirs", testing_support::readFile(pem));
}

// root.pem as a second name of another file (where the kernel's hard-link protection is off,
// another account can make one; here the test links a file of its own) was written through,
// and the other file became 0644; a FIFO there kept the command waiting for ever. Each is
// refused at once, the other file keeps its bytes and mode, and no installation is made.
TEST(RootOut, ASecondLinkOrAFileThatIsNoRegularOneIsRefusedAtOnce) {
  const struct {
    const char* why;
    bool fifo;
    const char* told;
  } cases[] = {
      {"a second link to a file of the user's", false, "it has another name (a hard link)"},
      {"a FIFO", true, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    const std::string pem = (root / "root.pem").string();
    const std::string other = (root / "other.txt").string();
    testing_support::writeFile(other, "untouched");
    ASSERT_EQ(0, chmod(other.c_str(), 0600));
    if (c.fifo)
      ASSERT_EQ(0, mkfifo(pem.c_str(), 0600));
    else
      ASSERT_EQ(0, link(other.c_str(), pem.c_str()));
    // A command that waits is ended after a minute, failing the case rather than the run.
    const CommandResult result = runCommand("timeout 60 " + std::string(VELMO_SERVER_INSTALL) + " --root-out " + pem);
    EXPECT_EQ(1, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("the root certificate cannot be written to " + pem + ": " + c.told))
        << result.output;
    EXPECT_EQ("untouched", testing_support::readFile(other));
    struct stat st {};
    ASSERT_EQ(0, stat(other.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("", installedRootThumbprints()) << "no installation is made";
  }
}

// Runs script in a mount namespace of its own, where it may mount a small tmpfs; the
// script's output and status.
CommandResult runWithOwnMounts(const std::string& script) {
  const testing_support::TempDir scripts;
  testing_support::writeFile(scripts / "script.sh", script);
  return runCommand("unshare -m --propagation private sh " + (scripts / "script.sh").string() + " 2>&1");
}

// A reinstall that met a full disk in the registry had already replaced root.pem, which no
// longer matched the installation that the registry still held. root.pem is put in place only
// once the registry is written: it stays as it was, beside it no copy is left, and the
// registry's root thumbprint is still that of root.pem (openssl judges).
TEST(RootOut, AReinstallOnAFullDiskLeavesRootPemAsItWas) {
  PlatformRoot root;
  const testing_support::TempDir outside;
  const std::string data = root.path().string(), pem = (outside / "root.pem").string();
  const std::string install = std::string(VELMO_SERVER_INSTALL) + " --root-out " + pem;
  const CommandResult result = runWithOwnMounts(
      "set -e; mount -t tmpfs -o size=256k,mode=0700 velmo-full " + data + "; " + install + " >/dev/null; " +
      "cp " + pem + " " + outside.path().string() + "/first.pem; "
      "dd if=/dev/zero of=" + data + "/filler bs=4k count=256 2>/dev/null || true; " +
      install + " && exit 9 || echo exit=$?; "
      "cp " + data + "/registry/HKEY_LOCAL_MACHINE.reg " + outside.path().string() + "/hive; "
      "ls -A " + outside.path().string());
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("velmo_server_install: a registry value cannot be written: " + data +
                                                  "/registry/HKEY_LOCAL_MACHINE.reg: the disk is full"))
      << result.output;
  EXPECT_TRUE(result.output.ends_with("exit=1\nfirst.pem\nhive\nroot.pem\n")) << result.output;
  EXPECT_EQ(testing_support::readFile(outside / "first.pem"), testing_support::readFile(pem));
  EXPECT_NE(std::string::npos,
            testing_support::readFile(outside / "hive").find("\"RootThumbprints\"=\"" + opensslSha1(pem) + "\""));
}

// --root-out onto a new file on a full disk said "No space left on device" and left the file
// empty. It says that the disk is full, leaves no file, and makes no installation.
TEST(RootOut, ANewFileOnAFullDiskIsNamedAndNotLeft) {
  PlatformRoot root;
  const testing_support::TempDir full;
  const std::string folder = full.path().string(), pem = folder + "/root.pem";
  const CommandResult result = runWithOwnMounts(
      "set -e; mount -t tmpfs -o size=64k,mode=0700 velmo-full " + folder + "; "
      "dd if=/dev/zero of=" + folder + "/filler bs=4k count=64 2>/dev/null || true; " +
      VELMO_SERVER_INSTALL + " --root-out " + pem + " && exit 9 || echo exit=$?; "
      "ls -A " + folder);
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_NE(std::string::npos,
            result.output.find("velmo_server_install: the root certificate cannot be written to " + pem + ": the disk is full"))
      << result.output;
  EXPECT_TRUE(result.output.ends_with("exit=1\nfiller\n")) << result.output;
  EXPECT_EQ("", installedRootThumbprints()) << "no installation is made";
}

}  // namespace
