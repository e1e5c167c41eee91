#include "QNSupport/FSupportLauncher.h"

#include <fcntl.h>

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

#include "Platform/Files/UPrivateFolder.h"
#include "Platform/Process/UChildProcess.h"
#include "Platform/Process/UFileDescriptor.h"
#include "Platform/Signature/USignature.h"
#include "QNSupport/USimpleDownload.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNSupport {

using QNPlatform::TFileDescriptor;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TLogger;

namespace {

// A step of the job that failed: the text shown, and the reason logged.
struct TJobFailure {
  std::string Text;
  std::string Reason;
};

std::uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

template <class T>
T* Make(QWidget* Parent, const char* Name) {
  auto* widget = new T(Parent);
  widget->setObjectName(Name);
  return widget;
}

}  // namespace

TSupportSettings ReadSupportSettings() {
  using QNUtils::RegReadString;
  using QNUtils::TRootKey;
  TSupportSettings settings;
  settings.WebHost = RegReadString(TRootKey::LocalMachine, ADVANCED_KEY, "SupportWebHost", "www.dravik.com");
  settings.SignerCertFile = QNUtils::ModuleBaseDir() +
                            RegReadString(TRootKey::LocalMachine, ADVANCED_KEY, "UpdateSignerCert", "updatesigner.crt");
  return settings;
}

std::string SupportFileName(std::uint32_t TickCount) {
  // Format's hexadecimal digits are upper case, the file name's lower case.
  std::string name = QNUtils::Format("support_%04.4x.exe", static_cast<int>(TickCount & 0xFFFF));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

int DownloadPercent(std::uint32_t Progress, std::uint32_t ProgressMax) {
  if (ProgressMax == 0) return 0;
  return static_cast<int>(std::lround(static_cast<double>(Progress) / ProgressMax * 100));
}

std::string SupportToolUrl(const std::string& WebHost) {
  return "https://" + WebHost + "/download/support/SupportQuenlar.exe";
}

void THttpLink::mouseReleaseEvent(QMouseEvent* Event) {
  QLabel::mouseReleaseEvent(Event);
  if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint())) emit Click();
}

TFormSupportLauncher::TFormSupportLauncher(TSupportSettings Settings, QWidget* Parent)
    : QWidget(Parent), FSettings(std::move(Settings)) {
  QNSkin::TFormLoading loading;
  setObjectName("FormSupportLauncher");
  // Single border, system menu and minimise box; the window takes the picture's size.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSizeConstraint(QLayout::SetFixedSize);
  BackgroundImg = Make<QLabel>(this, "BackgroundImg");
  grid->addWidget(BackgroundImg, 0, 0);
  auto* front = new QVBoxLayout;
  front->setContentsMargins(12, 12, 12, 12);
  grid->addLayout(front, 0, 0);
  front->addStretch();
  ProgressLabel = Make<QLabel>(this, "ProgressLabel");
  ProgressLabel->setAlignment(Qt::AlignCenter);
  ProgressLabel->setTextFormat(Qt::PlainText);
  ProgressLabel->setWordWrap(true);
  ProgressLabel->setText("0 %");
  front->addWidget(ProgressLabel);
  front->addStretch();
  auto* bottom = new QHBoxLayout;
  front->addLayout(bottom);
  HttpLink = Make<THttpLink>(this, "HttpLink");
  HttpLink->setTextFormat(Qt::PlainText);
  HttpLink->setCursor(Qt::PointingHandCursor);
  bottom->addWidget(HttpLink);
  bottom->addStretch();
  BtnCancel = Make<QPushButton>(this, "BtnCancel");
  BtnCancel->setDefault(true);
  bottom->addWidget(BtnCancel);
  SkinManager = new QNSkin::TSkinManager(this);
  SkinManager->setObjectName("SkinManager");
  SkinModerator = new QNSkin::TSkinModerator(this);
  SkinModerator->setObjectName("SkinModerator");
  SkinModerator->SetManager(SkinManager);
  connect(BtnCancel, &QPushButton::clicked, this, [this] { BtnCancelClick(); });
  connect(HttpLink, &THttpLink::Click, this, [this] { HttpLinkClick(); });
  loading.Loaded();
  FormCreate();
}

TFormSupportLauncher::~TFormSupportLauncher() = default;

void TFormSupportLauncher::FormCreate() {
  SkinManager->SetFileName(QNUtils::ModuleBaseDir() + "Skins/SupportLauncher.skn");
  SkinManager->SetLang(QNUtils::LANGIDToStr(QNUtils::GetUserDefaultLangID()));
  SkinManager->SetActive(true);
  setWindowTitle(QString::fromStdString(ResMsg("SupportLauncher.ApplicationName")));
  // The first idle moment of the event loop starts the job, once.
  QTimer::singleShot(0, this, [this] { ApplicationEventsIdle(); });
}

void TFormSupportLauncher::ApplicationEventsIdle() {
  Job();
  FJobDone = true;
}

void TFormSupportLauncher::BtnCancelClick() {
  FUserCancel = true;
  // A failure on show ends at once.
  if (FJobDone) Terminate();
}

void TFormSupportLauncher::closeEvent(QCloseEvent* Event) {
  Event->ignore();
  BtnCancelClick();
}

void TFormSupportLauncher::HttpLinkClick() {
  QDesktopServices::openUrl(QUrl(QString::fromStdString("https://" + FSettings.WebHost + "/")));
}

void TFormSupportLauncher::DownloadProgress(TDownLoadURLEx&, std::uint32_t Progress, std::uint32_t ProgressMax,
                                            bool& Cancel) {
  if (FUserCancel) {
    ProgressLabel->setText(QString::fromUtf8(CANCEL_TEXT));
    Cancel = true;
    return;
  }
  ProgressLabel->setText(
      QString::fromStdString(ResMsgFmt("SupportLauncher.ProgessMessage", DownloadPercent(Progress, ProgressMax))));
}

void TFormSupportLauncher::Job() {
  if (FUserCancel) {
    ProgressLabel->setText(QString::fromUtf8(CANCEL_TEXT));
    TLogger::Info("Support: cancelled before the download");
    Terminate();
    return;
  }
  const std::string url = SupportToolUrl(FSettings.WebHost);
  try {
    // Declared first, removed last: the descriptors close before their files go.
    std::unique_ptr<QNPlatform::TPrivateFolder> folder;
    TFileDescriptor tool, signature;
    const std::string name = SupportFileName(TickCount());
    try {
      folder = std::make_unique<QNPlatform::TPrivateFolder>("quenlar-support-");
      folder->Create(name, 0700, tool);
      folder->Create(name + ".sig", 0600, signature);
    } catch (const std::exception& E) {
      throw TJobFailure{ResMsgFmt("SupportLauncher.TempFolderFailed", E.what()), E.what()};
    }
    const std::string path = folder->Path() + "/" + name;

    TDownLoadURLEx download;
    download.SetCAFile(FSettings.CAFile);
    download.SetConnectTimeOut(FSettings.ConnectTimeOut);
    download.SetStallTimeOut(FSettings.StallTimeOut);
    download.SetOnDownloadProgress([this](TDownLoadURLEx& Sender, std::uint32_t Progress, std::uint32_t ProgressMax,
                                          int, const std::string&, bool& Cancel) {
      DownloadProgress(Sender, Progress, ProgressMax, Cancel);
    });
    try {
      download.SetUrl(url);
      download.SetFilename(path);
      download.Execute(tool.Get());
      download.SetUrl(url + ".sig");
      download.SetFilename(path + ".sig");
      download.Execute(signature.Get());
    } catch (const EDownloadError& E) {
      if (FUserCancel) {
        ProgressLabel->setText(QString::fromUtf8(CANCEL_TEXT));
        TLogger::Info("Support: download cancelled by the user");
        Terminate();
        return;
      }
      throw TJobFailure{ResMsgFmt("SupportLauncher.DownloadFailed", E.what()), E.what()};
    }

    // The tool is checked and started through a descriptor that only reads it (a file open for
    // writing cannot be started), opened on the file written, never on its path again.
    TFileDescriptor program(open(("/proc/self/fd/" + std::to_string(tool.Get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!program.IsOpen()) {
      const std::string reason = path + ": " + QNUtils::SysErrorMessage(errno);
      throw TJobFailure{ResMsgFmt("SupportLauncher.StartFailed", reason), reason};
    }
    tool.Close();
    std::string reason;
    if (!QNPlatform::NewSignatureCheck(FSettings.SignerCertFile)->Verify(program.Get(), signature.Get(), reason)) {
      throw TJobFailure{ResMsg("SupportLauncher.SignatureInvalid"),
                        "the signature of " + path + " is missing or invalid: " + reason};
    }
    // Started once exec succeeded: the tool then needs neither its file name nor this program.
    if (QNPlatform::SpawnOpenProgram(program.Get(), {path}) < 0) {
      const std::string reason = path + ": " + QNUtils::SysErrorMessage(errno);
      throw TJobFailure{ResMsgFmt("SupportLauncher.StartFailed", reason), reason};
    }
    TLogger::Info("Support: %s started", path);
    Terminate();
  } catch (const TJobFailure& Failure) {
    Fail(Failure.Text, Failure.Reason);
  }
}

void TFormSupportLauncher::Fail(const std::string& Text, const std::string& Reason) {
  TLogger::Error("Support: the support tool is not started: %s", Reason);
  ProgressLabel->setText(QString::fromStdString(Text));
  if (FUserCancel) {
    Terminate();
    return;
  }
  QTimer::singleShot(FSettings.FailureDelay, this, [this] { Terminate(); });
}

void TFormSupportLauncher::Terminate() {
  if (FTerminated) return;
  FTerminated = true;
  emit Terminated();
}

}  // namespace QNSupport
