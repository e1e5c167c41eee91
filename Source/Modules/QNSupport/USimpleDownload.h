// TDownLoadURLEx: downloads one URL over HTTPS, the server verified, into an open file. libcurl
// runs the transfer on a worker thread while Execute serves the caller's event loop, so the
// window stays responsive. The worker only publishes its counts; a timer of the downloader's
// own thread hands the latest to OnDownloadProgress (at most one call per notification), and a
// Cancel set there aborts the transfer at the worker's next notification (libcurl gives one at
// least every second, stalled or not). No Qt object is touched off the downloader's thread.
// A downloader belongs to the thread that created it (the UI thread); one Execute at a time.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "QNUtils/UExceptions.h"

namespace QNSupport {

// A download that failed: the transfer's reason, an abort by the progress handler included.
QN_DECLARE_EXCEPTION(EDownloadError, QNUtils::Exception);

class TDownLoadURLEx : public QObject {
  Q_OBJECT
 public:
  // Progress and ProgressMax in bytes (ProgressMax 0 while the size is unknown), the HTTP status
  // of the answer (0 before it came) and the address the transfer reached, trimmed. Setting
  // Cancel aborts the download.
  using TDownloadProgressEvent =
      std::function<void(TDownLoadURLEx& Sender, std::uint32_t Progress, std::uint32_t ProgressMax,
                         int StatusCode, const std::string& StatusText, bool& Cancel)>;

  explicit TDownLoadURLEx(QObject* AOwner = nullptr);
  ~TDownLoadURLEx() override;

  const std::string& GetUrl() const { return FUrl; }
  // Only https addresses are fetched.
  void SetUrl(std::string Value) { FUrl = std::move(Value); }
  // The name of the file written, for messages.
  const std::string& GetFilename() const { return FFilename; }
  void SetFilename(std::string Value) { FFilename = std::move(Value); }
  void SetOnDownloadProgress(TDownloadProgressEvent Value) { FOnDownloadProgress = std::move(Value); }
  // The certificates that verify the server (PEM); "" for the system's store.
  void SetCAFile(std::string Value) { FCAFile = std::move(Value); }
  // Milliseconds allowed for the connection, and for a transfer that receives nothing.
  void SetConnectTimeOut(int Value) { FConnectTimeOut = Value; }
  void SetStallTimeOut(int Value) { FStallTimeOut = Value; }

  // Downloads Url into Fd (open for writing, at its start) and returns once the transfer and
  // its worker have ended. Raises EDownloadError naming Url: a refused address, a failed
  // connection or verification, an HTTP error status, a transfer cut short of its announced
  // size, a time-out, a failed write, or an abort by the progress handler.
  void Execute(int Fd);

 private:
  struct TTransfer;
  // On the worker: libcurl's callbacks.
  static int TransferInfo(void* Transfer, std::int64_t Total, std::int64_t Now, std::int64_t, std::int64_t);
  // On the owner's thread: the latest notification, when one came since the last call.
  void DeliverProgress(TTransfer& Transfer);

  std::string FUrl, FFilename, FCAFile;
  int FConnectTimeOut = 30000;
  int FStallTimeOut = 60000;
  TDownloadProgressEvent FOnDownloadProgress;
};

}  // namespace QNSupport
