#include "CommLib/UStreamEx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Socket/UBlockSocket.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

std::uint8_t* At(void* Buffer, int Offset) { return static_cast<std::uint8_t*>(Buffer) + Offset; }
const std::uint8_t* At(const void* Buffer, int Offset) { return static_cast<const std::uint8_t*>(Buffer) + Offset; }

[[noreturn]] void RaiseFileError(const char* Key, const std::string& FileName, int ErrorCode) {
  throw EFileException(ResMsgFmt(Key, FileName, ErrorCode));
}

}  // namespace

void CheckStreamArguments(int Count, int Offset, const char* Operation) {
  if (Count < 0 || Offset < 0) throw EIOIllegalArgument(ResMsgFmt("IllegalArgumentIn", Operation));
}

int TInputStream::ReadBuffer(void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TInputStream.ReadBuffer");
  int Done = 0;
  while (Done < Count) {
    const int N = Read(Buffer, Count - Done, Offset + Done);
    if (N < 1) break;
    Done += N;
  }
  return Done;
}

void TInputStream::CheckReadable(std::int64_t Count) {
  const std::int64_t Left = BytesLeft();
  if (Left >= 0 && Count > Left) throw EUnexpectedEOF(ResMsg("EndOfStream"));
}

void TOutputStream::WriteBuffer(const void* Buffer, int Count, int Offset, bool /*AllowKLXCompression*/) {
  CheckStreamArguments(Count, Offset, "TOutputStream.WriteBuffer");
  int Done = 0;
  while (Done < Count) {
    const int N = Write(Buffer, Count - Done, Offset + Done);
    if (N < 1) throw EIOException(ResMsgFmt("InternalErrorIn", "TOutputStream.WriteBuffer"));
    Done += N;
  }
}

std::int32_t IntFromStream(TInputStream& Stream) {
  std::uint8_t B[4];
  if (Stream.ReadBuffer(B, 4, 0) < 4) throw EUnexpectedEOF(ResMsg("EndOfStream"));
  return static_cast<std::int32_t>(std::uint32_t{B[0]} << 24 | std::uint32_t{B[1]} << 16 | std::uint32_t{B[2]} << 8 | B[3]);
}

void IntToStream(TOutputStream& Stream, std::int32_t Value) {
  const auto V = static_cast<std::uint32_t>(Value);
  const std::uint8_t B[4] = {static_cast<std::uint8_t>(V >> 24), static_cast<std::uint8_t>(V >> 16),
                             static_cast<std::uint8_t>(V >> 8), static_cast<std::uint8_t>(V)};
  Stream.WriteBuffer(B, 4, 0);
}

// ---- TFile ----------------------------------------------------------------------------------------

namespace UStreamEx {

TFile::TFile(const std::string& FileName, int Flags, unsigned Mode) : FFileName(FileName), FOwned(true) {
  do {
    FHandle = ::open(FileName.c_str(), Flags | O_CLOEXEC, Mode);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) RaiseFileError("CreateFileError", FileName, errno);
}

TFile TFile::CreateFromHandle(int Handle, const std::string& FileName) {
  if (Handle < 0 || ::fcntl(Handle, F_GETFD) < 0) RaiseFileError("CreateFileError", FileName, Handle < 0 ? EBADF : errno);
  return TFile(Handle, FileName, false);
}

TFile::TFile(TFile&& Other) noexcept : FFileName(std::move(Other.FFileName)), FHandle(Other.FHandle), FOwned(Other.FOwned) {
  Other.FHandle = -1;
  Other.FOwned = false;
}

TFile::~TFile() { Close(); }

void TFile::Close() noexcept {
  if (FOwned && FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

}  // namespace UStreamEx

// ---- File streams ---------------------------------------------------------------------------------

namespace {

std::int64_t SeekFile(const UStreamEx::TFile& File, std::int64_t Offset) {
  const off_t Result = ::lseek(File.Handle(), Offset, SEEK_SET);
  if (Result < 0) RaiseFileError("SeekError", File.FileName(), errno);
  return Result;
}

}  // namespace

int TFileInputStream::Read(void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TFileInputStream.Read");
  if (Count == 0) return 0;
  ssize_t N;
  do {
    N = ::read(FFile.Handle(), At(Buffer, Offset), static_cast<std::size_t>(Count));
  } while (N < 0 && errno == EINTR);
  if (N < 0) RaiseFileError("ReadFileError", FFile.FileName(), errno);
  return N == 0 ? -1 : static_cast<int>(N);
}

std::int64_t TFileInputStream::Seek(std::int64_t Offset) { return SeekFile(FFile, Offset); }

int TFileOutputStream::Write(const void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TFileOutputStream.Write");
  if (Count == 0) return 0;
  ssize_t N;
  do {
    N = ::write(FFile.Handle(), At(Buffer, Offset), static_cast<std::size_t>(Count));
  } while (N < 0 && errno == EINTR);
  if (N <= 0) RaiseFileError("WriteFileError", FFile.FileName(), N < 0 ? errno : EIO);
  return static_cast<int>(N);
}

std::int64_t TFileOutputStream::Seek(std::int64_t Offset) { return SeekFile(FFile, Offset); }

void TFileOutputStream::AdjusteFileSize(std::int64_t Size) {
  Seek(Size);
  if (::ftruncate(FFile.Handle(), Size) != 0) QNUtils::RaiseLastOSError(errno);
}

// ---- Socket streams -------------------------------------------------------------------------------

int TSynapseInputStream::Read(void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TSynapseInputStream.Read");
  if (Count == 0) return 0;
  if (!FSocket.CanRead(FTimeOut)) throw EIOException(ResMsg("ReadTimeOut"));
  const int N = FSocket.RecvBuffer(At(Buffer, Offset), Count);
  if (N <= 0) throw EUnexpectedEOF(ResMsg("EndOfStream"));
  return N;
}

int TSynapseOutputStream::Write(const void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TSynapseOutputStream.Write");
  if (Count == 0) return 0;
  const int N = FSocket.SendBuffer(At(Buffer, Offset), Count);
  if (N < 1) throw EUnexpectedEOF(ResMsg("EndOfStream"));
  return N;
}

}  // namespace QNCore
