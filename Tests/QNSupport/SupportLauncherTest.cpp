// The support launcher against an HTTPS server of the test: what is started, what never is, and
// how cancel, close, stalls and a missing temporary folder end it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "Common/TXvfb.h"
#include "QNSkin/TSkinFixture.h"
#include "Peer/UPeerPKI.h"
#include "Platform/Process/UFileDescriptor.h"
#include "QNSupport/FSupportLauncher.h"
#include "QNSupport/THttpsServer.h"
#include "QNSupport/USimpleDownload.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNTests {
namespace {

using QNSupport::CANCEL_TEXT;
using QNSupport::TFormSupportLauncher;
using QNSupport::TSupportSettings;

constexpr const char* TOOL_PATH = "/download/support/SupportQuenlar.exe";
constexpr const char* SIG_PATH = "/download/support/SupportQuenlar.exe.sig";

TEST(SupportNames, TheToolsNameCarriesTheLow16BitsOfTheTickCountInLowerCase) {
  const struct {
    std::uint32_t Tick;
    const char* Name;
  } rows[] = {{0, "support_0000.exe"},      {255, "support_00ff.exe"},     {0xABCD, "support_abcd.exe"},
              {0x1234FFFF, "support_ffff.exe"}, {0xFFFF0000, "support_0000.exe"}};
  for (const auto& row : rows) EXPECT_EQ(QNSupport::SupportFileName(row.Tick), row.Name) << row.Tick;
}

TEST(SupportNames, PercentIsRoundedAndZeroWithoutATotal) {
  const struct {
    std::uint32_t Progress, Max;
    int Percent;
  } rows[] = {{0, 0, 0}, {500, 0, 0}, {0, 1000, 0}, {5, 1000, 1}, {4, 1000, 0}, {995, 1000, 100},
              {994, 1000, 99}, {1000, 1000, 100}, {1, 3, 33}, {2, 3, 67}, {0xFFFFFFFF, 0xFFFFFFFF, 100}};
  for (const auto& row : rows) {
    EXPECT_EQ(QNSupport::DownloadPercent(row.Progress, row.Max), row.Percent) << row.Progress << "/" << row.Max;
  }
}

TEST(SupportSettings, TheHostAndTheSignerComeFromTheMachinesSettings) {
  TTestFolder folder;
  TSupportSettings defaults = QNSupport::ReadSupportSettings();
  EXPECT_EQ(defaults.WebHost, "www.dravik.com");
  EXPECT_EQ(defaults.SignerCertFile, QNUtils::ModuleBaseDir() + "updatesigner.crt");
  EXPECT_EQ(QNSupport::SupportToolUrl(defaults.WebHost), "https://www.dravik.com/download/support/SupportQuenlar.exe");
  QNUtils::RegWriteString(QNUtils::TRootKey::LocalMachine, QNSupport::ADVANCED_KEY, "SupportWebHost",
                          "support.example:8443");
  QNUtils::RegWriteString(QNUtils::TRootKey::LocalMachine, QNSupport::ADVANCED_KEY, "UpdateSignerCert", "mine.crt");
  const TSupportSettings settings = QNSupport::ReadSupportSettings();
  EXPECT_EQ(settings.WebHost, "support.example:8443");
  EXPECT_EQ(settings.SignerCertFile, QNUtils::ModuleBaseDir() + "mine.crt");
}

class SupportLauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    QNUtils::LoadModuleMessages("SupportLauncher");
    FPKI = std::make_unique<QNTestPeer::TPeerPKI>(FFolder.Path());
    FSigner = QNTestPeer::IssueFileSigner(FFolder.Path(), "signer");
    FOther = QNTestPeer::IssueFileSigner(FFolder.Path(), "other");
    FServer = std::make_unique<THttpsServer>(FPKI->Good().CertFile, FPKI->Good().KeyFile);
    FMark = FFolder / "started";
    FTool = "#!/bin/sh\necho started > '" + FMark + "'\n";
    FSettings.WebHost = FServer->Host();
    FSettings.SignerCertFile = FSigner.CertFile;
    FSettings.CAFile = FPKI->CAFile();
    FSettings.FailureDelay = 0;
  }

  void ServeTool(const std::string& Tool, const std::string& Signature, TServeMode Mode = TServeMode::smWhole) {
    FServer->Serve(TOOL_PATH, Tool, Mode);
    FServer->Serve(SIG_PATH, Signature, Mode == TServeMode::smNoLength ? Mode : TServeMode::smWhole);
  }
  std::string Sign(const std::string& Content, const QNTestPeer::TPeerCertificate& Signer) {
    return QNTestPeer::SignFile({Signer}, Content);
  }

  // Runs a launcher until it asks to end: Before runs on the new window, During every 5 ms of
  // the event loop (inside the download too) until it returns true. False when it did not end.
  bool Run(const std::function<void(TFormSupportLauncher&)>& Before = nullptr,
           const std::function<bool(TFormSupportLauncher&)>& During = nullptr) {
    TFormSupportLauncher form(FSettings);
    bool ended = false;
    QObject::connect(&form, &TFormSupportLauncher::Terminated, [&] { ended = true; });
    if (Before) Before(form);
    QTimer poll;
    bool done = !During;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      FTexts.push_back(form.ProgressLabel->text().toStdString());
      if (!done) done = During(form);
    });
    poll.start(5);
    QDeadlineTimer deadline(60000);
    while (!ended && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    FLabel = form.ProgressLabel->text().toStdString();
    FTexts.push_back(FLabel);
    return ended;
  }

  // Whether the tool left its mark (waited for at most 30 s when Expected).
  bool Started(bool Expected) const {
    QDeadlineTimer deadline(Expected ? 30000 : 300);
    while (!deadline.hasExpired()) {
      if (std::filesystem::exists(FMark)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(FMark);
  }
  // What the temporary folder holds.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FFolder.Folder("TMPDIR"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::string Percent(int Value) const { return QNUtils::ResMsgFmt("SupportLauncher.ProgessMessage", Value); }

  TTestFolder FFolder;
  std::unique_ptr<QNTestPeer::TPeerPKI> FPKI;
  QNTestPeer::TPeerCertificate FSigner, FOther;
  std::unique_ptr<THttpsServer> FServer;
  std::string FMark, FTool;
  TSupportSettings FSettings;
  std::string FLabel;
  std::vector<std::string> FTexts;  // the progress text as the test saw it, in order
};

TEST_F(SupportLauncherTest, AWellSignedToolIsStartedAndItsPrivateFolderRemoved) {
  ServeTool(FTool, Sign(FTool, FSigner));
  const TLogWatch log;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Started(true));
  EXPECT_EQ(FServer->Requests(), 2);
  EXPECT_EQ(FLabel, Percent(100));
  EXPECT_EQ(log.Lines("INFO", " started").size(), 1u);
  // Nothing stays behind in the temporary folder: no reboot marker, no file under a known name.
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(SupportLauncherTest, WhatIsPlantedUnderEveryNameTheToolCouldTakeIsNeverTouchedOrFollowed) {
  ServeTool(FTool, Sign(FTool, FSigner));
  const std::string victim = FFolder.Write("victim", "keep me");
  const std::string temp = FFolder.Folder("TMPDIR");
  for (std::uint32_t tick = 0; tick <= 0xFFFF; ++tick) {
    const std::string name = temp + "/" + QNSupport::SupportFileName(tick);
    if (tick % 2) {
      std::filesystem::create_symlink(victim, name);
    } else {
      WriteFile(name, "planted");
    }
  }
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Started(true));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(TempEntries().size(), 0x10000u);
  for (std::uint32_t tick : {0x0000u, 0x0100u, 0x1234u, 0xFFFEu}) {
    EXPECT_EQ(ReadFile(temp + "/" + QNSupport::SupportFileName(tick)), "planted") << tick;
  }
  for (std::uint32_t tick : {0x0001u, 0x00FFu, 0xFFFFu}) {
    EXPECT_EQ(std::filesystem::read_symlink(temp + "/" + QNSupport::SupportFileName(tick)), victim) << tick;
  }
}

TEST_F(SupportLauncherTest, AToolWithoutAValidSignatureIsNeverStarted) {
  std::string tampered = FTool;
  tampered.insert(tampered.find("echo"), "echo tampered; ");
  const struct {
    const char* Name;
    std::string Tool;
    std::string Signature;  // "" serves none
    TServeMode Mode;
    const char* Text;  // the key of what the window shows
  } rows[] = {
      {"unsigned", FTool, "", TServeMode::smWhole, "SupportLauncher.DownloadFailed"},
      {"garbage signature", FTool, "not a signature", TServeMode::smWhole, "SupportLauncher.SignatureInvalid"},
      {"wrong signer", FTool, Sign(FTool, FOther), TServeMode::smWhole, "SupportLauncher.SignatureInvalid"},
      {"tampered", tampered, Sign(FTool, FSigner), TServeMode::smWhole, "SupportLauncher.SignatureInvalid"},
      {"cut short of its size", FTool, Sign(FTool, FSigner), TServeMode::smTruncated,
       "SupportLauncher.DownloadFailed"},
      {"cut short, no size", FTool + "\n", Sign(FTool, FSigner), TServeMode::smNoLength,
       "SupportLauncher.SignatureInvalid"},
  };
  for (const auto& row : rows) {
    FServer = std::make_unique<THttpsServer>(FPKI->Good().CertFile, FPKI->Good().KeyFile);
    FSettings.WebHost = FServer->Host();
    FServer->Serve(TOOL_PATH, row.Tool, row.Mode);
    if (!row.Signature.empty()) FServer->Serve(SIG_PATH, row.Signature);
    const TLogWatch log;
    ASSERT_TRUE(Run()) << row.Name;
    EXPECT_FALSE(Started(false)) << row.Name;
    EXPECT_TRUE(FLabel.starts_with(QNUtils::ResMsg(row.Text).substr(0, 20))) << row.Name << ": " << FLabel;
    EXPECT_EQ(log.Lines("ERRO", "").size(), 1u) << row.Name;
    EXPECT_TRUE(TempEntries().empty()) << row.Name;
  }
}

TEST_F(SupportLauncherTest, AServerWithoutATotalSizeKeepsZeroPercent) {
  ServeTool(FTool, Sign(FTool, FSigner), TServeMode::smNoLength);
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Started(true));
  for (const std::string& text : FTexts) EXPECT_TRUE(text == "0 %" || text == Percent(0)) << text;
  EXPECT_EQ(FLabel, Percent(0));
}

TEST_F(SupportLauncherTest, CancelOrCloseDuringTheDownloadAbortsItAndEndsTheLauncher) {
  const std::string big(512 * 1024, '#');
  for (const bool close : {false, true}) {
    FServer = std::make_unique<THttpsServer>(FPKI->Good().CertFile, FPKI->Good().KeyFile);
    FSettings.WebHost = FServer->Host();
    ServeTool(FTool + big, Sign(FTool + big, FSigner), TServeMode::smHeld);
    int shownPercent = -1;
    ASSERT_TRUE(Run(nullptr, [&](TFormSupportLauncher& Form) {
      // Once half the tool has come and shows, the user gives up.
      if (Form.ProgressLabel->text().toStdString() != Percent(50)) return false;
      shownPercent = 50;
      if (close) {
        Form.close();
      } else {
        Form.BtnCancel->click();
      }
      EXPECT_TRUE(Form.GetUserCancel());
      return true;
    })) << close;
    EXPECT_EQ(shownPercent, 50) << close;
    EXPECT_EQ(FLabel, CANCEL_TEXT) << close;
    EXPECT_FALSE(Started(false)) << close;
    EXPECT_TRUE(TempEntries().empty()) << close;
    EXPECT_EQ(FServer->Requests(), 1) << close;
  }
}

TEST_F(SupportLauncherTest, CloseBeforeTheDownloadEndsTheLauncherWithoutARequest) {
  ServeTool(FTool, Sign(FTool, FSigner));
  ASSERT_TRUE(Run([](TFormSupportLauncher& Form) { Form.close(); }));
  EXPECT_EQ(FLabel, CANCEL_TEXT);
  EXPECT_EQ(FServer->Requests(), 0);
  EXPECT_FALSE(Started(false));
}

TEST_F(SupportLauncherTest, AStalledServerTimesOut) {
  ServeTool(FTool + std::string(4096, '#'), "", TServeMode::smStalled);
  FSettings.StallTimeOut = 1000;
  const TLogWatch log;
  ASSERT_TRUE(Run());
  EXPECT_FALSE(Started(false));
  EXPECT_TRUE(FLabel.starts_with(QNUtils::ResMsg("SupportLauncher.DownloadFailed").substr(0, 20))) << FLabel;
  EXPECT_EQ(log.Lines("ERRO", "").size(), 1u);
}

TEST_F(SupportLauncherTest, NoTemporaryFolderEndsTheLauncherWithAClearError) {
  ServeTool(FTool, Sign(FTool, FSigner));
  // Root may write anywhere: a temporary "folder" that is a file stops everyone.
  const std::string notAFolder = FFolder.Write("not-a-folder", "");
  setenv("TMPDIR", notAFolder.c_str(), 1);
  const TLogWatch log;
  ASSERT_TRUE(Run());
  EXPECT_FALSE(Started(false));
  EXPECT_EQ(FServer->Requests(), 0);
  EXPECT_TRUE(FLabel.starts_with(QNUtils::ResMsg("SupportLauncher.TempFolderFailed").substr(0, 20))) << FLabel;
  EXPECT_NE(FLabel.find(notAFolder), std::string::npos) << FLabel;
  EXPECT_EQ(log.Lines("ERRO", "").size(), 1u);
}

TEST_F(SupportLauncherTest, AFailureStaysShownUntilItsDelayOrACancel) {
  FSettings.FailureDelay = 600000;
  bool cancelled = false;
  ASSERT_TRUE(Run(nullptr, [&](TFormSupportLauncher& Form) {
    if (!Form.ProgressLabel->text().startsWith(
            QString::fromStdString(QNUtils::ResMsg("SupportLauncher.DownloadFailed").substr(0, 20))))
      return false;
    Form.BtnCancel->click();
    cancelled = true;
    return true;
  }));
  EXPECT_TRUE(cancelled);
}

// The downloader alone: only verified HTTPS is fetched.
class SimpleDownloadTest : public SupportLauncherTest {
 protected:
  // The failure text of a download of Url into a new file, "" when it succeeded.
  std::string Download(const std::string& Url, const std::string& CAFile, std::string* Body = nullptr) {
    QNSupport::TDownLoadURLEx download;
    download.SetUrl(Url);
    download.SetFilename(FFolder / "download");
    download.SetCAFile(CAFile);
    QNPlatform::TFileDescriptor fd(open((FFolder / "download").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    try {
      download.Execute(fd.Get());
    } catch (const QNSupport::EDownloadError& E) {
      return E.what();
    }
    if (Body) *Body = ReadFile(FFolder / "download");
    return "";
  }
};

TEST_F(SimpleDownloadTest, OnlyAVerifiedHttpsServerIsFetched) {
  FServer->Serve("/file", "content");
  std::string body;
  EXPECT_EQ(Download("https://" + FServer->Host() + "/file", FPKI->CAFile(), &body), "");
  EXPECT_EQ(body, "content");
  const std::string https = "https://" + FServer->Host() + "/file";
  // The system's store does not know the test's root; plain HTTP is refused before any request.
  EXPECT_NE(Download(https, ""), "");
  EXPECT_NE(Download("http://" + FServer->Host() + "/file", FPKI->CAFile()), "");
  EXPECT_NE(Download("https://" + FServer->Host() + "/missing", FPKI->CAFile()).find("404"), std::string::npos);
  for (const auto* certificate : {&FPKI->WrongHost(), &FPKI->UnknownCA(), &FPKI->Expired()}) {
    THttpsServer server(certificate->CertFile, certificate->KeyFile);
    server.Serve("/file", "content");
    EXPECT_NE(Download("https://" + server.Host() + "/file", FPKI->CAFile()), "") << certificate->CertFile;
  }
}

TEST(SupportScreenshot, TheLauncherOnARealDisplay) {
  QN_RUN_ON_XVFB("SupportLauncherTest.DISABLED_ScreenshotOfTheLauncher", "SupportScreenshot.TheLauncherOnARealDisplay");
}

TEST_F(SupportLauncherTest, DISABLED_ScreenshotOfTheLauncher) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const std::string big(512 * 1024, '#');
  ServeTool(FTool + big, Sign(FTool + big, FSigner), TServeMode::smHeld);
  QImage shot;
  QSize size;
  QRect label, background;
  ASSERT_TRUE(Run([](TFormSupportLauncher& Form) { Form.show(); },
                  [&](TFormSupportLauncher& Form) {
                    if (Form.ProgressLabel->text().toStdString() != Percent(50)) return false;
                    Settle();
                    shot = Screenshot(Form, "half");
                    size = Form.size() * Form.devicePixelRatio();
                    label = AreaOf(Form, Form.ProgressLabel);
                    background = AreaOf(Form, Form.BackgroundImg);
                    Form.BtnCancel->click();
                    return true;
                  }));
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), size);
  EXPECT_EQ(background.size(), QSize(380, 200)) << "the window takes the picture's size";
  EXPECT_GT(CountPixels(shot, background, QColor(40, 100, 180)), 380 * 200 / 2) << "the background picture";
  EXPECT_GT(CountPixels(shot, label, Qt::white), 20) << "the progress text in the skin's colour";
  EXPECT_EQ(FLabel, CANCEL_TEXT);
}

}  // namespace
}  // namespace QNTests
