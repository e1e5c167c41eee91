#include "QNCore/UGetFile.h"

#include <algorithm>

#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackup.h"
#include "QNCore/UError.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNCore {

namespace {

// The largest write of one call: a block is written in pieces of at most this much.
constexpr std::size_t MAX_WRITE = 1 << 30;

const TBackEnd::TGetFileResult& ResultOf(const IKLXStatusT<TBackEnd::TGetFileResult>& Status) {
  Status.ErrorCheck();
  const TBackEnd::TGetFileResult* result = Status.GetResult();
  if (!result) throw ERuntime("GetFile: the server's answer has no result");
  return *result;
}

}  // namespace

TGetFile::TGetFile(TActiveVyr& ActiveVyr) : FActiveVyr(ActiveVyr) {}

void TGetFile::FireProgress() {
  if (FOnProgress) FOnProgress(*this);
}

void TGetFile::CancelTransfer() noexcept {
  if (const TConnection* connection = FActiveVyr.GetConnection();
      connection && connection->GetFacade().Connected()) {
    connection->GetBackEnd().CancelAfterError("TGetFile.Download");
  }
}

void TGetFile::Download(const std::string& Url, TOutputStream& Dest) {
  FSize = 0;
  FPosition = 0;
  FExpectedSize = -1;
  QNUtils::TLogger::Debug("TGetFile.Download: Get file %s from server", Url);
  const TInterruptibleThredHelper currentThread = TInterruptibleThredHelper::CurrentThread();
  try {
    FActiveVyr.CheckConnected();
    TBackEnd& backEnd = FActiveVyr.GetConnection()->GetBackEnd();
    FireProgress();
    TKLXVariant data;
    auto status = backEnd.GetFile(Url, data);
    const TBackEnd::TGetFileResult* result = &ResultOf(*status);
    FExpectedSize = result->ContentLength < 0 ? -1 : result->ContentLength;
    while (true) {
      if (currentThread.IsTerminated()) throw QNUtils::EAbort("Operation aborted");
      const TBytes& block = data.AsBytes();
      // A server that sends more than it announced would fill the disk: it is stopped at once.
      if (FExpectedSize >= 0 && static_cast<std::int64_t>(block.size()) > FExpectedSize - FSize) {
        throw ERuntime(QNUtils::Format(
            "GetFile: the server sends more than the %d bytes it announced", FExpectedSize));
      }
      for (std::size_t done = 0; done < block.size();) {
        const std::size_t piece = std::min(block.size() - done, MAX_WRITE);
        Dest.WriteBuffer(block.data() + done, static_cast<int>(piece), 0);
        done += piece;
      }
      FSize += static_cast<std::int64_t>(block.size());
      FPosition = FSize;
      FireProgress();
      if (result->Eof) break;
      status = backEnd.GetFile("", data);
      result = &ResultOf(*status);
      FireProgress();
    }
    if (FExpectedSize >= 0 && FSize != FExpectedSize) {
      throw ERuntime(QNUtils::Format(
          "GetFile: the server ended after %d of the %d bytes it announced", FSize, FExpectedSize));
    }
  } catch (const QNUtils::EAbort&) {
    // A stop is no failure to log, but the server's side of the transfer ends all the same.
    CancelTransfer();
    throw;
  } catch (const std::exception& E) {
    CancelTransfer();
    QNUtils::TLogger::Error("TGetFile.Download: Download %s failed. Error: %s", Url,
                            std::string(E.what()));
    throw;
  }
  QNUtils::TLogger::Info("TGetFile.Download: File %s downloaded. %d Bytes", Url, FSize);
}

}  // namespace QNCore
