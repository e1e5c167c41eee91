// TRemoteRunner: executes the action list of a planned batch against the account's catalog on
// the server (new files and versions, restores, copies to a restore-to target, local and remote
// folders, purges), reporting every step to the batch context. A lost connection ends the run
// early and flags it for retry.
// Threading: Run runs on the engine's thread; OnStop (the context's stop handler) and the
// transfer progress may come from other threads and only touch what is safe for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "QNCore/UBatch.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNShellHelper/QNShellHelperIntf.h"

namespace QNCore {

class TActiveVyr;
class TCatalog;
class TDirectory;
class TFile;
class TVersion;

// Path opened for a backup through OpenFileHelper. The first file of a run that is read outside
// the snapshot gives the run's one warning "Batch.WarnDiskInaccessibleToVSS" (counted in the
// context's state); WarningGiven keeps it given for the run.
QNShellHelper::IShellFilePtr OpenForBackup(QNShellHelper::IOpenFileHelper& OpenFileHelper, const std::string& Path,
                                           IBatchContext& Context, bool& WarningGiven);

class TRemoteRunner {
 public:
  // ActiveVyr (not owned) and BatchActions must be given (internal error otherwise); so must the
  // open-file helper and the context (Controler), which the run uses throughout.
  TRemoteRunner(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchActions> BatchActions,
                QNShellHelper::IOpenFileHelperPtr OpenFileHelper, std::shared_ptr<IBatchContext> Controler);
  TRemoteRunner(const TRemoteRunner&) = delete;
  TRemoteRunner& operator=(const TRemoteRunner&) = delete;

  // Executes the whole list. A failure of one element is counted and reported, and the run goes
  // on, unless the connection is gone: the run then ends with NeedRetry. The silent abort (a
  // stop), the connection check at the top of each element and objects that are no
  // std::exception leave Run. In every case the session's progress event and the context's
  // OnStop are cleared and the state ends with Finished and TERMINATED.
  void Run();
  // The run ended because the connection was lost. Safe to read from any thread.
  bool NeedRetry() const { return FNeedRetry.load(); }

 private:
  void DoSnapshot();
  // The silent abort when the running thread was asked to terminate or the context is stopped.
  void CheckAbort() const;
  // The context's stop: the running thread's terminate request, which the transfer loops poll.
  void OnStop(void* Sender);
  void OnThreadFacadeProgress(void* Sender, TFileOperation Operation, std::int64_t Position,
                              std::int64_t EstimatedSize);
  void FireEvent(TBatchEvent Event, const std::string& FileName, std::int64_t A, std::int64_t B);
  // One element; DisplayPath receives the element's path before anything can fail.
  void Execute(TBatchElement& Element, std::string& DisplayPath);
  // The element's version restored to its target path; false (logged) when it has none.
  bool RestoreElement(const TBatchElement& Element, const std::string& DisplayPath);
  // The identical local file copied to the restore-to target, else restored from the server.
  bool CopyToTarget(const TBatchElement& Element, const std::string& DisplayPath);
  void DoPurgeFile(TFile& File, TVersion* Version);
  void DoPurgeDir(TDirectory& Directory);
  void Append(int Severity, const std::string& Message, bool Notify = false);
  // The end of every run (step 8): handlers cleared, Finished and TERMINATED.
  void Finish();

  std::atomic<bool> FNeedRetry{false};
  // The terminate request of the thread inside Run, as the run's own stop source (null outside
  // Run): the thread's own request is forwarded to it, and OnStop adds the context's.
  mutable std::mutex FRunnerThreadLock;
  std::stop_source* FRunnerThread = nullptr;
  TActiveVyr* FActiveVyr;
  std::shared_ptr<IBatchActions> FBatchActions;
  std::shared_ptr<IBatchContext> FContext;
  QNShellHelper::IOpenFileHelperPtr FOpenFileHelper;
  std::shared_ptr<IWritableBatchState> FState;
  TCatalog* FCatalog = nullptr;  // the account's, during Run
  bool FVSSWarningGiven = false;
};

}  // namespace QNCore
