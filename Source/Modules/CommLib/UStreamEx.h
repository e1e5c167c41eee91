// The byte streams of the communication layer: the abstract pair TInputStream/TOutputStream,
// filter streams (the base of the packet layers), file streams over UStreamEx::TFile and socket
// streams over the blocking socket seam. Every operation takes a buffer, a count and an offset
// into the buffer, and reports how much it moved. No class locks anything: one thread at a time
// uses a stream (the connection's lock serialises calls and pings).
#pragma once

#include <cstdint>
#include <string>

#include "QNUtils/UExceptions.h"

namespace QNPlatform {
class TBlockSocket;
}

namespace QNCore {

// Failures of the stream layer; the messages are message-table texts.
QN_DECLARE_EXCEPTION(EIOException, QNUtils::Exception);
// The stream ended before the bytes that were needed.
QN_DECLARE_EXCEPTION(EUnexpectedEOF, EIOException);
QN_DECLARE_EXCEPTION(EFileException, EIOException);
// A negative count or offset was passed.
QN_DECLARE_EXCEPTION(EIOIllegalArgument, EIOException);

// Raises EIOIllegalArgument ("IllegalArgumentIn" with Operation, "TClass.Method") when Count or
// Offset is negative.
void CheckStreamArguments(int Count, int Offset, const char* Operation);

class TInputStream {
 public:
  TInputStream() = default;
  TInputStream(const TInputStream&) = delete;
  TInputStream& operator=(const TInputStream&) = delete;
  virtual ~TInputStream() = default;

  // Reads at most Count bytes to Buffer + Offset; returns how many, 0 when Count is 0, and a
  // value below 1 when no more bytes come (each class says which).
  virtual int Read(void* Buffer, int Count, int Offset) = 0;
  // Reads until Count bytes are read or a Read returns less than 1; returns the bytes read,
  // fewer than Count only at the end of the stream.
  virtual int ReadBuffer(void* Buffer, int Count, int Offset);
  // The bytes that may still be read from the current message, or -1 when the stream cannot
  // tell.
  virtual std::int64_t BytesLeft() const { return -1; }
  // Raises, before a decoder allocates for a length read from the data, when a read of Count
  // bytes could not be served from the current message: a stream that knows its end raises
  // EUnexpectedEOF "EndOfStream" as the read would; one that cannot tell accepts.
  virtual void CheckReadable(std::int64_t Count);
};

class TOutputStream {
 public:
  TOutputStream() = default;
  TOutputStream(const TOutputStream&) = delete;
  TOutputStream& operator=(const TOutputStream&) = delete;
  virtual ~TOutputStream() = default;

  // Writes at most Count bytes from Buffer + Offset; returns how many.
  virtual int Write(const void* Buffer, int Count, int Offset) = 0;
  // Writes all Count bytes (nothing for 0); a Write that returns less than 1 raises EIOException
  // "InternalErrorIn". AllowKLXCompression matters only to the packet writer.
  virtual void WriteBuffer(const void* Buffer, int Count, int Offset, bool AllowKLXCompression = false);
};

// Reads and writes a signed 32-bit integer, most significant byte first. Fewer than 4 bytes
// raise EUnexpectedEOF "EndOfStream".
std::int32_t IntFromStream(TInputStream& Stream);
void IntToStream(TOutputStream& Stream, std::int32_t Value);

// A stream that reads from another one, which it does not own.
class TFilterInputStream : public TInputStream {
 public:
  explicit TFilterInputStream(TInputStream& Stream) : FStream(Stream) {}
  TInputStream& Stream() const { return FStream; }

 private:
  TInputStream& FStream;
};

// A stream that writes to another one, which it does not own.
class TFilterOutputStream : public TOutputStream {
 public:
  explicit TFilterOutputStream(TOutputStream& Stream) : FStream(Stream) {}
  TOutputStream& Stream() const { return FStream; }

 private:
  TOutputStream& FStream;
};

namespace UStreamEx {

// Owner of a file descriptor (or borrower of one it was given).
class TFile {
 public:
  // Opens FileName with the open(2) Flags and the Mode of a created file, and owns the
  // descriptor; failure raises EFileException "CreateFileError" (file name, errno).
  TFile(const std::string& FileName, int Flags, unsigned Mode = 0600);
  // Borrows Handle, which stays open when this object dies; an invalid handle raises as above.
  static TFile CreateFromHandle(int Handle, const std::string& FileName);
  TFile(TFile&& Other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile();

  // Closes an owned, valid descriptor; the handle is invalid afterwards.
  void Close() noexcept;
  int Handle() const { return FHandle; }
  const std::string& FileName() const { return FFileName; }

 private:
  TFile(int Handle, std::string FileName, bool Owned) : FFileName(std::move(FileName)), FHandle(Handle), FOwned(Owned) {}
  std::string FFileName;
  int FHandle = -1;
  bool FOwned = false;
};

}  // namespace UStreamEx

// Reads at the current position of a file it does not own. Read returns -1 at the end of the
// file; a failure raises EFileException "ReadFileError".
class TFileInputStream : public TInputStream {
 public:
  explicit TFileInputStream(UStreamEx::TFile& File) : FFile(File) {}
  int Read(void* Buffer, int Count, int Offset) override;
  // Moves to Offset from the start of the file; failure raises EFileException "SeekError".
  std::int64_t Seek(std::int64_t Offset);

 private:
  UStreamEx::TFile& FFile;
};

// Writes at the current position of a file it does not own; a failed or empty write raises
// EFileException "WriteFileError".
class TFileOutputStream : public TOutputStream {
 public:
  explicit TFileOutputStream(UStreamEx::TFile& File) : FFile(File) {}
  int Write(const void* Buffer, int Count, int Offset) override;
  std::int64_t Seek(std::int64_t Offset);
  // Moves to Size and ends the file there; failure raises EOSError.
  void AdjusteFileSize(std::int64_t Size);

 private:
  UStreamEx::TFile& FFile;
};

// Reads from a connected socket. Waits at most TimeOut ms for bytes (EIOException
// "ReadTimeOut"); a peer that closed raises EUnexpectedEOF "EndOfStream"; socket failures raise
// the socket's ESynapseError.
class TSynapseInputStream : public TInputStream {
 public:
  TSynapseInputStream(QNPlatform::TBlockSocket& Socket, int TimeOut) : FSocket(Socket), FTimeOut(TimeOut) {}
  int Read(void* Buffer, int Count, int Offset) override;
  QNPlatform::TBlockSocket& Socket() const { return FSocket; }
  int TimeOut() const { return FTimeOut; }

 private:
  QNPlatform::TBlockSocket& FSocket;
  int FTimeOut;
};

class TSynapseOutputStream : public TOutputStream {
 public:
  explicit TSynapseOutputStream(QNPlatform::TBlockSocket& Socket) : FSocket(Socket) {}
  int Write(const void* Buffer, int Count, int Offset) override;
  QNPlatform::TBlockSocket& Socket() const { return FSocket; }

 private:
  QNPlatform::TBlockSocket& FSocket;
};

}  // namespace QNCore
