// TGetFile: downloads one file of the server by its URL, block by block through the connection
// of a session, into a stream. One download at a time, driven by the thread that calls Download:
// a stop request of that thread (TInterruptibleThredHelper) ends it by the silent abort.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "CommLib/UStreamEx.h"

namespace QNCore {

class TActiveVyr;

class TGetFile {
 public:
  // Called on the downloading thread.
  using TProgressEvent = std::function<void(TGetFile& Sender)>;

  // The session is not owned; it must outlive the downloader.
  explicit TGetFile(TActiveVyr& ActiveVyr);
  TGetFile(const TGetFile&) = delete;
  TGetFile& operator=(const TGetFile&) = delete;

  // Writes the file at Url to Dest in the order of its blocks, asking for the next block until
  // the server marks the end; OnProgress fires before the first request, after each block written
  // and after each further answer. A server answer that fails, a write that fails, or data that
  // runs past the size the server announced or ends short of it ends the download: the server's
  // transfer is then cancelled while the connection stands, the failure is logged and passes on,
  // and Dest holds what arrived. A stop request cancels the same way, unlogged.
  void Download(const std::string& Url, TOutputStream& Dest);

  const TProgressEvent& GetOnProgress() const { return FOnProgress; }
  void SetOnProgress(TProgressEvent Value) { FOnProgress = std::move(Value); }
  // Bytes written so far by the running (or last) download.
  std::int64_t GetPosition() const { return FPosition; }
  std::int64_t GetSize() const { return FSize; }
  // The size the server announced; -1 before its first answer, or when it announced none.
  std::int64_t GetExpectedSize() const { return FExpectedSize; }
  TActiveVyr& GetActiveVyr() const { return FActiveVyr; }

 private:
  void FireProgress();
  // Ends the server's side of a failed transfer while the connection stands; its own failure is
  // only logged.
  void CancelTransfer() noexcept;

  TProgressEvent FOnProgress;
  std::int64_t FPosition = 0;
  std::int64_t FExpectedSize = -1;
  std::int64_t FSize = 0;
  TActiveVyr& FActiveVyr;
};

}  // namespace QNCore
