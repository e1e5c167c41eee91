#include "QNCore/UUpdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Platform/Files/UFolders.h"
#include "Platform/Files/UPrivateFolder.h"
#include "Platform/Process/UChildProcess.h"
#include "Platform/Process/UFileDescriptor.h"
#include "Platform/Signature/USignature.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UError.h"
#include "QNCore/UGetFile.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNPlatform::TFileDescriptor;
using QNUtils::TLogger;

namespace {

// The switches of an unattended installation; the target folder follows.
constexpr const char* SILENT_SWITCHES[] = {"/FORCECLOSEAPPLICATIONS", "/SP-",       "/VERYSILENT",
                                           "/SUPPRESSMSGBOXES",       "/NORESTART", "/noicons"};

// The installer this process started last, kept for the life of the process.
struct TLastTry {
  std::string Version;  // "" while none was started
  QNUtils::TDateTime Time;
};
TLastTry& LastTry() {
  static TLastTry last;
  return last;
}

// Where the path of a URL ends: at its query or fragment.
std::size_t PathEnd(const std::string& Url) {
  return std::min(Url.find('?'), Url.find('#'));
}

[[noreturn]] void RaiseFileError(const std::string& Path, int Error) {
  throw QNUtils::EOSError(Path + ": " + QNUtils::SysErrorMessage(Error), Error);
}

}  // namespace

std::string ReleaseFileNameOf(const std::string& Url) {
  const std::string path = Url.substr(0, PathEnd(Url));
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  return name;
}

std::string SignatureUrlOf(const std::string& Url) {
  const std::size_t end = std::min(PathEnd(Url), Url.size());
  return Url.substr(0, end) + ".sig" + Url.substr(end);
}

TUpdater::TUpdater(TActiveVyr& ActiveVyr) : FActiveVyr(ActiveVyr), FClock(QNUtils::Now) {}

TUpdater::~TUpdater() = default;

void TUpdater::SetSignatureCheck(std::shared_ptr<const QNPlatform::ISignatureCheck> Value) {
  FSignatureCheck = std::move(Value);
}

bool TUpdater::GetMendatory() const {
  return FUrgency > TUpdateUrgency::HIGHT;
}

TUpdateUrgency TUpdater::NewReleaseQuery() {
  QNUtils::QNAssert(FActiveVyr.Get_Connected(),
                    "UUpdater: NewReleaseQuery needs a connected session");
  TLogger::Debug("Update: check for new release.");
  FReleaseFileName.clear();
  FReleasePath.clear();
  FVersion.clear();
  FReleaseDate.clear();
  FChannel.clear();
  FUrgency = TUpdateUrgency::UNDEFINED;
  try {
    const auto status = FActiveVyr.GetConnection()->GetBackEnd().GetUpdateInfo();
    status->ErrorCheck();
    const TBackEnd::TGetUpdateInfoResult* result = status->GetResult();
    if (result && result->Urgency > TUpdateUrgency::NONE) {
      FReleaseFileName = ReleaseFileNameOf(result->url);
      FUrl = result->url;
      FUrgency = result->Urgency;
      FNotes = result->Notes;
      FVersion = result->Version;
      FReleaseDate = result->ReleaseDate;
      FChannel = result->Channel;
      TLogger::Info("Update: new release found %s(%s) %s.", FVersion, FChannel,
                    std::string(EnumName(FUrgency)));
    }
  } catch (const std::exception& E) {
    TLogger::Error("Update: Unable to get udpdate info from server: %s", std::string(E.what()));
    FUrgency = TUpdateUrgency::UNDEFINED;
  }
  return FUrgency;
}

bool TUpdater::IsSameLastUpdateTry() const {
  const TLastTry& last = LastTry();
  return !last.Version.empty() && last.Version == FVersion &&
         QNUtils::DateOf(last.Time) == QNUtils::DateOf(FClock());
}

bool TUpdater::Process() {
  if (FUrgency == TUpdateUrgency::UNDEFINED || FUrgency == TUpdateUrgency::NONE) return false;
  try {
    // Declared first, removed last: the descriptors close before their files go.
    std::unique_ptr<QNPlatform::TPrivateFolder> folder;
    TFileDescriptor installer, signature;
    try {
      if (FReleaseFileName.empty() || FUrl.empty()) throw ERuntime("Update infos missing");
      // A folder of its own, so that no other user can put a file or a link where the installer goes.
      folder = std::make_unique<QNPlatform::TPrivateFolder>("quenlar-update-");
      FReleasePath = folder->Path() + "/" + FReleaseFileName;
      DownloadRelease(*folder, installer, signature);
    } catch (const std::exception& E) {
      TLogger::Error("Update Failed: Download failed: %s", std::string(E.what()));
      throw;
    }
    StartRelease(installer, signature);
    folder->Keep();
    return true;
  } catch (const std::exception&) {
    FReleasePath.clear();
    TLogger::Error("Update: Update failed.");
    return false;
  }
}

void TUpdater::DownloadRelease(QNPlatform::TPrivateFolder& Folder, TFileDescriptor& Installer,
                               TFileDescriptor& Signature) {
  TLogger::Info("Udpate: download %s to %s.", FUrl, FReleasePath);
  // Executable by its owner alone: the folder lets nobody else reach it anyway.
  Folder.Create(FReleaseFileName, 0700, Installer);
  Folder.Create(FReleaseFileName + ".sig", 0600, Signature);
  Fetch(FUrl, Installer.Get(), FReleasePath);
  Fetch(SignatureUrlOf(FUrl), Signature.Get(), FReleasePath + ".sig");
}

void TUpdater::Fetch(const std::string& Url, int Fd, const std::string& FileName) {
  UStreamEx::TFile file = UStreamEx::TFile::CreateFromHandle(Fd, FileName);
  TFileOutputStream dest(file);
  if (FDownloadProc) {
    FDownloadProc(Url, dest);
  } else {
    TGetFile(FActiveVyr).Download(Url, dest);
  }
}

void TUpdater::StartRelease(TFileDescriptor& Installer, const TFileDescriptor& Signature) {
  // Recorded before the attempt, so that a failing installer is not tried again the same day.
  LastTry() = {FVersion, FClock()};
  // The installer runs from a descriptor of its own that only reads it (a file open for writing
  // cannot be started), opened on the file written, not on its path.
  TFileDescriptor program(
      open(("/proc/self/fd/" + std::to_string(Installer.Get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!program.IsOpen()) RaiseFileError(FReleasePath, errno);
  Installer.Close();

  if (!FSignatureCheck) {
    FSignatureCheck = QNPlatform::NewSignatureCheck(QNUtils::ModuleBaseDir() +
                                                    TEnvironment::GetUpdateSignerCert());
  }
  std::string reason;
  if (!FSignatureCheck->Verify(program.Get(), Signature.Get(), reason)) {
    TLogger::Error(
        "Update: the installer %s is not started: its signature is missing or invalid: %s",
        FReleasePath, reason);
    throw ERuntime("Update: invalid signature of " + FReleasePath);
  }

  std::vector<std::string> argv = {FReleasePath};
  if (FSilent) {
    argv.insert(argv.end(), std::begin(SILENT_SWITCHES), std::end(SILENT_SWITCHES));
    argv.push_back("/DIR=" + QNPlatform::FolderOf(QNUtils::ModuleFileName()));
  }
  if (QNPlatform::SpawnOpenProgram(program.Get(), argv) < 0) {
    const int error = errno;
    TLogger::Error("Update: cant start install programm %s", FReleasePath);
    QNUtils::RaiseLastOSError(error);
  }
  TLogger::Info("Update: Udpate launched, applicaton should shutdown now");
}

}  // namespace QNCore
