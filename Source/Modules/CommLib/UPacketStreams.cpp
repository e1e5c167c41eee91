#include "CommLib/UPacketStreams.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "QNUtils/UMessages.h"

namespace QNCore {

using QNUtils::ResMsg;

namespace {

// Plain packets up to this size leave in one write with their header, so that a small call is
// one segment on the wire; larger ones are written after their header without a copy.
constexpr int JoinedPlainPacket = 64 * 1024;

std::int32_t GetBigEndian32(const std::uint8_t* P) {
  return static_cast<std::int32_t>(std::uint32_t{P[0]} << 24 | std::uint32_t{P[1]} << 16 | std::uint32_t{P[2]} << 8 | P[3]);
}

void PutBigEndian32(std::uint8_t* P, std::int64_t Value) {
  const auto V = static_cast<std::uint32_t>(Value);
  P[0] = static_cast<std::uint8_t>(V >> 24);
  P[1] = static_cast<std::uint8_t>(V >> 16);
  P[2] = static_cast<std::uint8_t>(V >> 8);
  P[3] = static_cast<std::uint8_t>(V);
}

[[noreturn]] void RaiseIO(const char* Key) { throw EIOException(ResMsg(Key)); }

// Ends a buffer's use for one message when the scope ends, also when a write fails: a later
// message must never carry stale bytes.
class TReleaseOnExit {
 public:
  explicit TReleaseOnExit(TSchrinkableBuffer& Buffer) : FBuffer(Buffer) {}
  ~TReleaseOnExit() { FBuffer.Release(); }

 private:
  TSchrinkableBuffer& FBuffer;
};

}  // namespace

// ---- TPacketedInputStreamBase ---------------------------------------------------------------------

int TPacketedInputStreamBase::ReadBuffer(void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TPacketedInputStreamBase.ReadBuffer");
  if (Count == 0) return 0;
  if (FPacketTight && !FitsPacket(Count)) return 0;
  return TFilterInputStream::ReadBuffer(Buffer, Count, Offset);
}

void TPacketedInputStreamBase::CheckReadable(std::int64_t Count) {
  if (Count > 0 && FPacketTight) FitsPacket(Count);
}

bool TPacketedInputStreamBase::FitsPacket(std::int64_t Count) {
  if (!PacketOpen()) {
    std::uint8_t None;
    if (Read(&None, 0, 0) == -1) return false;
  }
  if (!PacketOpen() || Count > FPacketSize - FPacketPos) RaiseIO("PacketOverflow");
  return true;
}

void TPacketedInputStreamBase::Skip() {
  std::uint8_t Piece[1024];
  while (PacketOpen()) {
    const int Want = std::min<int>(sizeof Piece, FPacketSize - FPacketPos);
    if (Want == 0) break;
    if (Read(Piece, Want, 0) < 1) throw EUnexpectedEOF(ResMsg("EndOfStream"));
  }
  ClosePacket();
}

void TPacketedInputStreamBase::Advance(int Count) {
  FPacketPos += Count;
  if (FPacketPos >= FPacketSize) ClosePacket();
}

// ---- TPacketedInputStream -------------------------------------------------------------------------

int TPacketedInputStream::Read(void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TPacketedInputStream.Read");
  if (!PacketOpen()) {
    const std::int32_t L = IntFromStream(Stream());
    if (L < 0) RaiseIO("InvalidPacket");
    OpenPacket(L);
    if (L == 0) {
      ClosePacket();
      return 0;
    }
  }
  const int Want = std::min(Count, PacketSize() - PacketPos());
  if (Want == 0) return 0;
  const int N = Stream().Read(Buffer, Want, Offset);
  if (N < 1) throw EUnexpectedEOF(ResMsg("EndOfStream"));
  Advance(N);
  return N;
}

// ---- TInflateStream -------------------------------------------------------------------------------

// zlib's raw inflate (window bits -15) reads every peer's deflater the way the protocol was
// always read: a message is its first U inflated bytes, whether or not the stream is finished
// with a final block after them (a peer that only flushes its deflater is served too).
struct TInflateStream::TInflater {
  z_stream Z{};
  bool Ready = false;
  ~TInflater() {
    if (Ready) inflateEnd(&Z);
  }
  // Inflates the raw deflate data In into Out, never past OutSize bytes; true when the data gives
  // exactly OutSize bytes, false when it gives fewer or more. Corrupt data within the first
  // OutSize bytes raises EZDecompressionError.
  bool Run(const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out, std::size_t OutSize) {
    if (!Ready) {
      if (inflateInit2(&Z, -15) != Z_OK) throw EZDecompressionError("out of memory");
      Ready = true;
    } else if (inflateReset(&Z) != Z_OK) {
      throw EZDecompressionError("inflater reset failed");
    }
    Z.next_in = const_cast<Bytef*>(In);
    Z.avail_in = static_cast<uInt>(InSize);
    Z.next_out = Out;
    Z.avail_out = static_cast<uInt>(OutSize);
    int R = Z_OK;
    // Z_OK means progress, so this ends: at the end of the data, of the stream or of the block.
    while (R == Z_OK && Z.avail_out > 0) R = inflate(&Z, Z_NO_FLUSH);
    if (R != Z_OK && R != Z_STREAM_END && R != Z_BUF_ERROR) Raise();
    if (Z.avail_out > 0) return false;
    if (R == Z_STREAM_END) return true;
    // The block is full: the data must not give one byte more (bytes after the message that do
    // not inflate were never part of it).
    std::uint8_t Extra;
    Z.next_out = &Extra;
    Z.avail_out = 1;
    inflate(&Z, Z_NO_FLUSH);
    return Z.avail_out == 1;
  }
  [[noreturn]] void Raise() const { throw EZDecompressionError(Z.msg ? Z.msg : "invalid deflate data"); }
};

TInflateStream::TInflateStream(TPacketedInputStream& Stream, bool PacketTight, int MaxBufferSize)
    : TPacketedInputStreamBase(Stream, PacketTight), FPackets(Stream), FMaxBufferSize(MaxBufferSize) {}

TInflateStream::~TInflateStream() = default;

void TInflateStream::CloseBody() {
  ClosePacket();
  FMessage = nullptr;
  FBody.Release();
  FRaw.Release();
}

bool TInflateStream::OpenBody() {
  if (FPackets.PacketOpen()) RaiseIO("NotReady");
  std::uint8_t None;
  FPackets.Read(&None, 0, 0);
  if (!FPackets.PacketOpen()) return false;
  const int L = FPackets.PacketSize();
  // Checked before any byte of the body is read: the peer cannot make us allocate past the limit.
  if (L <= 0 || L > FMaxBufferSize) RaiseIO("BufferOverflow");
  FRaw.SetSize(L);
  if (FPackets.ReadBuffer(FRaw.Data(), L, 0) < L) RaiseIO("BufferUnderflow");
  const std::uint8_t* Raw = FRaw.Data();
  if (Raw[0] == 0) {
    FMessage = Raw + 1;
    OpenPacket(L - 1);
    return true;
  }
  if (L < 5) RaiseIO("InvalidPacket");
  const std::int32_t U = GetBigEndian32(Raw + 1);
  if (U == 0) {
    FRaw.Release();
    return false;
  }
  // The inflated size is bounded by the limit before inflating: no decompression bomb.
  if (U < 0 || U > FMaxBufferSize) RaiseIO("BufferOverflow");
  FBody.SetSize(U);
  if (!FInflater) FInflater = std::make_unique<TInflater>();
  if (!FInflater->Run(Raw + 5, static_cast<std::size_t>(L - 5), FBody.Data(), static_cast<std::size_t>(U)))
    RaiseIO("InvalidPacket");
  FMessage = FBody.Data();
  OpenPacket(U);
  return true;
}

int TInflateStream::Read(void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TInflateStream.Read");
  if (!PacketOpen()) {
    try {
      if (!OpenBody()) return 0;
    } catch (...) {
      CloseBody();
      throw;
    }
  }
  const int N = std::min(Count, PacketSize() - PacketPos());
  if (N > 0) std::memcpy(static_cast<std::uint8_t*>(Buffer) + Offset, FMessage + PacketPos(), static_cast<std::size_t>(N));
  if (PacketPos() + N >= PacketSize()) {
    CloseBody();
  } else {
    Advance(N);
  }
  return N;
}

// ---- TBufferedOutputStream ------------------------------------------------------------------------

int TBufferedOutputStream::Write(const void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TBufferedOutputStream.Write");
  const int Old = FBuffer.Size();
  if (std::int64_t{Old} + Count > FMaxBufferSize) RaiseIO("BufferOverflow");
  if (Count == 0) return 0;
  FBuffer.SetSize(Old + Count);
  std::memcpy(FBuffer.Data() + Old, static_cast<const std::uint8_t*>(Buffer) + Offset, static_cast<std::size_t>(Count));
  return Count;
}

void TBufferedOutputStream::Flush(bool AllowKLXCompression) {
  if (FBuffer.Size() == 0) return;
  const TReleaseOnExit Release(FBuffer);
  Stream().WriteBuffer(FBuffer.Data(), FBuffer.Size(), 0, AllowKLXCompression);
}

// ---- TPackedDeflateOutputStream -------------------------------------------------------------------

// libdeflate's level 1 writes a finished raw deflate stream that any zlib inflater (window bits
// -15) reads, a little smaller and more than twice as fast as zlib's level 1; its whole-buffer
// form is given a block of the worst-case bound, so it cannot run out of room.
struct TPackedDeflateOutputStream::TDeflater {
  libdeflate_compressor* C = nullptr;
  TDeflater() {
    // Level 1: the fastest, as the protocol asks.
    if (!(C = libdeflate_alloc_compressor(1))) throw EZCompressionError("out of memory");
  }
  ~TDeflater() { libdeflate_free_compressor(C); }
};

TPackedDeflateOutputStream::TPackedDeflateOutputStream(TOutputStream& Stream, int Trigger)
    : TFilterOutputStream(Stream), FTrigger(Trigger) {}

TPackedDeflateOutputStream::~TPackedDeflateOutputStream() = default;

void TPackedDeflateOutputStream::WriteBuffer(const void* Buffer, int Count, int Offset, bool AllowKLXCompression) {
  // The permission holds for this message only.
  FAllowCompression = AllowKLXCompression;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } Reset{FAllowCompression};
  TFilterOutputStream::WriteBuffer(Buffer, Count, Offset, AllowKLXCompression);
}

int TPackedDeflateOutputStream::Write(const void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TDeflateStream.Write");
  if (Count == 0) return 0;
  const auto* Message = static_cast<const std::uint8_t*>(Buffer) + Offset;
  if (Count >= FTrigger && FAllowCompression) {
    WriteCompressed(Message, Count);
  } else {
    WritePlain(Message, Count);
  }
  return Count;
}

void TPackedDeflateOutputStream::WritePlain(const std::uint8_t* Message, int Count) {
  if (Count == INT_MAX) RaiseIO("BufferOverflow");
  std::uint8_t Header[5];
  PutBigEndian32(Header, std::int64_t{Count} + 1);
  Header[4] = 0;
  if (Count > JoinedPlainPacket) {
    Stream().WriteBuffer(Header, 5, 0);
    Stream().WriteBuffer(Message, Count, 0);
    return;
  }
  FPacket.SetSize(5 + Count);
  std::memcpy(FPacket.Data(), Header, 5);
  std::memcpy(FPacket.Data() + 5, Message, static_cast<std::size_t>(Count));
  const TReleaseOnExit Release(FPacket);
  Stream().WriteBuffer(FPacket.Data(), FPacket.Size(), 0);
}

void TPackedDeflateOutputStream::WriteCompressed(const std::uint8_t* Message, int Count) {
  if (!FDeflater) FDeflater = std::make_unique<TDeflater>();
  // One call into a block that always holds the result: the bound covers the worst case, so the
  // packet is never reallocated while it is compressed.
  const std::size_t Bound = libdeflate_deflate_compress_bound(FDeflater->C, static_cast<std::size_t>(Count));
  if (Bound + 9 > static_cast<std::size_t>(INT_MAX)) RaiseIO("BufferOverflow");
  const TReleaseOnExit Release(FPacket);
  FPacket.SetSize(static_cast<int>(Bound + 9));
  std::uint8_t* P = FPacket.Data();
  P[4] = 1;
  PutBigEndian32(P + 5, Count);
  const std::size_t Size = libdeflate_deflate_compress(FDeflater->C, Message, static_cast<std::size_t>(Count), P + 9, Bound);
  if (Size == 0) throw EZCompressionError("deflate output larger than its bound");
  const std::int64_t Total = 9 + static_cast<std::int64_t>(Size);
  PutBigEndian32(P, Total - 4);
  FPacket.SetSize(static_cast<int>(Total));
  Stream().WriteBuffer(P, static_cast<int>(Total), 0);
}

}  // namespace QNCore
