// TUpdater: asks the server whether a newer release of the suite exists, downloads its installer
// and the installer's detached signature (the installer's URL with ".sig" added to its path)
// into a new private folder under the temporary folder, and starts the installer once its
// signature verifies against the publisher's certificate (the Advanced setting
// UpdateSignerCert, beside the programs). The caller then ends its process.
// An updater is used by one thread at a time. The record of the last installer started is the
// process's and unguarded: one update check runs at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CommLib/UStreamEx.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UDateUtils.h"

namespace QNPlatform {
class ISignatureCheck;
class TFileDescriptor;
class TPrivateFolder;
}  // namespace QNPlatform

namespace QNCore {

class TActiveVyr;

// Downloads Url into Dest; raises on failure.
using TDownLoadProc = std::function<void(const std::string& Url, TOutputStream& Dest)>;

// The installer's file name in Url: the last name of its path, query and fragment left out; ""
// when that is no file name ("", "." or "..", or a name holding a NUL), so that no URL can lead
// the file out of its folder.
std::string ReleaseFileNameOf(const std::string& Url);
// The URL of the signature of the file at Url: ".sig" added to its path, before any query.
std::string SignatureUrlOf(const std::string& Url);

class TUpdater {
 public:
  using TClock = std::function<QNUtils::TDateTime()>;

  // The session is not owned; it must outlive the updater.
  explicit TUpdater(TActiveVyr& ActiveVyr);
  ~TUpdater();
  TUpdater(const TUpdater&) = delete;
  TUpdater& operator=(const TUpdater&) = delete;

  // Asks the server for the newest release. REQUIRES: the session is connected (an internal
  // error otherwise). An offer above NONE fills the release's values; anything else, a failed
  // answer included (logged), leaves Urgency UNDEFINED. Returns Urgency.
  TUpdateUrgency NewReleaseQuery();
  // Whether this process started an installer of the current Version today already.
  bool IsSameLastUpdateTry() const;
  // Downloads and starts the release found by NewReleaseQuery. False without a release
  // (Urgency UNDEFINED or NONE) and on any failure (logged); a download that failed, or an
  // installer whose size or signature does not check, is removed and never started.
  bool Process();
  // EMERGENCY or CRITICAL: the user may not postpone the update.
  bool GetMendatory() const;
  bool IsMendatory() const { return GetMendatory(); }

  bool GetSilent() const { return FSilent; }
  // Silent: the installer gets the switches of an unattended installation into the folder of
  // the running program.
  void SetSilent(bool Value) { FSilent = Value; }
  const TDownLoadProc& GetDownloadProc() const { return FDownloadProc; }
  // Set: downloads go through it, else through a TGetFile of the session.
  void SetDownloadProc(TDownLoadProc Value) { FDownloadProc = std::move(Value); }
  TUpdateUrgency GetUrgency() const { return FUrgency; }
  const std::string& GetNotes() const { return FNotes; }
  const std::string& GetVersion() const { return FVersion; }
  const std::string& GetReleaseDate() const { return FReleaseDate; }
  const std::string& GetChannel() const { return FChannel; }
  const std::string& GetUrl() const { return FUrl; }
  const std::string& GetReleaseFileName() const { return FReleaseFileName; }
  // Where the installer was written, once Process has made its folder; "" again when it was not
  // started (its folder is gone then).
  const std::string& GetReleasePath() const { return FReleasePath; }

  // The local time that dates the start of an installer (Now unless set).
  void SetClock(TClock Value) { FClock = std::move(Value); }
  // What checks the installer's signature (unless set, the certificate file that
  // UpdateSignerCert names in the installation folder).
  void SetSignatureCheck(std::shared_ptr<const QNPlatform::ISignatureCheck> Value);

 private:
  // Fills Installer and Signature, files new in Folder.
  void DownloadRelease(QNPlatform::TPrivateFolder& Folder, QNPlatform::TFileDescriptor& Installer,
                       QNPlatform::TFileDescriptor& Signature);
  void Fetch(const std::string& Url, int Fd, const std::string& FileName);
  void StartRelease(QNPlatform::TFileDescriptor& Installer,
                    const QNPlatform::TFileDescriptor& Signature);

  bool FSilent = false;
  TActiveVyr& FActiveVyr;
  TDownLoadProc FDownloadProc;
  std::string FReleasePath, FReleaseFileName, FUrl;
  TUpdateUrgency FUrgency = TUpdateUrgency::UNDEFINED;
  std::string FNotes, FVersion, FReleaseDate, FChannel;
  TClock FClock;
  std::shared_ptr<const QNPlatform::ISignatureCheck> FSignatureCheck;
};

}  // namespace QNCore
