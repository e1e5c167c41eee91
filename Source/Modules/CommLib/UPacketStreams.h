// Packet framing of the server protocol. Every message (one call, or one answer) travels as one
// packet: a big-endian signed 32-bit length L of the rest, a flag byte (0 plain, else compressed)
// and the body; a compressed body is the big-endian message length U and the message as a raw
// deflate stream. TBufferedOutputStream -> TPackedDeflateOutputStream build packets,
// TPacketedInputStream -> TInflateStream take them apart. Each connection has its own stacks and
// uses them from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "CommLib/UMemory.h"
#include "CommLib/UStreamEx.h"

namespace QNCore {

// Failures of the compression library (a corrupt deflate stream, a compressor failure).
QN_DECLARE_EXCEPTION(EZLibError, QNUtils::Exception);
QN_DECLARE_EXCEPTION(EZCompressionError, EZLibError);
QN_DECLARE_EXCEPTION(EZDecompressionError, EZLibError);

// An input stream of packets. With PacketTight set, every ReadBuffer must lie inside one packet
// (EIOException "PacketOverflow" otherwise), so a decoder never mixes bytes of two messages.
class TPacketedInputStreamBase : public TFilterInputStream {
 public:
  TPacketedInputStreamBase(TInputStream& Stream, bool PacketTight) : TFilterInputStream(Stream), FPacketTight(PacketTight) {}

  int ReadBuffer(void* Buffer, int Count, int Offset) override;
  // Drops the rest of the open packet (nothing when none is open); a stream that ends first
  // raises EUnexpectedEOF "EndOfStream".
  virtual void Skip();
  // The bytes left in the open packet; 0 when none is open.
  std::int64_t BytesLeft() const override { return PacketOpen() ? FPacketSize - FPacketPos : 0; }
  // With PacketTight set, Count bytes that a tight ReadBuffer would refuse raise "PacketOverflow"
  // now (the next packet is opened first when none is open, as ReadBuffer does); without it,
  // reads may go on in the next packets and nothing is refused.
  void CheckReadable(std::int64_t Count) override;

  bool PacketTight() const { return FPacketTight; }
  void SetPacketTight(bool Value) { FPacketTight = Value; }
  // Both -1 while no packet is open.
  int PacketSize() const { return FPacketSize; }
  int PacketPos() const { return FPacketPos; }
  bool PacketOpen() const { return FPacketSize >= 0; }

 protected:
  void OpenPacket(int Size) {
    FPacketSize = Size;
    FPacketPos = 0;
  }
  void ClosePacket() { FPacketSize = FPacketPos = -1; }
  // Advances the position and closes the packet at its end.
  void Advance(int Count);

 private:
  // The rule of a tight read of Count bytes: opens the next packet when none is open (false when
  // the stream below has ended) and raises "PacketOverflow" when they do not lie inside it.
  bool FitsPacket(std::int64_t Count);

  bool FPacketTight;
  int FPacketSize = -1;
  int FPacketPos = -1;
};

// Cuts the byte stream below into packets: PacketSize is L (flag and body). A read of 0 bytes
// opens the next packet without consuming its body; an empty packet (L = 0) opens and closes at
// once. A negative L raises EIOException "InvalidPacket".
class TPacketedInputStream : public TPacketedInputStreamBase {
 public:
  using TPacketedInputStreamBase::TPacketedInputStreamBase;
  int Read(void* Buffer, int Count, int Offset) override;
};

// Checks and decodes one packet of the stream below at a time and serves its message; here
// PacketSize and PacketPos describe the decoded message. A packet or message of more than
// MaxBufferSize bytes is refused before anything of it is read or inflated ("BufferOverflow").
class TInflateStream : public TPacketedInputStreamBase {
 public:
  TInflateStream(TPacketedInputStream& Stream, bool PacketTight, int MaxBufferSize);
  ~TInflateStream() override;
  int Read(void* Buffer, int Count, int Offset) override;
  int MaxBufferSize() const { return FMaxBufferSize; }

 private:
  // Reads and decodes the next packet; false when it carried no message.
  bool OpenBody();
  void CloseBody();

  struct TInflater;
  TPacketedInputStream& FPackets;
  int FMaxBufferSize;
  TSchrinkableBuffer FBody{2048};
  TSchrinkableBuffer FRaw{2048};
  // The message being served: in FRaw after the flag for a plain packet, else in FBody.
  const std::uint8_t* FMessage = nullptr;
  std::unique_ptr<TInflater> FInflater;
};

// Collects one whole outgoing message, which Flush sends as one packet.
class TBufferedOutputStream : public TFilterOutputStream {
 public:
  TBufferedOutputStream(TOutputStream& Stream, int MaxBufferSize)
      : TFilterOutputStream(Stream), FMaxBufferSize(MaxBufferSize) {}
  // Appends and returns Count; a message that would exceed MaxBufferSize raises EIOException
  // "BufferOverflow" and keeps nothing of this write.
  int Write(const void* Buffer, int Count, int Offset) override;
  // Sends the buffered message with one WriteBuffer (nothing when empty) and empties the buffer.
  void Flush(bool AllowKLXCompression);
  // Drops the buffered bytes.
  void Cancel() { FBuffer.Release(); }
  int BufferedSize() const { return FBuffer.Size(); }
  int MaxBufferSize() const { return FMaxBufferSize; }

 private:
  TSchrinkableBuffer FBuffer{2048};
  int FMaxBufferSize;
};

// Writes each Write as one packet: compressed (raw deflate, fastest level) when the message has
// at least Trigger bytes and the current WriteBuffer permits compression, else plain.
class TPackedDeflateOutputStream : public TFilterOutputStream {
 public:
  TPackedDeflateOutputStream(TOutputStream& Stream, int Trigger);
  ~TPackedDeflateOutputStream() override;
  void WriteBuffer(const void* Buffer, int Count, int Offset, bool AllowKLXCompression = false) override;
  int Write(const void* Buffer, int Count, int Offset) override;
  int Trigger() const { return FTrigger; }

 private:
  void WriteCompressed(const std::uint8_t* Message, int Count);
  void WritePlain(const std::uint8_t* Message, int Count);

  struct TDeflater;
  int FTrigger;
  bool FAllowCompression = false;
  TSchrinkableBuffer FPacket{2048};
  std::unique_ptr<TDeflater> FDeflater;
};

}  // namespace QNCore
