#include <gtest/gtest.h>
#include <zlib.h>

#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"
#include "KLXTestSupport.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using namespace QNTest;
using QNUtils::ResMsg;

namespace {

// Raw deflate (window bits -15) of Data by zlib directly, independent of the stream classes.
TByteVector RawDeflate(const TByteVector& Data, int Level = 1, int Flush = Z_FINISH) {
  z_stream Z{};
  deflateInit2(&Z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  TByteVector Out(deflateBound(&Z, Data.size()));
  Z.next_in = const_cast<Bytef*>(Data.data());
  Z.avail_in = static_cast<uInt>(Data.size());
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  deflate(&Z, Flush);
  Out.resize(Z.total_out);
  deflateEnd(&Z);
  return Out;
}

TByteVector RawInflate(const std::uint8_t* Data, std::size_t Size, std::size_t Expected) {
  z_stream Z{};
  inflateInit2(&Z, -15);
  TByteVector Out(Expected);
  Z.next_in = const_cast<Bytef*>(Data);
  Z.avail_in = static_cast<uInt>(Size);
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(inflate(&Z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(Z.avail_in, 0u) << "bytes after the end of the deflate stream";
  Out.resize(Z.total_out);
  inflateEnd(&Z);
  return Out;
}

TByteVector BigEndian(std::uint32_t V) {
  return {static_cast<std::uint8_t>(V >> 24), static_cast<std::uint8_t>(V >> 16), static_cast<std::uint8_t>(V >> 8),
          static_cast<std::uint8_t>(V)};
}

// N bytes that do not compress.
TByteVector Random(std::size_t N) {
  TByteVector M(N);
  std::uint64_t X = 0x9E3779B97F4A7C15u;
  for (std::uint8_t& B : M) {
    X ^= X << 13;
    X ^= X >> 7;
    X ^= X << 17;
    B = static_cast<std::uint8_t>(X >> 24);
  }
  return M;
}

// A message of N bytes that compresses well but is not trivial.
TByteVector Message(std::size_t N) {
  TByteVector M(N);
  for (std::size_t I = 0; I < N; ++I) M[I] = static_cast<std::uint8_t>("abcabcabd"[I % 9]);
  return M;
}

TByteVector Packet(const TByteVector& Message, bool Allow, int Trigger) {
  TMemoryOutput Wire;
  TPackedDeflateOutputStream Deflate(Wire, Trigger);
  TBufferedOutputStream Buffered(Deflate, 1 << 24);
  Buffered.WriteBuffer(Message.data(), static_cast<int>(Message.size()), 0);
  Buffered.Flush(Allow);
  return Wire.Bytes;
}

// Reader stack over fixed bytes.
struct TReader {
  explicit TReader(const TByteVector& Bytes, int Max = 1 << 20, bool Tight = true)
      : Wire(Bytes), Memory(Wire.data(), Wire.size()), Packets(Memory, true), Inflate(Packets, Tight, Max) {}
  TByteVector Wire;
  TMemoryStreamEx Memory;
  TPacketedInputStream Packets;
  TInflateStream Inflate;
};

// The message of the stream exception that Action raises.
template <class F>
std::string IOMessage(F&& Action) {
  const std::string Error = ErrorOf(Action);
  const std::size_t Colon = Error.find(": ");
  return Colon == std::string::npos ? Error : Error.substr(Colon + 2);
}

}  // namespace

TEST(PacketsTest, PlainPacketBytes) {
  struct TRow {
    std::size_t Size;
    bool Allow;
    int Trigger;
    std::string_view Header;  // L and flag
  };
  const TRow Rows[] = {
      {3, false, 1, "00 00 00 04 00"},     {3, true, 4, "00 00 00 04 00"},       {1, false, 100, "00 00 00 02 00"},
      {255, false, 1, "00 00 01 00 00"},   {99, true, 100, "00 00 00 64 00"},   {70000, false, 1, "00 01 11 71 00"},
  };
  for (const TRow& R : Rows) {
    const TByteVector M = Message(R.Size);
    EXPECT_EQ(Packet(M, R.Allow, R.Trigger), Concat({Hex(R.Header), M})) << R.Size;
  }
  EXPECT_EQ(Packet(Text("abc"), false, 1), Hex("00 00 00 04 00 61 62 63"));
}

TEST(PacketsTest, CompressedPacketAtTheTrigger) {
  const int Trigger = 100;
  for (std::size_t Size : {std::size_t{100}, std::size_t{101}, std::size_t{5000}}) {
    const TByteVector M = Message(Size);
    const TByteVector P = Packet(M, true, Trigger);
    ASSERT_GE(P.size(), 9u);
    EXPECT_EQ(TByteVector(P.begin(), P.begin() + 4), BigEndian(static_cast<std::uint32_t>(P.size() - 4))) << Size;
    EXPECT_EQ(P[4], 1) << Size;
    EXPECT_EQ(TByteVector(P.begin() + 5, P.begin() + 9), BigEndian(static_cast<std::uint32_t>(Size))) << Size;
    // Raw deflate (window bits -15) as any peer's zlib inflates it.
    EXPECT_EQ(RawInflate(P.data() + 9, P.size() - 9, Size), M) << Size;
  }
  // One byte below the trigger is plain; so with the default trigger of 50.
  EXPECT_EQ(Packet(Message(99), true, Trigger)[4], 0);
  EXPECT_EQ(ToHex(Packet(Message(49), true, 50)).substr(0, 14), "00 00 00 32 00");
  EXPECT_EQ(ToHex(Packet(Message(50), true, 50)).substr(4 * 3, 14), "01 00 00 00 32");
  // Sent compressed even when that is larger than plain.
  const TByteVector Tiny = Hex("5A");
  const TByteVector P = Packet(Tiny, true, 1);
  EXPECT_EQ(P[4], 1);
  EXPECT_EQ(RawInflate(P.data() + 9, P.size() - 9, 1), Tiny);
}

TEST(PacketsTest, PermissionHoldsForOneMessage) {
  TMemoryOutput Wire;
  TPackedDeflateOutputStream Deflate(Wire, 1);
  const TByteVector M = Message(10);
  Deflate.WriteBuffer(M.data(), 10, 0, true);
  const std::size_t First = Wire.Bytes.size();
  EXPECT_EQ(Wire.Bytes[4], 1);
  EXPECT_EQ(Deflate.Write(M.data(), 10, 0), 10);  // a direct write has no permission
  EXPECT_EQ(Wire.Bytes[First + 4], 0);
  EXPECT_EQ(Deflate.Write(M.data(), 0, 0), 0);
  EXPECT_EQ(Wire.Bytes.size(), First + 15);
}

TEST(PacketsTest, BufferedOutputLimitFlushAndCancel) {
  TMemoryOutput Wire;
  TBufferedOutputStream Buffered(Wire, 10);
  const TByteVector M = Message(11);
  Buffered.WriteBuffer(M.data(), 10, 0);
  EXPECT_EQ(IOMessage([&] { Buffered.WriteBuffer(M.data(), 1, 0); }), ResMsg("BufferOverflow"));
  EXPECT_EQ(Buffered.BufferedSize(), 10);  // the refused write kept nothing
  Buffered.Cancel();
  EXPECT_EQ(Buffered.BufferedSize(), 0);
  Buffered.Flush(true);
  EXPECT_EQ(Wire.WriteBuffers, 0);  // an empty buffer makes no packet
  Buffered.WriteBuffer(M.data(), 4, 0);
  Buffered.Flush(true);
  EXPECT_EQ(Wire.WriteBuffers, 1);
  EXPECT_TRUE(Wire.LastPermission);
  EXPECT_EQ(Wire.Bytes, TByteVector(M.begin(), M.begin() + 4));
  EXPECT_THROW(Buffered.Write(M.data(), -1, 0), EIOIllegalArgument);
}

TEST(PacketsTest, FailedFlushLeavesNoStaleBytes) {
  TScriptedSocket Socket;
  TSynapseOutputStream SocketOut(Socket);
  TPackedDeflateOutputStream Deflate(SocketOut, 64);
  TBufferedOutputStream Buffered(Deflate, 1024);
  const TByteVector First = Text("first"), Second = Text("second");
  Buffered.WriteBuffer(First.data(), 5, 0);
  Socket.RefuseSend = true;
  EXPECT_THROW(Buffered.Flush(false), EUnexpectedEOF);
  EXPECT_EQ(Buffered.BufferedSize(), 0);
  Socket.RefuseSend = false;
  Buffered.WriteBuffer(Second.data(), 6, 0);
  Buffered.Flush(false);
  EXPECT_EQ(Socket.Sent, Concat({Hex("00 00 00 07 00"), Second}));
}

TEST(PacketsTest, ReadsPlainAndCompressedPackets) {
  const TByteVector Big = Message(300000);
  const TByteVector Wire = Concat({Hex("00 00 00 04 00 61 62 63"), Packet(Big, true, 1), Hex("00 00 00 02 00 7A")});
  TReader R(Wire);
  std::uint8_t Abc[3];
  EXPECT_EQ(R.Inflate.ReadBuffer(Abc, 3, 0), 3);
  EXPECT_EQ(TByteVector(Abc, Abc + 3), Text("abc"));
  EXPECT_FALSE(R.Inflate.PacketOpen());
  TByteVector Got(Big.size());
  EXPECT_EQ(R.Inflate.ReadBuffer(Got.data(), 1000, 0), 1000);
  EXPECT_EQ(R.Inflate.PacketSize(), 300000);
  EXPECT_EQ(R.Inflate.PacketPos(), 1000);
  EXPECT_EQ(R.Inflate.BytesLeft(), 299000);
  EXPECT_EQ(R.Inflate.ReadBuffer(Got.data() + 1000, 299000, 0), 299000);
  EXPECT_EQ(Got, Big);
  std::uint8_t Z;
  EXPECT_EQ(R.Inflate.ReadBuffer(&Z, 1, 0), 1);
  EXPECT_EQ(Z, 'z');
}

TEST(PacketsTest, EmptyPacketsAndTightReads) {
  {
    TReader R(Hex("00 00 00 00 00 00 00 02 00 41"));
    std::uint8_t B[8];
    EXPECT_EQ(R.Inflate.Read(B, 8, 0), 0);  // the empty packet is consumed
    EXPECT_EQ(R.Inflate.Read(B, 8, 0), 1);
  }
  {
    TReader R(Hex("00 00 00 00"));
    std::uint8_t B[1];
    EXPECT_EQ(IOMessage([&] { R.Inflate.ReadBuffer(B, 1, 0); }), ResMsg("PacketOverflow"));
  }
  {
    // A compressed packet announcing 0 bytes gives 0 and opens nothing.
    TReader R(Hex("00 00 00 05 01 00 00 00 00"));
    std::uint8_t B[1];
    EXPECT_EQ(R.Inflate.Read(B, 1, 0), 0);
    EXPECT_FALSE(R.Inflate.PacketOpen());
    EXPECT_FALSE(R.Packets.PacketOpen());
  }
  {
    // A tight read of 8 bytes when 4 remain.
    TReader R(Hex("00 00 00 07 00 01 02 03 04 05 06"));
    std::uint8_t B[8];
    EXPECT_EQ(R.Inflate.ReadBuffer(B, 2, 0), 2);
    EXPECT_EQ(IOMessage([&] { R.Inflate.ReadBuffer(B, 8, 0); }), ResMsg("PacketOverflow"));
    EXPECT_EQ(R.Inflate.ReadBuffer(B, 4, 0), 4);
  }
  {
    // Not tight: a read may span two packets.
    TReader R(Hex("00 00 00 03 00 01 02 00 00 00 03 00 03 04"), 1 << 20, false);
    std::uint8_t B[4];
    EXPECT_EQ(R.Inflate.ReadBuffer(B, 4, 0), 4);
    EXPECT_EQ(B[3], 4);
  }
}

// What a decoder may ask before it allocates for a length: the rule of a tight read.
TEST(PacketsTest, CheckReadableFollowsTheTightReadRule) {
  const TByteVector Wire = Hex("00 00 00 05 00 01 02 03 04  00 00 00 03 00 05 06");
  {
    TReader R(Wire);
    R.Inflate.CheckReadable(0);
    EXPECT_FALSE(R.Inflate.PacketOpen());  // nothing asked, nothing opened
    R.Inflate.CheckReadable(4);            // opens the first packet, as a read would
    EXPECT_EQ(R.Inflate.PacketSize(), 4);
    EXPECT_EQ(R.Inflate.PacketPos(), 0);
    EXPECT_EQ(IOMessage([&] { R.Inflate.CheckReadable(5); }), ResMsg("PacketOverflow"));
    std::uint8_t B[4];
    EXPECT_EQ(R.Inflate.ReadBuffer(B, 4, 0), 4);
    EXPECT_EQ(IOMessage([&] { R.Inflate.CheckReadable(3); }), ResMsg("PacketOverflow"));  // the next holds 2
    R.Inflate.CheckReadable(2);
    EXPECT_EQ(R.Inflate.ReadBuffer(B, 2, 0), 2);
    EXPECT_EQ(B[1], 6);
  }
  {
    // Not tight: reads may go on in the next packets, so nothing is refused or opened.
    TReader R(Wire, 1 << 20, false);
    R.Inflate.CheckReadable(1000);
    EXPECT_FALSE(R.Inflate.PacketOpen());
  }
  {
    // A stream that knows its end refuses what lies past it, as the read would.
    const TByteVector Bytes = Hex("01 02 03");
    TMemoryStreamEx Memory(Bytes.data(), Bytes.size());
    Memory.CheckReadable(3);
    EXPECT_EQ(ErrorOf([&] { Memory.CheckReadable(4); }), "EUnexpectedEOF: " + ResMsg("EndOfStream"));
  }
}

TEST(PacketsTest, SkipDropsTheRestOfTheMessage) {
  const TByteVector Wire = Concat({Packet(Message(5000), true, 1), Hex("00 00 00 02 00 7A")});
  TReader R(Wire);
  std::uint8_t B[10];
  EXPECT_EQ(R.Inflate.ReadBuffer(B, 10, 0), 10);
  R.Inflate.Skip();
  EXPECT_FALSE(R.Inflate.PacketOpen());
  EXPECT_EQ(R.Inflate.ReadBuffer(B, 1, 0), 1);
  EXPECT_EQ(B[0], 'z');
  R.Inflate.Skip();  // nothing open: nothing happens
}

TEST(PacketsTest, MalformedPacketsAreRefused) {
  const TByteVector Abc = Text("abc");
  const TByteVector Deflated = RawDeflate(Message(1000));
  struct TRow {
    const char* Case;
    TByteVector Wire;
    int Max;
    std::string Expected;
  };
  const TRow Rows[] = {
      {"negative length", Hex("80 00 00 01 00"), 1024, ResMsg("InvalidPacket")},
      {"length above the limit", Hex("00 00 04 01 00"), 1024, ResMsg("BufferOverflow")},
      {"compressed packet shorter than 5", Hex("00 00 00 03 01 00 00"), 1024, ResMsg("InvalidPacket")},
      {"announced size above the limit", Concat({Hex("00 00 00 0D 01 00 00 04 01"), Hex("01 02 03 04 05 06 07 08")}), 1024,
       ResMsg("BufferOverflow")},
      {"negative announced size", Hex("00 00 00 06 01 FF FF FF FF 00"), 1024, ResMsg("BufferOverflow")},
      {"inflates to fewer bytes than announced", Concat({BigEndian(static_cast<std::uint32_t>(Deflated.size() + 5)), Hex("01"),
                                                         BigEndian(1001), Deflated}),
       4096, ResMsg("InvalidPacket")},
      // Announces 10 bytes but inflates to 1000: stopped at 10, refused (no decompression bomb).
      {"inflates to more bytes than announced", Concat({BigEndian(static_cast<std::uint32_t>(Deflated.size() + 5)), Hex("01"),
                                                        BigEndian(10), Deflated}),
       4096, ResMsg("InvalidPacket")},
      {"truncated body", Hex("00 00 00 10 00 61 62"), 1024, ResMsg("EndOfStream")},
      {"truncated length", Hex("00 00"), 1024, ResMsg("EndOfStream")},
  };
  for (const TRow& R : Rows) {
    TReader Reader(R.Wire, R.Max);
    std::uint8_t B[16];
    EXPECT_EQ(IOMessage([&] { Reader.Inflate.Read(B, 16, 0); }), R.Expected) << R.Case;
    EXPECT_FALSE(Reader.Inflate.PacketOpen()) << R.Case;
  }
}

TEST(PacketsTest, LimitIsCheckedBeforeTheBodyIsRead) {
  TReader R(Concat({Hex("00 00 04 01 00"), Message(1024)}), 1024);
  std::uint8_t B[4];
  EXPECT_THROW(R.Inflate.Read(B, 4, 0), EIOException);
  EXPECT_EQ(R.Memory.BytesLeft(), 1025);  // only L was read
}

TEST(PacketsTest, CorruptDeflateDataRaisesTheCompressionError) {
  TReader R(Hex("00 00 00 0A 01 00 00 00 10 FF FF FF FF FF"));
  std::uint8_t B[4];
  EXPECT_THROW(R.Inflate.Read(B, 4, 0), EZDecompressionError);
}

TEST(PacketsTest, NotReadyWhileTheRawPacketIsOpen) {
  TReader R(Hex("00 00 00 04 00 61 62 63"));
  std::uint8_t B[2];
  EXPECT_EQ(R.Packets.Read(B, 2, 0), 2);
  EXPECT_EQ(IOMessage([&] { R.Inflate.Read(B, 1, 0); }), ResMsg("NotReady"));
}

TEST(PacketsTest, RoundTripOverScriptedSocket) {
  TScriptedSocket Socket;
  TSynapseOutputStream SocketOut(Socket);
  TPackedDeflateOutputStream Deflate(SocketOut, 64);
  TBufferedOutputStream Buffered(Deflate, 1 << 22);
  const TByteVector Messages[] = {Message(1), Message(63), Message(64), Message(1 << 21), Message(70000)};
  for (const TByteVector& M : Messages) {
    Buffered.WriteBuffer(M.data(), static_cast<int>(M.size()), 0);
    Buffered.Flush(&M != &Messages[4]);
  }
  Socket.Input = Socket.Sent;
  Socket.PieceSize = 1000;  // the peer's bytes arrive in pieces
  TSynapseInputStream SocketIn(Socket, 1000);
  TPacketedInputStream Packets(SocketIn, true);
  TInflateStream Inflate(Packets, true, 1 << 22);
  for (const TByteVector& M : Messages) {
    TByteVector Got(M.size());
    ASSERT_EQ(Inflate.ReadBuffer(Got.data(), static_cast<int>(Got.size()), 0), static_cast<int>(M.size()));
    EXPECT_EQ(Got, M);
    EXPECT_FALSE(Inflate.PacketOpen());
  }
}

// Every compressed packet the writer makes is a finished raw deflate stream that zlib's inflate
// (window bits -15) reads back to the message, whatever the size and content: the boundary of
// the trigger, a single byte, and messages of 9 MiB that compress well or not at all (where the
// packet comes out larger than the message).
TEST(PacketsTest, CompressedBodiesAreReadByZlibInflate) {
  struct TRow {
    const char* Case;
    TByteVector Message;
    int Trigger;
    bool Compressed;
  };
  const TRow Rows[] = {
      {"one byte, trigger 1", Hex("00"), 1, true},
      {"one byte, trigger 0", Hex("FF"), 0, true},
      {"trigger - 1", Message(49), 50, false},
      {"trigger", Message(50), 50, true},
      {"trigger + 1", Message(51), 50, true},
      {"random at the trigger", Random(50), 50, true},
      {"9 MiB compressible", Message(9 << 20), 50, true},
      {"9 MiB random", Random(9 << 20), 50, true},
  };
  for (const TRow& R : Rows) {
    const TByteVector P = Packet(R.Message, true, R.Trigger);
    ASSERT_GE(P.size(), 5u) << R.Case;
    EXPECT_EQ(TByteVector(P.begin(), P.begin() + 4), BigEndian(static_cast<std::uint32_t>(P.size() - 4))) << R.Case;
    ASSERT_EQ(P[4], R.Compressed ? 1 : 0) << R.Case;
    if (R.Compressed) {
      ASSERT_GE(P.size(), 9u) << R.Case;
      EXPECT_EQ(TByteVector(P.begin() + 5, P.begin() + 9), BigEndian(static_cast<std::uint32_t>(R.Message.size())))
          << R.Case;
      EXPECT_TRUE(RawInflate(P.data() + 9, P.size() - 9, R.Message.size()) == R.Message) << R.Case;
    } else {
      EXPECT_TRUE(TByteVector(P.begin() + 5, P.end()) == R.Message) << R.Case;
    }
    // And our own reader gives the message back.
    TReader Reader(P, 10 << 20);
    TByteVector Got(R.Message.size());
    ASSERT_EQ(Reader.Inflate.ReadBuffer(Got.data(), static_cast<int>(Got.size()), 0), static_cast<int>(Got.size()))
        << R.Case;
    EXPECT_TRUE(Got == R.Message) << R.Case;
  }
  // An empty message makes no packet at all.
  EXPECT_TRUE(Packet({}, true, 0).empty());
}

// A peer's deflater that only flushes (no final block), or leaves bytes after a finished stream,
// still delivers the announced message: it is read as zlib's inflate reads it.
TEST(PacketsTest, ReadsBodiesAsZlibInflateDoes) {
  const TByteVector M = Message(3000);
  const TByteVector Flushed = RawDeflate(M, 6, Z_SYNC_FLUSH);
  const TByteVector Trailing = Concat({RawDeflate(M, 9), Hex("00 00 00 00 00")});
  for (const TByteVector* Body : {&Flushed, &Trailing}) {
    const TByteVector Wire =
        Concat({BigEndian(static_cast<std::uint32_t>(Body->size() + 5)), Hex("01"), BigEndian(3000), *Body});
    TReader R(Wire, 4096);
    TByteVector Got(M.size());
    ASSERT_EQ(R.Inflate.ReadBuffer(Got.data(), 3000, 0), 3000);
    EXPECT_TRUE(Got == M);
    EXPECT_FALSE(R.Inflate.PacketOpen());
  }
  // A flushed stream that stops short of the announced size is still refused.
  const TByteVector Short =
      Concat({BigEndian(static_cast<std::uint32_t>(Flushed.size() + 5)), Hex("01"), BigEndian(3001), Flushed});
  TReader R(Short, 4096);
  std::uint8_t B[4];
  EXPECT_EQ(IOMessage([&] { R.Inflate.Read(B, 4, 0); }), ResMsg("InvalidPacket"));
}
