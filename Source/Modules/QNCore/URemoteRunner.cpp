#include "QNCore/URemoteRunner.h"

#include "Platform/Files/UFileCopy.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackup.h"
#include "QNCore/UCatalog.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNLogHelper::SEVERITY_ERROR;
using QNLogHelper::SEVERITY_INFORMATION;
using QNLogHelper::SEVERITY_WARNING;
using QNUtils::QNAssert;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TLogger;
using QNUtils::TWin32File;

namespace {

template <class T>
T& Required(T* Value, const char* Text) {
  QNAssert(Value != nullptr, Text);
  return *Value;
}

// Copies Source over Target: the copier replaces the target only with a complete copy. The copy
// takes the source's times, as the next plan compares the target's time with the version's.
QNPlatform::TFileCopyResult CopyFileOver(const std::string& Source, const std::string& Target) {
  QNUtils::TStatData status;
  const bool known = TWin32File::Stat(Source, status, true);
  QNPlatform::TFileCopyResult result = QNPlatform::CopyFileWithProgress(Source, Target, nullptr);
  if (result.Succeeded() && known)
    TWin32File::SetFileDateTimeInfo(Target, QNUtils::TDateTime(),
                                    QNShellHelper::TUTCHelper::SafeFileTimeToDateTime(status.LastAccessTime),
                                    QNShellHelper::TUTCHelper::SafeFileTimeToDateTime(status.LastWriteTime));
  return result;
}

}  // namespace

QNShellHelper::IShellFilePtr OpenForBackup(QNShellHelper::IOpenFileHelper& OpenFileHelper, const std::string& Path,
                                           IBatchContext& Context, bool& WarningGiven) {
  bool translated = false;
  QNShellHelper::IShellFilePtr opened = OpenFileHelper.OpenPath(Path, translated);
  if (!translated && !WarningGiven) {
    Context.GetBatchState()->IncWarningCount();
    Context.GetAppender()->Append(SEVERITY_WARNING, ResMsg("Batch.WarnDiskInaccessibleToVSS"), 0, false);
    WarningGiven = true;
  }
  return opened;
}

TRemoteRunner::TRemoteRunner(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchActions> BatchActions,
                             QNShellHelper::IOpenFileHelperPtr OpenFileHelper,
                             std::shared_ptr<IBatchContext> Controler)
    : FActiveVyr(ActiveVyr),
      FBatchActions(std::move(BatchActions)),
      FContext(std::move(Controler)),
      FOpenFileHelper(std::move(OpenFileHelper)) {
  QNAssert(FActiveVyr != nullptr, "TRemoteRunner.Create: ActiveVyr expected");
  QNAssert(FBatchActions != nullptr, "TRemoteRunner.Create: BatchActions expected");
  QNAssert(FContext != nullptr, "TRemoteRunner.Create: Controler expected");
  QNAssert(FOpenFileHelper != nullptr, "TRemoteRunner.Create: OpenFileHelper expected");
  FState = FContext->GetBatchState();
}

void TRemoteRunner::Run() {
  FNeedRetry = false;
  // The run's own stop source stands for the running thread's terminate request: the thread's
  // request reaches it, the context's stop (OnStop) adds to it, and the transfer engines started
  // inside the run poll it as the current thread's. A stop of one batch then never leaves the
  // thread itself terminated for what it runs afterwards (the scheduler's job thread).
  std::stop_source runnerThread;
  const std::stop_callback forward(TInterruptibleThredHelper::CurrentThread().Token(),
                                   [&runnerThread] { runnerThread.request_stop(); });
  const TInterruptibleThredHelper::TRegistration registration(runnerThread.get_token());
  {
    std::lock_guard<std::mutex> lock(FRunnerThreadLock);
    FRunnerThread = &runnerThread;
  }
  try {
    CheckAbort();
    FActiveVyr->SetOnProgressEvent([this](void* Sender, TFileOperation Operation, std::int64_t Position,
                                          std::int64_t EstimatedSize) {
      OnThreadFacadeProgress(Sender, Operation, Position, EstimatedSize);
    });
    FContext->SetOnStop([this](void* Sender) { OnStop(Sender); });
    FCatalog = &Required(FActiveVyr->GetAccount(), "TRemoteRunner.Run: account expected").GetCatalog();
    DoSnapshot();
    FVSSWarningGiven = !FOpenFileHelper->NeedsPreCheck();
    FBatchActions->First();
    FState->SetActionCount(FBatchActions->GetTotalCount());
    FState->SetCurrentActionIndex(0);
    while (FBatchActions->MoveNext()) {
      CheckAbort();
      FActiveVyr->CheckConnected();
      TBatchElement& element = FBatchActions->GetCurrent();
      FState->SetCurrentActionIndex(FBatchActions->GetCurrentIndex());
      std::string displayPath;
      try {
        Execute(element, displayPath);
      } catch (const QNUtils::EAbort&) {
        throw;
      } catch (const std::exception& E) {
        if (FActiveVyr->Get_Connected()) {
          FState->IncErrorCount();
          Append(SEVERITY_ERROR, displayPath + ": " + E.what(), true);
          continue;
        }
        TLogger::Error("Connection lost (%s) while processing %s", std::string(E.what()), displayPath);
        // Counted, so that a batch cut short never ends as plainly completed.
        FState->IncWarningCount();
        Append(SEVERITY_WARNING, ResMsg("Batch.Disconnected"));
        FNeedRetry = true;
        break;
      }
    }
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

void TRemoteRunner::Finish() {
  FActiveVyr->SetOnProgressEvent(nullptr);
  // Waits for an OnStop call running on another thread: the run's stop source may go after it.
  FContext->SetOnStop(nullptr);
  FState->SetCurrentActionIndex(FBatchActions->GetCurrentIndex());
  FState->SetLastBatchEvent(TBatchEvent::Finished);
  FContext->DoOnBatchProgress({TBatchProgressCause::TERMINATED});
  std::lock_guard<std::mutex> lock(FRunnerThreadLock);
  FRunnerThread = nullptr;
}

void TRemoteRunner::Execute(TBatchElement& Element, std::string& DisplayPath) {
  switch (Element.Action) {
    case TBatchElementAction::baBackupNewVersion: {
      TFile& file = Required(Element.RemoteFile, "Remote file expected");
      DisplayPath = file.Get_Path();
      FireEvent(TBatchEvent::Backuping, DisplayPath, -1, -1);
      const QNShellHelper::IShellFilePtr opened = OpenForBackup(*FOpenFileHelper, DisplayPath, *FContext, FVSSWarningGiven);
      file.BackupFrom(*opened, Element.Encrypted);
      FState->IncFileBackupedCount();
      Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.Saved", DisplayPath));
      break;
    }
    case TBatchElementAction::baBackupNewFile: {
      DisplayPath = Element.LocalPath;
      FireEvent(TBatchEvent::Backuping, DisplayPath, -1, -1);
      const QNShellHelper::IShellFilePtr opened = OpenForBackup(*FOpenFileHelper, DisplayPath, *FContext, FVSSWarningGiven);
      FCatalog->BackupNew(*opened, Element.Encrypted);
      FState->IncNewFileBackupedCount();
      Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.Saved", DisplayPath));
      break;
    }
    case TBatchElementAction::baRestore:
      DisplayPath = Required(Element.RemoteFile, "Remote file expected").Get_Path();
      FireEvent(TBatchEvent::Restoring, DisplayPath, -1, -1);
      if (RestoreElement(Element, DisplayPath)) Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.Restored", DisplayPath));
      break;
    case TBatchElementAction::baAmbiguous:
      for (const std::string& path : {Element.LocalPath, Element.DestPath,
                                      Element.RemoteFile ? Element.RemoteFile->Get_Path() : std::string(),
                                      Element.RemoteDir ? Element.RemoteDir->Get_Path() : std::string()})
        if (!path.empty()) DisplayPath = path;
      Append(SEVERITY_WARNING, ResMsgFmt("Batch.AmbigousState", DisplayPath));
      FState->IncWarningCount();
      TLogger::Error("Ambiguous operation for %s", DisplayPath);
      break;
    case TBatchElementAction::baCreateLocalDir:
      DisplayPath = Element.GetTargetPath();
      FireEvent(TBatchEvent::CreatingLocalDir, DisplayPath, -1, -1);
      TWin32File::ForceDirectories(DisplayPath);
      break;
    case TBatchElementAction::baCreateRemoteDir:
      DisplayPath = Element.LocalPath;
      FireEvent(TBatchEvent::CreatingRemoteDir, DisplayPath, -1, -1);
      FCatalog->AddDirectory(DisplayPath);
      break;
    case TBatchElementAction::baRestoreCopyTo:
      DisplayPath = Element.GetTargetPath();
      FireEvent(TBatchEvent::CopyTo, DisplayPath, -1, -1);
      if (CopyToTarget(Element, DisplayPath)) Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.Restored", DisplayPath));
      break;
    case TBatchElementAction::baPurge:
      if (Element.RemoteFile) {
        QNAssert(Element.RemoteDir == nullptr, "Purge of a file and a folder at once");
        DisplayPath = Element.RemoteFile->Get_Path();
        FireEvent(TBatchEvent::Purging, DisplayPath, -1, -1);
        DoPurgeFile(*Element.RemoteFile, Element.RemoteVersion);
      } else {
        TDirectory& directory = Required(Element.RemoteDir, "Purge without file or folder");
        DisplayPath = directory.Get_Path();
        FireEvent(TBatchEvent::Purging, DisplayPath, -1, -1);
        DoPurgeDir(directory);
      }
      break;
  }
}

bool TRemoteRunner::RestoreElement(const TBatchElement& Element, const std::string& DisplayPath) {
  if (!Element.RemoteVersion) {
    TLogger::Warn("Try to restore file with no version (ignored): %s", DisplayPath);
    return false;
  }
  Element.RemoteVersion->Restore(Element.GetTargetPath());
  FState->IncFileRestoredCount();
  return true;
}

bool TRemoteRunner::CopyToTarget(const TBatchElement& Element, const std::string& DisplayPath) {
  QNAssert(!Element.LocalPath.empty(), "Local path expected");
  QNAssert(!Element.DestPath.empty(), "Target path expected");
  const QNPlatform::TFileCopyResult copy =
      CopyFileOver(TWin32File::ExtendPath(Element.LocalPath), TWin32File::ExtendPath(Element.DestPath));
  CheckAbort();
  if (copy.Succeeded()) return true;
  TLogger::Warn("Can not copy file %s (%d:%s), try and restore...", DisplayPath, copy.Error, copy.SystemText);
  return RestoreElement(Element, DisplayPath);
}

void TRemoteRunner::DoPurgeFile(TFile& File, TVersion* Version) {
  if (Version) {
    const std::string date = QNUtils::FormatDateTime("ddddd", Version->LastWriteDate());
    Version->Delete();
    Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.VersionPurged", File.Name(), date));
  } else {
    const TVersion* latest = File.LatestVersion();
    const std::string date =
        latest ? QNShellHelper::TUTCHelper::SafeUTCDateTimeToLocalStr(latest->LastWriteDate()) : std::string("---");
    // Reported once the server has deleted it: a failed delete purged nothing.
    File.Delete();
    Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.VersionPurged", File.Name(), date));
  }
  FState->IncFilePurgedCount();
}

void TRemoteRunner::DoPurgeDir(TDirectory& Directory) {
  // Its purged children were deleted before it in the list; one still there keeps it.
  if (Directory.ValidChildrenCount() != 0) return;
  const std::string path = Directory.Get_Path();
  Directory.Delete();
  Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.DirPurged", path));
}

void TRemoteRunner::DoSnapshot() {
  if (FOpenFileHelper->Get_OpenFileMode() == QNShellHelper::TOpenFileMode::ofmSystem) return;
  try {
    FOpenFileHelper->NeedSnapshot();
  } catch (const QNUtils::EAbort&) {
    throw;
  } catch (const std::exception& E) {
    // The run goes on without a snapshot: files are read as they are.
    Append(SEVERITY_ERROR, ResMsgFmt("Batch.WarnOpenFileModeUnavailable", std::string(E.what())));
    FState->IncErrorCount();
  }
}

void TRemoteRunner::CheckAbort() const {
  if (TInterruptibleThredHelper::CurrentThread().IsTerminated() || FContext->GetStopped())
    throw QNUtils::EAbort("Operation aborted");
}

void TRemoteRunner::OnStop(void*) {
  std::lock_guard<std::mutex> lock(FRunnerThreadLock);
  if (FRunnerThread) FRunnerThread->request_stop();
}

void TRemoteRunner::OnThreadFacadeProgress(void*, TFileOperation, std::int64_t Position, std::int64_t EstimatedSize) {
  FState->SetFileSize(EstimatedSize);
  FState->SetFilePos(Position);
  FContext->DoOnBatchProgress({TBatchProgressCause::FILE_PROGRESS});
}

void TRemoteRunner::FireEvent(TBatchEvent Event, const std::string& FileName, std::int64_t A, std::int64_t B) {
  FState->SetCurrentFile(FileName);
  FState->SetLastBatchEvent(Event);
  FState->SetFileSize(A);
  FState->SetFilePos(B);
  FContext->DoOnBatchProgress({TBatchProgressCause::FILE_NEW, TBatchProgressCause::FILE_PROGRESS});
}

void TRemoteRunner::Append(int Severity, const std::string& Message, bool Notify) {
  FContext->GetAppender()->Append(Severity, Message, 0, Notify);
}

}  // namespace QNCore
