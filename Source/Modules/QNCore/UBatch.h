// The context of one batch run: its stop request, the appender that receives its diary lines,
// its progress state and its progress event.
// Threading: the engine's thread writes the state while other threads (the client's UI thread,
// the scheduler thread) read it and ask the batch to stop; every operation of the context and
// of the state is safe for concurrent use. Events run on the thread that changes the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QNCore/UQnCoreTypes.h"

namespace QNCore {

class TBatchState;
class TDirectory;
class TFile;
class TVersion;

class TCustomBatchContext : public IBatchContext {
 public:
  // The appender starts with one technical-log appender registered.
  TCustomBatchContext();
  // A state still held elsewhere reports to no context afterwards.
  ~TCustomBatchContext() override;
  TCustomBatchContext(const TCustomBatchContext&) = delete;
  TCustomBatchContext& operator=(const TCustomBatchContext&) = delete;

  // True while the status is PAUSED, CANCELED or ABORTED; every engine loop polls it.
  bool GetStopped() const override;
  // Value must be PAUSED or CANCELED (else EAssertionFailed, nothing changed). The first stop
  // request stands: when the batch is already stopped nothing happens. Otherwise the status
  // changes (firing STATUS_CHANGED) and then OnStop is called with the context. When several
  // threads ask at once, one of them changes the status and calls OnStop.
  void Stop(TBatchStatus Value) override;
  TOnStop GetOnStop() const override;
  // Returns only after an OnStop call running on another thread has returned, so that whoever
  // unsets the handler may then free what it uses. The handler must not wait for a thread that
  // sets it.
  void SetOnStop(TOnStop Value) override;
  std::shared_ptr<QNLogHelper::ICompositeAppender> GetAppender() const override {
    return FAppender;
  }
  std::shared_ptr<IWritableBatchState> GetBatchState() const override;
  // Calls OnBatchProgress (this context, Causes, the state) when it is set. A std::exception of
  // the handler (the silent abort too) is logged and swallowed, so that a failing progress
  // display never stops a batch; any other thrown object passes on. The handler runs without
  // any lock of the context held: it may stop the batch or synchronise with the UI thread.
  void DoOnBatchProgress(TBatchProgressCauseSet Causes) override;
  TOnBatchProgress GetOnBatchProgress() const override;
  void SetOnBatchProgress(TOnBatchProgress Value) override;
  // Clears the state (the status and the backup set id stay), then unsets both handlers.
  void Clear() override;

 protected:
  void DoOnBatchSetAborted();

 private:
  std::shared_ptr<QNLogHelper::ICompositeAppender> FAppender;
  std::shared_ptr<TBatchState> FBatchState;
  mutable std::mutex FHandlerLock;  // the two handler slots
  TOnBatchProgress FOnBatchProgress;
  TOnStop FOnStop;
  // Held while OnStop runs, so that SetOnStop waits for it; recursive so that the handler may
  // itself change the slot.
  std::recursive_mutex FStopCallLock;
};

// The class every context is created on.
class TBacthObserver : public TCustomBatchContext {};

class TBatchState : public IWritableBatchState {
 public:
  // Context receives the events; it is not counted (it owns the state).
  explicit TBatchState(TCustomBatchContext* Context) : FContext(Context) {}
  TBatchState(const TBatchState&) = delete;
  TBatchState& operator=(const TBatchState&) = delete;

  int GetActionCount() const override { return FActionCount; }
  int GetCurrentActionIndex() const override { return FCurrentActionIndex; }
  std::string GetCurrentFile() const override;
  int GetErrorCount() const override { return FErrorCount; }
  int GetWarningCount() const override { return FWarningCount; }
  int GetFileBackupedCount() const override { return FFileBackupedCount; }
  std::int64_t GetFilePos() const override { return FFilePos; }
  int GetFilePurgedCount() const override { return FFilePurgedCount; }
  int GetFileRestoredCount() const override { return FFileRestoredCount; }
  std::int64_t GetFileSize() const override { return FFileSize; }
  TBatchEvent GetLastBatchEvent() const override { return FLastBatchEvent; }
  int GetNewFileBackupedCount() const override { return FNewFileBackupedCount; }
  TBatchStatus GetStatus() const override { return FStatus; }
  std::int64_t GetCurrentBackupSetId() const override { return FCurrentBackupSetId; }

  // Counters and the current file and event start again (action index and file position -1);
  // the status and the backup set id stay. Fires nothing.
  void Clear() override;
  void SetActionCount(int Value) override { FActionCount = Value; }
  void SetCurrentActionIndex(int Value) override { FCurrentActionIndex = Value; }
  // Fires STATUS_CHANGED when the status changes. A stop request stands until a new run is
  // prepared (PENDING) or, for PAUSED, the run resumes (a running status): other values, an
  // error or completion status among them, leave a PAUSED or CANCELED status as it is.
  void SetStatus(TBatchStatus Value) override;
  void SetCurrentFile(const std::string& Value) override;
  void SetErrorCount(int Value) override { FErrorCount = Value; }
  void SetFileBackupedCount(int Value) override { FFileBackupedCount = Value; }
  void SetFilePos(std::int64_t Value) override { FFilePos = Value; }
  void SetFilePurgedCount(int Value) override { FFilePurgedCount = Value; }
  void SetFileRestoredCount(int Value) override { FFileRestoredCount = Value; }
  void SetFileSize(std::int64_t Value) override { FFileSize = Value; }
  void SetLastBatchEvent(TBatchEvent Value) override { FLastBatchEvent = Value; }
  void SetNewFileBackupedCount(int Value) override { FNewFileBackupedCount = Value; }
  // Fires BACKUPSET_CHANGED when the id changes.
  void SetCurrentBackupSetId(std::int64_t Value) override;
  void IncNewFileBackupedCount() override { ++FNewFileBackupedCount; }
  void IncErrorCount() override { ++FErrorCount; }
  void IncWarningCount() override { ++FWarningCount; }
  void IncFileBackupedCount() override { ++FFileBackupedCount; }
  void IncFileRestoredCount() override { ++FFileRestoredCount; }
  void IncFilePurgedCount() override { ++FFilePurgedCount; }

 private:
  friend class TCustomBatchContext;

  // Stores Value when it differs from the status and may replace it: a stop request only while
  // the batch is not stopped, any other value by the rule of SetStatus. True when stored.
  bool ChangeStatus(TBatchStatus Value, bool StopRequest);
  void Fire(TBatchProgressCause Cause);

  std::atomic<TCustomBatchContext*> FContext;
  std::atomic<int> FActionCount{0};
  std::atomic<int> FCurrentActionIndex{0};
  std::atomic<int> FErrorCount{0};
  std::atomic<int> FWarningCount{0};
  std::atomic<int> FFileBackupedCount{0};
  std::atomic<int> FNewFileBackupedCount{0};
  std::atomic<int> FFileRestoredCount{0};
  std::atomic<int> FFilePurgedCount{0};
  std::atomic<TBatchEvent> FLastBatchEvent{TBatchEvent::None};
  std::atomic<std::int64_t> FFilePos{0};
  std::atomic<std::int64_t> FFileSize{0};
  mutable std::mutex FCurrentFileLock;
  std::string FCurrentFile;
  std::atomic<TBatchStatus> FStatus{TBatchStatus::NONE};
  std::atomic<std::int64_t> FCurrentBackupSetId{-1};
};

// ---- The action list of a batch --------------------------------------------------------------

// One planned action. The catalog objects belong to the catalog.
class TBatchElement {
 public:
  TBatchElementAction Action = TBatchElementAction::baAmbiguous;
  bool Encrypted = false;    // from the backup-set entry; false without one
  std::string LocalPath;     // the local path, or the catalog path of the entry
  std::string DestPath;      // LocalPath seen from the restore target; empty when no path
  TFile* RemoteFile = nullptr;
  TVersion* RemoteVersion = nullptr;
  TDirectory* RemoteDir = nullptr;

  // DestPath, or LocalPath when DestPath is empty.
  const std::string& GetTargetPath() const { return DestPath.empty() ? LocalPath : DestPath; }
};

// The list that planning fills and the remote runner walks, with its cursor.
class IBatchActions {
 public:
  virtual ~IBatchActions() = default;
  virtual bool MoveNext() = 0;
  virtual TBatchElement& GetCurrent() = 0;
  // EOF of the list (the C library owns the name EOF as a macro).
  virtual bool Eof() const = 0;
  virtual int GetCurrentIndex() const = 0;
  virtual bool First() = 0;
  virtual void Clear() = 0;
  virtual void AddNew(std::unique_ptr<TBatchElement> Element) = 0;
  virtual int GetTotalCount() const = 0;
  virtual int GetFileToBackupCount() const = 0;
  virtual int GetNewFileToBackupCount() const = 0;
  virtual int GetFileToRestoreCount() const = 0;
  virtual int GetFileToPurgeCount() const = 0;
};

// Planning runs on the engine's thread before the runner walks the list on the same thread;
// nothing here is shared between threads.
class TBatchActions final : public IBatchActions {
 public:
  // Position -1; true when the list holds an element.
  bool First() override;
  // False at the end; else one step on and true while on an element.
  bool MoveNext() override;
  // Raises "IteratorFinished" off the list (before First's step, or past the end).
  TBatchElement& GetCurrent() override;
  bool Eof() const override { return FPosition >= GetTotalCount(); }
  int GetCurrentIndex() const override { return FPosition; }
  void Clear() override;
  // Takes the element and counts it under its action; an action outside the enumeration is
  // the internal error "Invalid batch action type".
  void AddNew(std::unique_ptr<TBatchElement> Element) override;
  int GetTotalCount() const override { return static_cast<int>(FElements.size()); }
  int GetFileToBackupCount() const override { return FFileToBackupCount; }
  int GetNewFileToBackupCount() const override { return FNewFileToBackupCount; }
  int GetFileToRestoreCount() const override { return FFileToRestoreCount; }
  int GetFileToPurgeCount() const override { return FFileToPurgeCount; }

 private:
  int FPosition = -1;
  std::vector<std::unique_ptr<TBatchElement>> FElements;
  int FFileToBackupCount = 0;
  int FNewFileToBackupCount = 0;
  int FFileToRestoreCount = 0;
  int FFileToPurgeCount = 0;
};

}  // namespace QNCore
