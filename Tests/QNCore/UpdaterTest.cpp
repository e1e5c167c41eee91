// Self-update against the test peer: what the offered urgency decides; the installer fetched in
// blocks into a private folder and started with its switches once its signature verifies; the
// same-day record of a started installer; and every way an installer is refused: no signature,
// a wrong one, no signer, a failing block, a server that lies about the size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerPKI.h"
#include "Peer/UPeerStore.h"
#include "Platform/Files/UFolders.h"
#include "Platform/Signature/USignature.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UError.h"
#include "QNCore/UGetFile.h"
#include "QNCore/UUpdater.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;

namespace {

constexpr const char* SECRET_HASH = "5EBE2294ECD0E0F08EAB7690D2A6EE69";  // "secret"
constexpr const char* URL = "https://updates.invalid/final/quenlar-setup.sh";
constexpr std::size_t BLOCK = 16;

std::string UpdateInfo(const std::string& Version, const std::string& Urgency,
                       const std::string& Url = URL) {
  return R"({"code":0,"result":{"version":")" + Version + R"(","date":"2027-01-02","url":")" + Url +
         R"(","notes":"Faster restores","channel":"final","urgency":")" + Urgency + R"("}})";
}

QNUtils::TDateTime At(int Day, int Hour, int Minute) {
  return QNUtils::EncodeDateTime(2027, 1, Day, Hour, Minute);
}

// Keeps what is written to it.
class TTextOutputStream final : public TOutputStream {
 public:
  int Write(const void* Buffer, int Count, int Offset) override {
    FText.append(static_cast<const char*>(Buffer) + Offset, static_cast<std::size_t>(Count));
    return Count;
  }
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml"),
        FPeer(FLibrary),
        FStore(FPeer, "bob", SECRET_HASH),
        FPublisher(IssueFileSigner(FFolder.Path(), "publisher")),
        FInstaller("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + ArgsFile() +
                   "'\n") {
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    FSession.Connect("127.0.0.1", FPeer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    FSession.Login("bob", "secret");
  }
  ~UpdaterTest() override { DropUserProfiles(); }

  // Where the installer writes its arguments, one a line.
  std::string ArgsFile() const { return FFolder / "arguments"; }
  // Offers Version at urgency "low", its installer served in blocks of BLOCK bytes (block
  // FailingBlock failing), with Signature as the file beside it when given.
  void Offer(const std::string& Version, const std::optional<std::string>& Signature,
             int FailingBlock = 0) {
    FStore.SetUpdateInfo(UpdateInfo(Version, "low"));
    FStore.AddFile(URL, FInstaller, BLOCK, FailingBlock);
    if (Signature) FStore.AddFile(std::string(URL) + ".sig", *Signature);
  }
  // An updater that has queried the server, checking signatures against the publisher, dating
  // with Now.
  std::unique_ptr<TUpdater> Query(QNUtils::TDateTime Now = QNUtils::Now()) {
    auto updater = std::make_unique<TUpdater>(FSession);
    updater->SetSignatureCheck(QNPlatform::NewSignatureCheck(FPublisher.CertFile));
    updater->SetClock([Now] { return Now; });
    EXPECT_EQ(updater->NewReleaseQuery(), TUpdateUrgency::LOW);
    return updater;
  }
  int Calls(const std::string& Procedure) const {
    const auto log = FPeer.CallLog();
    return static_cast<int>(std::count(log.begin(), log.end(), Procedure));
  }
  // The release folders in the temporary folder.
  std::vector<std::string> ReleaseFolders() const {
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(FFolder.Folder("TMPDIR"))) {
      if (entry.path().filename().string().starts_with("quenlar-update-"))
        folders.push_back(entry.path().string());
    }
    return folders;
  }
  // Waits for the installer that was started (the only child of the test); its exit code.
  static int WaitForInstaller() {
    int status = 0;
    if (waitpid(-1, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static bool NothingStarted() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
  TPeerKLXServer FPeer;
  TPeerStore FStore;
  TPeerCertificate FPublisher;
  std::string FInstaller;
  TActiveVyr FSession;
};

TEST(UpdaterNames, OnlyTheLastNameOfTheUrlNamesTheInstaller) {
  const std::pair<std::string, std::string> names[] = {
      {"https://h/final/setup.sh", "setup.sh"},
      {"https://h/final/setup.sh?token=a/b", "setup.sh"},
      {"https://h/final/setup.sh#part/2", "setup.sh"},
      {"https://h/final/../../etc/cron.d/setup", "setup"},
      {"..\\..\\bin\\setup.sh", "setup.sh"},
      {"setup.sh", "setup.sh"},
      {"https://h/final/..", ""},
      {"https://h/final/.", ""},
      {"https://h/final/", ""},
      {"https://h/final/..?x=setup.sh", ""},
      {std::string("https://h/set\0up.sh", 19), ""},
  };
  for (const auto& [url, name] : names) EXPECT_EQ(ReleaseFileNameOf(url), name) << url;
  EXPECT_EQ(SignatureUrlOf("https://h/setup.sh"), "https://h/setup.sh.sig");
  EXPECT_EQ(SignatureUrlOf("https://h/setup.sh?token=1#x"), "https://h/setup.sh.sig?token=1#x");
}

TEST_F(UpdaterTest, TheOfferedUrgencyDecidesTheReleaseAndWhetherItIsMandatory) {
  struct TRow {
    const char* Urgency;
    TUpdateUrgency Expected;
    bool Mandatory;
  };
  const TRow rows[] = {
      {"none", TUpdateUrgency::UNDEFINED, false},   {"low", TUpdateUrgency::LOW, false},
      {"hight", TUpdateUrgency::HIGHT, false},      {"emergency", TUpdateUrgency::EMERGENCY, true},
      {"critical", TUpdateUrgency::CRITICAL, true},
  };
  for (const TRow& row : rows) {
    FStore.SetUpdateInfo(UpdateInfo("2.7.0.0", row.Urgency));
    TUpdater updater(FSession);
    EXPECT_EQ(updater.NewReleaseQuery(), row.Expected) << row.Urgency;
    EXPECT_EQ(updater.IsMendatory(), row.Mandatory) << row.Urgency;
    const bool offered = row.Expected != TUpdateUrgency::UNDEFINED;
    EXPECT_EQ(updater.GetReleaseFileName(), offered ? "quenlar-setup.sh" : "") << row.Urgency;
    EXPECT_EQ(updater.GetVersion(), offered ? "2.7.0.0" : "") << row.Urgency;
    EXPECT_EQ(updater.GetReleasePath(), "") << row.Urgency;
  }

  // Nothing offered, or an offer without a file name: nothing is downloaded.
  for (const std::string& answer :
       {UpdateInfo("2.7.0.0", "none"), UpdateInfo("2.7.0.0", "low", "https://h/dl/..")}) {
    FStore.SetUpdateInfo(answer);
    TUpdater updater(FSession);
    updater.NewReleaseQuery();
    EXPECT_FALSE(updater.Process());
    EXPECT_EQ(updater.GetReleasePath(), "");
  }
  EXPECT_EQ(Calls("GetFile"), 0);
  EXPECT_TRUE(ReleaseFolders().empty());
}

TEST_F(UpdaterTest, AQueryNeedsAConnectedSessionAndAFailedAnswerOffersNothing) {
  TActiveVyr offline;
  TUpdater unconnected(offline);
  EXPECT_THROW(unconnected.NewReleaseQuery(), QNUtils::EAssertionFailed);

  FStore.SetUpdateInfo(UpdateInfo("2.7.0.0", "critical"));
  TUpdater updater(FSession);
  ASSERT_EQ(updater.NewReleaseQuery(), TUpdateUrgency::CRITICAL);
  FStore.SetUpdateInfo(R"({"code":3,"status":"busy","message":"try later"})");
  const QNTests::TLogWatch log;
  EXPECT_EQ(updater.NewReleaseQuery(), TUpdateUrgency::UNDEFINED);
  EXPECT_EQ(
      log.LevelOf(
          "Update: Unable to get udpdate info from server: KLX: method failed: [3-busy] try later"),
      "ERRO");
  EXPECT_EQ(updater.GetVersion(), "");
  EXPECT_FALSE(updater.IsMendatory());
  EXPECT_FALSE(updater.Process());
}

TEST_F(UpdaterTest, ASignedInstallerIsStartedFromItsPrivateFolderWithItsSwitches) {
  const std::string programFolder = QNPlatform::FolderOf(QNUtils::ModuleFileName());
  struct TRow {
    bool Silent;
    std::string Arguments;
  };
  const TRow rows[] = {
      {true,
       "/FORCECLOSEAPPLICATIONS\n/SP-\n/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/noicons\n/"
       "DIR=" +
           programFolder + "\n"},
      {false, ""},
  };
  Offer("2.7.0.0", SignFile({FPublisher}, FInstaller));
  // What another user of the temporary folder may have put where the installer would once go.
  const std::string victim = FFolder.Write("victim", "keep me");
  const std::string planted = FFolder.Folder("TMPDIR") + "/quenlar-setup.sh";
  std::filesystem::create_symlink(victim, planted);
  FFolder.Write("env/TMPDIR/quenlar-setup.sh.sig", "planted");
  for (const TRow& row : rows) {
    std::filesystem::remove(ArgsFile());
    const int calls = Calls("GetFile");
    auto updater = Query();
    updater->SetSilent(row.Silent);
    const QNTests::TLogWatch log;
    ASSERT_TRUE(updater->Process()) << row.Silent;
    EXPECT_EQ(WaitForInstaller(), 0) << row.Silent;
    EXPECT_EQ(QNTests::ReadFile(ArgsFile()), row.Arguments) << row.Silent;
    EXPECT_EQ(log.LevelOf("Update: Udpate launched, applicaton should shutdown now"), "INFO");
    // The installer came in blocks, one answer each, and its signature after it.
    EXPECT_EQ(Calls("GetFile") - calls,
              static_cast<int>((FInstaller.size() + BLOCK - 1) / BLOCK) + 1);

    // Written into a folder of its own that nobody else may enter, and kept there.
    const std::string path = updater->GetReleasePath();
    const std::string folder = QNPlatform::FolderOf(path);
    EXPECT_EQ(QNPlatform::NameOf(path), "quenlar-setup.sh");
    const std::vector<std::string> folders = ReleaseFolders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << folder;
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(QNTests::ReadFile(path), FInstaller);
  }
  EXPECT_EQ(ReleaseFolders().size(), 2u);
  EXPECT_EQ(QNTests::ReadFile(victim), "keep me");
  EXPECT_EQ(std::filesystem::read_symlink(planted), victim);
  EXPECT_EQ(QNTests::ReadFile(planted + ".sig"), "planted");
}

TEST_F(UpdaterTest, AnInstallerStartedTodayIsTriedAgainOnlyOnAnotherDayOrForAnotherVersion) {
  Offer("2.8.0.0", SignFile({FPublisher}, FInstaller));
  auto first = Query(At(5, 9, 0));
  EXPECT_FALSE(first->IsSameLastUpdateTry());
  ASSERT_TRUE(first->Process());
  EXPECT_EQ(WaitForInstaller(), 0);
  EXPECT_TRUE(first->IsSameLastUpdateTry());

  EXPECT_TRUE(Query(At(5, 23, 59))->IsSameLastUpdateTry());
  EXPECT_FALSE(Query(At(6, 0, 1))->IsSameLastUpdateTry());
  Offer("2.8.0.1", SignFile({FPublisher}, FInstaller));
  EXPECT_FALSE(Query(At(5, 23, 59))->IsSameLastUpdateTry());
}

TEST_F(UpdaterTest, AnInstallerWithoutAValidSignatureIsNeverStarted) {
  const TPeerCertificate stranger = IssueFileSigner(FFolder.Path(), "stranger");
  struct TRow {
    const char* Name;
    std::optional<std::string> Signature;
    bool
        ConfiguredSigner;  // false: the UpdateSignerCert file beside the programs, which is missing
    const char* Logged;    // the error that names the cause
    bool Recorded;         // the start was attempted: the same version waits for another day
  };
  const TRow rows[] = {
      {"no signature", std::nullopt, true,
       "Update Failed: Download failed: KLX: method failed: [404-missing]", false},
      {"another publisher", SignFile({stranger}, FInstaller), true, "is not started", true},
      {"other bytes", SignFile({FPublisher}, FInstaller + "\n"), true, "is not started", true},
      {"embedded content", SignFile({FPublisher}, FInstaller, false), true, "is not started", true},
      {"no signer", SignFile({FPublisher}, FInstaller), false, "is not started", true},
  };
  int version = 0;
  for (const TRow& row : rows) {
    Offer("2.9.0." + std::to_string(++version), row.Signature);
    TUpdater updater(FSession);
    ASSERT_EQ(updater.NewReleaseQuery(), TUpdateUrgency::LOW);
    if (row.ConfiguredSigner)
      updater.SetSignatureCheck(QNPlatform::NewSignatureCheck(FPublisher.CertFile));
    const QNTests::TLogWatch log;
    EXPECT_FALSE(updater.Process()) << row.Name;
    const std::vector<QNTests::TLogLine> lines = log.WaitFor("Update: Update failed.");
    ASSERT_FALSE(lines.empty()) << row.Name;
    EXPECT_EQ(lines.back().Level, "ERRO") << row.Name;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QNTests::TLogLine& Line) {
      return Line.Level == "ERRO" && Line.Message.find(row.Logged) != std::string::npos;
    })) << row.Name;
    EXPECT_TRUE(NothingStarted()) << row.Name;
    EXPECT_FALSE(std::filesystem::exists(ArgsFile())) << row.Name;
    EXPECT_TRUE(ReleaseFolders().empty()) << row.Name;
    EXPECT_EQ(updater.GetReleasePath(), "") << row.Name;
    EXPECT_EQ(updater.IsSameLastUpdateTry(), row.Recorded) << row.Name;
  }
}

TEST_F(UpdaterTest, AThirdBlockThatFailsCancelsOnceAndTheInstallerIsNeverStarted) {
  Offer("3.0.0.0", SignFile({FPublisher}, FInstaller), 3);
  auto updater = Query();
  const QNTests::TLogWatch log;
  EXPECT_FALSE(updater->Process());
  const std::string failure =
      "KLX: method failed: [5-failed] cannot read block 3 of " + std::string(URL);
  EXPECT_EQ(
      log.LevelOf("TGetFile.Download: Download " + std::string(URL) + " failed. Error: " + failure),
      "ERRO");
  EXPECT_EQ(log.LevelOf("Update Failed: Download failed: " + failure), "ERRO");
  EXPECT_EQ(FStore.CancelCount(), 1);
  EXPECT_EQ(Calls("GetFile"), 3);
  EXPECT_TRUE(NothingStarted());
  EXPECT_TRUE(ReleaseFolders().empty());
  EXPECT_FALSE(updater->IsSameLastUpdateTry());

  // The downloader itself: what arrived stays written, the failure passes on.
  TGetFile download(FSession);
  int progress = 0;
  download.SetOnProgress([&](TGetFile& Sender) {
    EXPECT_EQ(&Sender, &download);
    ++progress;
  });
  TTextOutputStream dest;
  EXPECT_THROW(download.Download(URL, dest), EKLXSysError);
  EXPECT_EQ(dest.Text(), FInstaller.substr(0, 2 * BLOCK));
  EXPECT_EQ(download.GetSize(), static_cast<std::int64_t>(2 * BLOCK));
  EXPECT_EQ(download.GetExpectedSize(), static_cast<std::int64_t>(FInstaller.size()));
  // Before the first request, after each of two blocks written, after the second answer.
  EXPECT_EQ(progress, 4);
  EXPECT_EQ(FStore.CancelCount(), 2);
}

TEST_F(UpdaterTest, AServerThatSendsOtherThanTheSizeItAnnouncedFailsTheDownload) {
  struct TRow {
    const char* Name;
    int Announced;
    std::vector<std::string> Blocks;  // the last one marks the end
    std::string Written;
    bool Fails;
  };
  const TRow rows[] = {
      {"exactly", 16, {"abcdefgh", "ijklmnop"}, "abcdefghijklmnop", false},
      {"more", 10, {"abcdefgh", "ijklmnop"}, "abcdefgh", true},
      {"fewer", 100, {"abcdefgh"}, "abcdefgh", true},
  };
  for (const TRow& row : rows) {
    std::size_t next = 0;
    FPeer.Handle("GetFile", [&](TKLXVariants& A) -> TKLXVariant {
      const std::string& block = row.Blocks.at(next++);
      const bool eof = next == row.Blocks.size();
      A[1] = R"({"code":0,"result":{"eof":)" + std::string(eof ? "true" : "false") +
             R"(,"content_length":)" + std::to_string(row.Announced) + R"(,"chunk_length":8}})";
      A[2] = TBytes(block.begin(), block.end());
      return {};
    });
    const int cancels = FStore.CancelCount();
    TGetFile download(FSession);
    TTextOutputStream dest;
    if (row.Fails) {
      EXPECT_THROW(download.Download(URL, dest), ERuntime) << row.Name;
    } else {
      EXPECT_NO_THROW(download.Download(URL, dest)) << row.Name;
    }
    EXPECT_EQ(dest.Text(), row.Written) << row.Name;
    EXPECT_EQ(FStore.CancelCount() - cancels, row.Fails ? 1 : 0) << row.Name;
  }
}

}  // namespace
