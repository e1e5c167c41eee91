#include "QNSupport/USimpleDownload.h"

#include <curl/curl.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNSupport {

using QNUtils::TLogger;

namespace {

// libcurl's global state, set up once for the process (the first downloader does it).
bool CurlReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// Milliseconds between two looks of the owner's thread at the transfer.
constexpr int PROGRESS_INTERVAL = 20;

static_assert(std::is_same_v<curl_off_t, std::int64_t>, "TransferInfo is libcurl's progress callback");

std::uint32_t Count32(std::int64_t Bytes) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(Bytes, 0, std::numeric_limits<std::uint32_t>::max()));
}

[[noreturn]] void RaiseDownloadError(const std::string& Url, const std::string& Reason) {
  throw EDownloadError(QNUtils::Format("Error downloading URL: %s: %s", Url, Reason));
}

}  // namespace

// What the worker and the owner's thread share during one Execute: plain atomics, so that no
// Qt object is touched off the owner's thread.
struct TDownLoadURLEx::TTransfer {
  int Fd;
  int WriteError = 0;  // errno of a failed write, read after the worker ended
  std::atomic<std::int64_t> Now{0}, Total{0};
  std::atomic<int> StatusCode{0};
  std::atomic<bool> Updated{false};  // a notification the owner has not delivered yet
  std::atomic<bool> Cancel{false};
  std::atomic<bool> Done{false};
  CURL* Curl = nullptr;
};

TDownLoadURLEx::TDownLoadURLEx(QObject* AOwner) : QObject(AOwner) {}

TDownLoadURLEx::~TDownLoadURLEx() = default;

int TDownLoadURLEx::TransferInfo(void* Transfer, std::int64_t Total, std::int64_t Now, std::int64_t, std::int64_t) {
  auto& transfer = *static_cast<TTransfer*>(Transfer);
  transfer.Total = Total;
  transfer.Now = Now;
  long code = 0;
  curl_easy_getinfo(transfer.Curl, CURLINFO_RESPONSE_CODE, &code);
  transfer.StatusCode = static_cast<int>(code);
  transfer.Updated = true;
  return transfer.Cancel ? 1 : 0;
}

void TDownLoadURLEx::DeliverProgress(TTransfer& Transfer) {
  if (!Transfer.Updated.exchange(false) || !FOnDownloadProgress) return;
  bool cancel = false;
  FOnDownloadProgress(*this, Count32(Transfer.Now), Count32(Transfer.Total), Transfer.StatusCode, FUrl, cancel);
  if (cancel) Transfer.Cancel = true;
}

void TDownLoadURLEx::Execute(int Fd) {
  if (!CurlReady()) RaiseDownloadError(FUrl, "the transfer library cannot start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) RaiseDownloadError(FUrl, "the transfer library cannot start");
  TTransfer transfer{Fd};
  transfer.Curl = curl.get();
  char error[CURL_ERROR_SIZE] = "";

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, FUrl.c_str());
  // The tool is started once it arrives: no other scheme, no redirection to one.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!FCAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, FCAFile.c_str());
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeOut));
  // Less than one byte a second for the whole stall time ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(FStallTimeOut + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* Data, std::size_t, std::size_t Count, void* Transfer) {
    auto& t = *static_cast<TTransfer*>(Transfer);
    std::size_t done = 0;
    while (done < Count) {
      const ssize_t wrote = write(t.Fd, Data + done, Count - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        t.WriteError = wrote < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    return done;  // short: the transfer ends with a write error
  });

  TLogger::Info("Support: download %s to %s", FUrl, FFilename);
  // The owner's event loop runs meanwhile; its timer hands each notification to the handler
  // and sees the end, after the last notification.
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    const bool done = transfer.Done;
    DeliverProgress(transfer);
    if (done) loop.quit();
  });
  poll.start(PROGRESS_INTERVAL);
  CURLcode result = CURLE_OK;
  std::thread worker([&] {
    result = curl_easy_perform(c);
    transfer.Done = true;
  });
  loop.exec();
  worker.join();

  if (result == CURLE_OK) return;
  std::string reason = error[0] ? error : curl_easy_strerror(result);
  if (result == CURLE_ABORTED_BY_CALLBACK) reason = "cancelled";
  if (result == CURLE_WRITE_ERROR && transfer.WriteError != 0) {
    reason = FFilename + ": " + QNUtils::SysErrorMessage(transfer.WriteError);
  }
  RaiseDownloadError(FUrl, reason);
}

}  // namespace QNSupport
