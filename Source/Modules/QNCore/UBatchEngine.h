// The batch engine: one batch of one backup set end to end (keep the machine awake, open the
// server's batch session, choose the open-file mode and take the snapshot, map the profile's
// network shares, run the local-folder part and the server part, set the final status, close
// the session, write the closing diary line), the backup of a plain file list, the appender that
// sends a batch's warnings and errors to the server as session events, and the worker threads
// the client runs engines on.
// Threading: an engine runs on one thread (a worker thread here, or the scheduler's job thread);
// its NeedRetry and status may be read from others, and its context may be stopped from any
// thread. The threads reach the program's main thread only through Synchronize.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QNCore/UBatch.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UExceptions.h"

namespace QNPlatform {
class INetShares;
}

namespace QNCore {

class TActiveVyr;
class TBackupSet;
class TCatalog;
class TEntry;
class TNetworkConnectionManager;

// A mode that names no batch session action.
QN_DECLARE_EXCEPTION(EProgrammerNotFound, QNUtils::Exception);

// An appender that also says which repository its events concern and can be silenced.
class IRemoteAppender : public QNLogHelper::IAppender {
 public:
  virtual TBackupTarget GetCurrentTarget() const = 0;
  virtual void SetCurrentTarget(TBackupTarget ATarget) = 0;
  virtual void Disable() = 0;
};
using IRemoteAppenderPtr = std::shared_ptr<IRemoteAppender>;

// Sends warnings and errors (severity 30000 and above) to the server as events of one batch
// session while the session is connected. A refusal of the server silences it for the rest of
// the session; it never raises for one. Safe for concurrent use.
class TRemoteAppender final : public IRemoteAppender {
 public:
  // ActiveVyr is not owned and must outlive the appender.
  TRemoteAppender(TActiveVyr* ActiveVyr, std::string SessionID, TBackupTarget Target);
  void Append(QNLogHelper::TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) override;
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}
  TBackupTarget GetCurrentTarget() const override { return FTarget.load(); }
  void SetCurrentTarget(TBackupTarget ATarget) override { FTarget = ATarget; }
  void Disable() override { FDisabled = true; }

 private:
  TActiveVyr* FActiveVyr;
  std::string FSessionID;
  std::atomic<TBackupTarget> FTarget;
  std::atomic<bool> FDisabled{false};
};

class TEngineHelper {
 public:
  // ActiveVyr (not owned) must be logged in with its catalog at hand, which the engine takes
  // now. The share manager reports to the context's appender. Shares: the networking layer of
  // the share manager (the machine's when empty).
  TEngineHelper(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchContext> Context,
                std::shared_ptr<QNPlatform::INetShares> Shares = nullptr);
  ~TEngineHelper();
  TEngineHelper(const TEngineHelper&) = delete;
  TEngineHelper& operator=(const TEngineHelper&) = delete;

  // One whole batch. Failures of the session opening, the snapshot, the shares and the two parts
  // are reported and counted, and the final part (Finalize and the closing line) runs in every
  // case; only objects that are no std::exception and failures of closing the server session
  // leave it. A stop request keeps its status (PAUSED or CANCELED) to the end. REQUIRES: a
  // selected target (BackupTarget, else the backup set's) other than Default.
  void ExecuteLocalAndRemote();
  // Backs up a plain list of files as new files, without server session, share mapping or final
  // status. Only the files that were saved are counted. An open-file mode the machine does not
  // offer falls back to ofmSystem with a warning, as in a batch.
  void BackupNewFiles(const std::vector<std::string>& NewFiles, bool Encrypted);

  // True when the batch should be run again: an unexpected failure, a local part that asked for
  // it, an off-line session, a lost connection. Safe to read from any thread.
  bool NeedRetry() const { return FNeedRetry.load(); }
  const std::shared_ptr<IBatchContext>& Context() const { return FContext; }
  TBatchMode Mode() const { return FMode; }
  void SetMode(TBatchMode Value) { FMode = Value; }
  const std::string& TargetDir() const { return FTargetDir; }
  void SetTargetDir(const std::string& Value) { FTargetDir = Value; }
  TBackupSet* BackupSet() const { return FBackupSet; }
  // When it changes the state's current backup set id follows (-1 for none).
  void SetBackupSet(TBackupSet* Value);
  const std::vector<TEntry*>& Entries() const { return FEntries; }
  void SetEntries(const std::vector<TEntry*>& Value) { FEntries = Value; }
  // Default: the backup set's own target.
  TBackupTarget BackupTarget() const { return FForcedBackupTarget; }
  void SetBackupTarget(TBackupTarget Value) { FForcedBackupTarget = Value; }
  QNUtils::TDateTime RestoreVersionsUntil() const { return FRestoreVersionsUntil; }
  void SetRestoreVersionsUntil(QNUtils::TDateTime Value) { FRestoreVersionsUntil = Value; }
  // -1.0: no purge.
  QNUtils::TDateTime PurgeDeletedVersionsBefore() const { return FPurgeDeletedVersionsBefore; }
  void SetPurgeDeletedVersionsBefore(QNUtils::TDateTime Value) { FPurgeDeletedVersionsBefore = Value; }
  // Versions of deleted files older than AValue days (from today's midnight) are purged; a
  // negative value purges nothing.
  void SetRetentionDelay(int AValue);
  TBatchStatus BatchStatus() const { return GetBatchStatus(); }

 private:
  void Initialize();
  void Finalize();
  void BatchSessionBegin();
  void BatchSessionEnd();
  // The helper of Mode, or of ofmSystem with the warning "Batch.WarnOpenFileModeUnavailable"
  // when the machine does not offer Mode.
  QNShellHelper::IOpenFileHelperPtr CreateOpenFileHelper(QNShellHelper::TOpenFileMode Mode);
  void CreateVSS();
  void EstablishNetworkConnections();
  void CloseNetworkConnections();
  void DoExecuteLocal();
  void DoExecuteRemote();
  TBackupTarget GetSelectedBackupTarget() const;
  TBatchStatus GetBatchStatus() const;
  void SetBatchStatus(TBatchStatus Value);
  IWritableBatchState& State() const;
  void Append(QNLogHelper::TSeverity Severity, const std::string& Message, bool Notify = false);
  // The closing diary line of a batch or a file list.
  void AppendClosingLine();

  std::atomic<bool> FNeedRetry{false};
  std::shared_ptr<IBatchContext> FContext;
  TBatchMode FMode;
  TActiveVyr* FActiveVyr;
  TCatalog* FCatalog;
  std::unique_ptr<TBatchHelper> FBatchHelper;
  std::shared_ptr<IBatchActions> FActions;
  std::unique_ptr<TNetworkConnectionManager> FNetworkConnections;
  std::string FTargetDir;
  TBackupSet* FBackupSet = nullptr;
  QNShellHelper::IOpenFileHelperPtr FOpenFileHelper;
  QNShellHelper::TOpenFileMode FOFMode = QNShellHelper::TOpenFileMode::ofmSystem;
  std::vector<TEntry*> FEntries;
  TBackupTarget FForcedBackupTarget = TBackupTarget::Default;
  IRemoteAppenderPtr FRemoteAppender;
  QNUtils::TDateTime FRestoreVersionsUntil{0.0};
  QNUtils::TDateTime FPurgeDeletedVersionsBefore{-1.0};
  std::string FBatchSessionId;
};

// A thread created suspended (Start runs it) that calls Initialize, DoExecute and Finalize (also
// when DoExecute raises). Terminate asks it to stop: its stop token is the running thread's
// terminate request (TInterruptibleThredHelper) while DoExecute runs. What DoExecute raises is
// kept and raised again by WaitFor. Classes that derive from it must call Shutdown in their own
// destructor, so that the thread never runs into a half-destroyed object.
class TWorkerThread {
 public:
  TWorkerThread() = default;
  // Terminate and wait (a kept failure is dropped).
  virtual ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Once.
  void Start();
  void Terminate();
  bool Terminated() const;
  // Waits for the end of the thread (nothing when it never started), then raises what
  // DoExecute raised.
  void WaitFor();

 protected:
  virtual void Initialize() {}
  virtual void Finalize() {}
  virtual void DoExecute() = 0;
  void Shutdown() noexcept;

 private:
  void Execute(const std::stop_token& Token);

  // Apart from the thread object, which Start assigns while the thread may already run.
  std::stop_source FTerminate;
  std::thread FThread;
  std::exception_ptr FFatalException;
};

// The engine threads of Windows initialise COM for the multithreaded apartment around their
// work; this system has no COM, so both steps do nothing. The class stays for the thread
// hierarchy the client knows.
class TCOMWorkerThread : public TWorkerThread {
 protected:
  void Initialize() override {}
  void Finalize() override {}
};

// An engine on its own thread, whose progress reaches OnBatchProgress on the main thread.
class TCommonEngineThread : public TCOMWorkerThread {
 public:
  // The context's OnBatchProgress becomes this thread's until the thread is destroyed.
  TCommonEngineThread(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchContext> Context);
  ~TCommonEngineThread() override;

  // Runs on the main thread (Synchronize) with this thread as Sender. Set before Start.
  TOnBatchProgress GetOnBatchProgress() const;
  void SetOnBatchProgress(TOnBatchProgress Value);
  TBatchStatus GetBatchStatus() const { return FEngineHelper->BatchStatus(); }
  const std::shared_ptr<IBatchContext>& GetContext() const { return FEngineHelper->Context(); }
  bool NeedRetry() const { return FEngineHelper->NeedRetry(); }

 protected:
  TEngineHelper& Engine() const { return *FEngineHelper; }
  TActiveVyr* ActiveVyr() const { return FActiveVyr; }

 private:
  // The context's handler, on whatever thread reports: one report at a time is handed over.
  void BatchProgressed(void* Sender, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State);
  void DoOnBatchProgress();

  TActiveVyr* FActiveVyr;
  mutable std::mutex FHandlerLock;
  TOnBatchProgress FOnBatchProgress;
  std::unique_ptr<TEngineHelper> FEngineHelper;
  std::mutex FSyncLock;  // held while one report is handed to the main thread
  TBatchProgressCauseSet FSyncCauses;
};

// A whole batch.
class TBatchThread final : public TCommonEngineThread {
 public:
  TBatchThread(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchContext> Context, TBackupSet* BackupSet,
               const std::vector<TEntry*>& Entries, TBatchMode Mode, TBackupTarget BackupTarget,
               const std::string& TargetDir, QNUtils::TDateTime RestoreVersionsUntil,
               QNUtils::TDateTime PurgeDeletedVersionsBefore);
  ~TBatchThread() override { Shutdown(); }

 protected:
  void DoExecute() override;
};

// A plain list of files backed up as new files on the server.
class TBackupThread final : public TCommonEngineThread {
 public:
  TBackupThread(TActiveVyr* ActiveVyr, std::vector<std::string> Files, bool Encrypted,
                std::shared_ptr<IBatchContext> Context);
  ~TBackupThread() override { Shutdown(); }

 protected:
  // Holds the session's transfer-progress event for the run.
  void DoExecute() override;

 private:
  void OnThreadFacadeProgress(void* Sender, TFileOperation Operation, std::int64_t Position,
                              std::int64_t EstimatedSize);

  std::vector<std::string> FFiles;
  bool FEncrypted;
};

}  // namespace QNCore
