#include <gtest/gtest.h>

#include <cmath>

#include "CommLib/KLX/UKLX.h"
#include "CommLib/KLX/UKLXSerial.h"
#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"
#include "KLXTestSupport.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using namespace QNTest;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

TByteVector Encode(const TKLXVariant& V, TKLXType Type) {
  TMemoryOutput Out;
  TKLXWriter W(Out);
  W.WriteVariant(V, Type);
  return Out.Bytes;
}

TKLXVariant Decode(const TByteVector& Bytes, TKLXType Type) {
  TMemoryStreamEx In(Bytes.data(), Bytes.size());
  TKLXReader R(In);
  TKLXVariant V = R.ReadVariant(Type);
  EXPECT_EQ(In.BytesLeft(), 0) << "bytes left after " << ToHex(Bytes);
  return V;
}

std::shared_ptr<IStream> StreamOf(const TByteVector& Bytes) {
  auto S = std::make_shared<TInMemoryStream>();
  S->SetSize(Bytes.size());
  S->Write(Bytes.data(), static_cast<std::uint32_t>(Bytes.size()), nullptr);
  S->Seek(0, 0, nullptr);
  return S;
}

TKLXVariant Strings(std::initializer_list<TKLXVariant> Items) { return TKLXArray::OfVector(Items); }

std::string KLXError(std::string_view Key) { return "EKLXError: " + ResMsg(Key); }

}  // namespace

// Vectors from the protocol description and worked out by hand from its value table.
TEST(KLXValuesTest, ScalarEncodingTable) {
  using namespace KLX;
  struct TRow {
    const char* Case;
    TKLXVariant Value;
    TKLXType Type;
    std::string_view Hex;
    TKLXVariant Decoded;  // what reading the bytes gives (the value itself when empty)
  };
  const TKLXVariant Same;
  const TRow Rows[] = {
      {"string abc", "abc", STRING, "00 3C 00 03 61 62 63", Same},
      {"empty string", "", STRING, "00 3C 00 00", Same},
      {"null string", TKLXVariant::Null(), STRING, "00 3E", Same},
      {"string without value", TKLXVariant(), STRING | OPTIONAL, "00 3D", Same},
      {"utf-8 string", "\xC3\xA9t\xC3\xA9", STRING, "00 3C 00 05 C3 A9 74 C3 A9", Same},
      {"integer 1", 1, INTEGER, "00 18 00 00 00 01", Same},
      {"integer -2", -2, INTEGER, "00 18 FF FF FF FE", Same},
      {"integer takes the low 32 bits", std::int64_t{0x100000001}, INTEGER, "00 18 00 00 00 01", std::int32_t{1}},
      {"long -1", std::int64_t{-1}, LONG, "00 20 FF FF FF FF FF FF FF FF", Same},
      {"true", true, BOOL, "00 04 FF", Same},
      {"false", false, BOOL, "00 04 00", Same},
      {"integer 1 as bool", 1, BOOL, "00 04 01", true},
      {"byte", std::uint8_t{0xAB}, BYTE, "00 08 AB", Same},
      {"char", 65, CHAR, "00 0C 00 41", std::uint8_t{65}},
      {"char keeps the low 8 bits", 0x1241, CHAR, "00 0C 00 41", std::uint8_t{0x41}},
      {"word", std::uint16_t{0xBEEF}, WORD, "00 10 BE EF", Same},
      {"short", std::int16_t{-2}, SHORT, "00 14 FF FE", Same},
      {"uinteger", std::uint32_t{4000000000u}, UINTEGER, "00 1C EE 6B 28 00", Same},
      {"float", 1.5f, FLOAT, "00 24 3F C0 00 00", Same},
      {"double", 1.0, DOUBLE, "00 28 3F F0 00 00 00 00 00 00", Same},
      {"double -0.25", -0.25, DOUBLE, "00 28 BF D0 00 00 00 00 00 00", Same},
      {"date", QNUtils::TDateTime(1.5), DATE, "00 30 3F F8 00 00 00 00 00 00", Same},
      {"ulong arrives signed", std::uint64_t{0x8000000000000001u}, ULONG, "00 34 80 00 00 00 00 00 00 01",
       std::int64_t(INT64_MIN + 1)},
      {"ulong", std::int64_t{5}, ULONG, "00 34 00 00 00 00 00 00 00 05", Same},
      {"timestamp", std::int64_t{1500000}, TIMESTAMP, "00 40 00 00 00 00 00 16 E3 60", Same},
      {"null timestamp", TKLXVariant::Null(), TIMESTAMP | NULLABLE, "00 42", Same},
      {"binary from bytes", TBytes{1, 2}, BINARY, "00 2C 00 00 00 02 01 02", Same},
      {"binary from a stream", StreamOf({1, 2, 3}), BINARY, "00 2C 00 00 00 03 01 02 03", TBytes{1, 2, 3}},
      {"empty binary", TBytes{}, BINARY, "00 2C 00 00 00 00", Same},
      {"null binary", std::shared_ptr<IStream>(), BINARY, "00 2E", Same},
      {"null array of string", TKLXVariant::Null(), ARRAY | STRING, "02 3E", Same},
      {"no array of ulong", TKLXVariant(), ARRAY | ULONG, "02 35", Same},
      {"declaration flags stay off the wire", 7, OUT | BYREF | NULLABLE | OPTIONAL | INTEGER, "00 18 00 00 00 07", Same},
  };
  for (const TRow& R : Rows) {
    EXPECT_EQ(ToHex(Encode(R.Value, R.Type)), ToHex(Hex(R.Hex))) << R.Case;
    const TKLXVariant& Expected = R.Decoded.IsEmpty() && !R.Value.IsEmpty() ? R.Value : R.Decoded;
    if (R.Value.VarType() == TKLXVarType::Stream) continue;  // a stream is read once
    const TKLXVariant Got = Decode(Hex(R.Hex), R.Type);
    EXPECT_EQ(Got.VarType(), Expected.VarType()) << R.Case;
    EXPECT_TRUE(Got == Expected) << R.Case;
  }
}

TEST(KLXValuesTest, ArrayEncodingTable) {
  using namespace KLX;
  TKLXArray Square({{0, 1}, {0, 1}});
  for (int I = 0; I < 4; ++I) Square.Set(static_cast<std::size_t>(I), std::int64_t{I + 1});
  TKLXArray Offset({{5, 6}});
  Offset.SetAt({5}, true);
  Offset.SetAt({6}, false);
  struct TRow {
    const char* Case;
    TKLXVariant Value;
    TKLXType Type;
    std::string_view Hex;
  };
  const TRow Rows[] = {
      {"two strings", Strings({"a", "b"}), ARRAY | STRING,
       "02 3C 01 00 00 00 00 00 00 00 01 00 00 01 61 00 00 01 62"},
      {"null element", TKLXArray::OfVector({1, TKLXVariant::Null()}), ARRAY | INTEGER,
       "02 18 01 00 00 00 00 00 00 00 01 00 00 00 00 01 02"},
      {"two dimensions, row-major", Square, ARRAY | ULONG,
       "02 34 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01"
       " 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 04"},
      {"bounds from 5", Offset, ARRAY | BOOL, "02 04 01 00 00 00 05 00 00 00 06 00 FF 00 00"},
      {"binaries with a null chunk", TKLXArray::OfVector({TBytes{0xAA}, TKLXVariant::Null()}), ARRAY | BINARY,
       "02 2C 01 00 00 00 00 00 00 00 01 00 00 00 00 01 AA 02"},
      {"no elements", TKLXArray({{0, -1}}), ARRAY | STRING, "02 3C 01 00 00 00 00 FF FF FF FF"},
  };
  for (const TRow& R : Rows) {
    EXPECT_EQ(ToHex(Encode(R.Value, R.Type)), ToHex(Hex(R.Hex))) << R.Case;
    const TKLXVariant Got = Decode(Hex(R.Hex), R.Type);
    EXPECT_TRUE(Got == R.Value) << R.Case;
  }
  EXPECT_EQ(Decode(Hex(Rows[2].Hex), ARRAY | ULONG).AsArray().At({0, 1}).AsInt64(), 2);
}

// Elements are packed, or held as variants (streams, GUIDs, arrays, long texts and binaries):
// each reads back as the value put in, of its own type, however it is reached.
TEST(KLXValuesTest, ArraysKeepEveryKindOfElement) {
  const auto Stream = StreamOf({1, 2});
  const std::vector<TKLXVariant> Items = {TKLXVariant(),
                                          TKLXVariant::Null(),
                                          true,
                                          std::int8_t{-8},
                                          std::uint8_t{200},
                                          std::int16_t{-16},
                                          std::uint16_t{60000},
                                          -32,
                                          std::uint32_t{4000000000u},
                                          std::int64_t{-64},
                                          std::uint64_t{1} << 63,
                                          1.5f,
                                          -2.25,
                                          QNUtils::TDateTime(45000.5),
                                          "",
                                          std::string(255, 's'),
                                          std::string(256, 'l'),
                                          TBytes{},
                                          TBytes(255, 7),
                                          TBytes(70000, 9),
                                          Stream,
                                          TGUID::FromString("{1FEE911D-7F0B-4F0A-A434-BDE548DC5B59}"),
                                          Strings({"inner"})};
  TKLXArray A = TKLXArray::OfVector(Items);
  ASSERT_EQ(A.Count(), Items.size());
  std::size_t I = 0;
  for (const TKLXVariant& E : A) {
    EXPECT_EQ(E.VarType(), Items[I].VarType()) << I;
    EXPECT_EQ(A.VarTypeAt(I), Items[I].VarType()) << I;
    EXPECT_TRUE(E == Items[I]) << I;
    ++I;
  }
  EXPECT_EQ(I, Items.size());
  EXPECT_EQ(A[20].AsStream(), Stream);  // shared, not copied
  const TBytes& Long = A[19].AsBytes();  // the bytes of a temporary element are its own
  EXPECT_EQ(Long.size(), 70000u);
  // Values replaced again and again (their room is reclaimed on the way) leave the others as
  // they were.
  for (int Round = 0; Round < 1000; ++Round) {
    A.Set(15, std::string(200, static_cast<char>('a' + Round % 26)));
    A.Set(19, TBytes(1000, static_cast<std::uint8_t>(Round)));
    A.Set(22, Strings({std::to_string(Round)}));
  }
  EXPECT_EQ(A[15].AsString(), std::string(200, static_cast<char>('a' + 999 % 26)));
  EXPECT_EQ(A[19].AsBytes(), TBytes(1000, static_cast<std::uint8_t>(999 % 256)));
  EXPECT_TRUE(A[22] == Strings({"999"}));
  for (std::size_t J : {0, 1, 2, 13, 14, 16, 18, 20, 21}) EXPECT_TRUE(A[J] == Items[J]) << J;
  A.Set(3, TKLXVariant::Null());
  EXPECT_TRUE(A[3].IsNull());
  EXPECT_FALSE(A == TKLXArray::OfVector(Items));
}

TEST(KLXValuesTest, GUIDValue) {
  const TGUID G = TGUID::FromString("{1FEE911D-7F0B-4F0A-A434-BDE548DC5B59}");
  TMemoryOutput Out;
  TKLXWriter W(Out);
  W.WriteGUID(G);
  EXPECT_EQ(ToHex(Out.Bytes), ToHex(Hex("00 38 1F EE 91 1D 7F 0B 4F 0A A4 34 BD E5 48 DC 5B 59")));
  TMemoryStreamEx In(Out.Bytes.data(), Out.Bytes.size());
  TKLXReader R(In);
  EXPECT_EQ(R.ReadGUID(), G);
  EXPECT_EQ(G.ToString(), "{1FEE911D-7F0B-4F0A-A434-BDE548DC5B59}");
  EXPECT_EQ(TGUID::FromString("{1fee911d-7f0b-4f0a-a434-bde548dc5b59}"), G);
  EXPECT_TRUE(TGUID().IsZero());
  EXPECT_EQ(TGUID().ToString(), "{00000000-0000-0000-0000-000000000000}");
  for (const char* Bad : {"", "1FEE911D-7F0B-4F0A-A434-BDE548DC5B59", "{1FEE911D-7F0B-4F0A-A434-BDE548DC5B5G}",
                          "{1FEE911D7F0B-4F0A-A434-BDE548DC5B59-}"})
    EXPECT_THROW(TGUID::FromString(Bad), QNUtils::EConvertError) << Bad;
}

TEST(KLXValuesTest, WriterRefusals) {
  using namespace KLX;
  EXPECT_EQ(ErrorOf([] { Encode(TKLXArray::OfVector({"a", TKLXVariant()}), ARRAY | STRING); }),
            KLXError("KLXArrayError"));
  EXPECT_EQ(ErrorOf([] { Encode(TKLXArray::OfVector({Strings({"a"})}), ARRAY | STRING); }), KLXError("KLXArrayError"));
  EXPECT_EQ(ErrorOf([] { Encode(std::string(65536, 'x'), STRING); }), KLXError("KLXStringTooLong"));
  EXPECT_EQ(Encode(std::string(65535, 'x'), STRING).size(), 65539u);
  for (TKLXType Base : {0, 56, 68, 252})
    EXPECT_EQ(ErrorOf([&] { Encode(1, Base); }), "EKLXError: " + ResMsgFmt("KLXUnexpectedType", int{Base})) << Base;
  // Nothing is written before an array is refused.
  TMemoryOutput Out;
  TKLXWriter W(Out);
  EXPECT_THROW(W.WriteArray(TKLXArray::OfVector({1, TKLXVariant()}), INTEGER), EKLXError);
  EXPECT_TRUE(Out.Bytes.empty());
}

TEST(KLXValuesTest, BinaryFromAStreamWithoutOneBlock) {
  // A stream that hands its bytes out in small pieces and keeps no single block.
  class TPieces : public IStream {
   public:
    explicit TPieces(std::uint64_t Claimed, std::uint64_t Real) : FClaimed(Claimed), FReal(Real) {}
    HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* pcbRead) noexcept override {
      const std::uint64_t N = std::min<std::uint64_t>({cb, 3, FReal > FPos ? FReal - FPos : 0});
      for (std::uint64_t I = 0; I < N; ++I) static_cast<std::uint8_t*>(pv)[I] = static_cast<std::uint8_t>(FPos + I);
      FPos += N;
      *pcbRead = static_cast<std::uint32_t>(N);
      return S_OK;
    }
    HRESULT Write(const void*, std::uint32_t, std::uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT Seek(std::int64_t Move, std::uint32_t Origin, std::uint64_t* NewPosition) noexcept override {
      FPos = Origin == 2 ? FClaimed : Origin == 1 ? FPos : static_cast<std::uint64_t>(Move);
      if (NewPosition) *NewPosition = FPos;
      return S_OK;
    }
    HRESULT SetSize(std::uint64_t) noexcept override { return E_NOTIMPL; }

   private:
    std::uint64_t FClaimed, FReal, FPos = 0;
  };
  EXPECT_EQ(ToHex(Encode(TKLXVariant(std::make_shared<TPieces>(7, 7)), KLX::BINARY)),
            ToHex(Hex("00 2C 00 00 00 07 00 01 02 03 04 05 06")));
  // A stream that delivers fewer bytes than its length ends with an error, not a endless wait.
  EXPECT_THROW(Encode(TKLXVariant(std::make_shared<TPieces>(7, 4)), KLX::BINARY), EUnexpectedEOF);
  EXPECT_EQ(ErrorOf([] { Encode(TKLXVariant(std::make_shared<TPieces>(0x80000000u, 0)), KLX::BINARY); }),
            KLXError("KLXStreamTooBig"));
  // A stream over memory is read from its position.
  const auto S = StreamOf({9, 8, 7});
  S->Seek(1, 0, nullptr);
  EXPECT_EQ(ToHex(Encode(TKLXVariant(S), KLX::BINARY)), ToHex(Hex("00 2C 00 00 00 02 08 07")));
  std::uint64_t Position = 0;
  S->Seek(0, 1, &Position);
  EXPECT_EQ(Position, 3u);  // taken to its end, as a read would
}

// Each value is the body of one packet, read as the client reads answers: a length that runs past
// the end of the packet is a tight read beyond it, which drops the connection.
TEST(KLXValuesTest, MalformedValuesAreRefused) {
  using namespace KLX;
  const std::string Overflow = "EIOException: " + ResMsg("PacketOverflow");
  struct TRow {
    const char* Case;
    TKLXType Type;
    std::string_view Hex;
    std::string Expected;
  };
  const TRow Rows[] = {
      {"another type word", INTEGER, "00 3C 00 00", KLXError("KLXProtocolError")},
      {"array where none is expected", STRING, "02 3C 01 00 00 00 00 FF FF FF FF", KLXError("KLXProtocolError")},
      {"no array where one is expected", ARRAY | STRING, "00 3C 00 00", KLXError("KLXProtocolError")},
      {"negative binary length", BINARY, "00 2C FF FF FF FF", KLXError("KLXProtocolError")},
      {"binary past the end", BINARY, "00 2C 7F FF FF FF 00", Overflow},
      {"string past the end", STRING, "00 3C FF FF 61", Overflow},
      {"string one byte short", STRING, "00 3C 00 03 61 62", Overflow},
      {"no dimensions", ARRAY | STRING, "02 3C 00", KLXError("KLXProtocolError")},
      {"255 dimensions in 1 byte", ARRAY | STRING, "02 3C FF 00", Overflow},
      {"high below low - 1", ARRAY | STRING, "02 3C 01 00 00 00 05 00 00 00 02", KLXError("KLXProtocolError")},
      {"2^32 elements in one dimension", ARRAY | STRING, "02 3C 01 80 00 00 00 7F FF FF FF 00", Overflow},
      {"product of bounds beyond 2^31", ARRAY | BOOL, "02 04 02 00 00 00 00 7F FF FF FF 00 00 00 00 00 00 00 01 00",
       Overflow},
      // 2^31 * 2^32 elements: refused without the product ever being formed.
      {"product of bounds past 64 bits", ARRAY | BOOL,
       "02 04 02 00 00 00 00 7F FF FF FF 80 00 00 00 7F FF FF FF 00", Overflow},
      {"elements past the end", ARRAY | BOOL, "02 04 01 00 00 00 00 00 0F FF FF 00 FF", Overflow},
      {"truncated integer", INTEGER, "00 18 00 00", Overflow},
      {"nothing at all", WORD, "", Overflow},
  };
  for (const TRow& R : Rows) {
    TPacketInput In(PlainPacket(Hex(R.Hex)));
    EXPECT_EQ(ErrorOf([&] { TKLXReader(In.Inflate).ReadVariant(R.Type); }), R.Expected) << R.Case;
  }
  // Outside packets, a length past the end of the bytes is refused before it is allocated too.
  const TByteVector Binary = Hex("00 2C 7F FF FF FF 00");
  TMemoryStreamEx Memory(Binary.data(), Binary.size());
  EXPECT_EQ(ErrorOf([&] { TKLXReader(Memory).ReadBinary(); }), "EUnexpectedEOF: " + ResMsg("EndOfStream"));
}

// Only states and markers 1 and 2 stand for empty and null; a payload follows any other.
TEST(KLXValuesTest, StatesWithAPayload) {
  using namespace KLX;
  struct TRow {
    const char* Case;
    TKLXType Type;
    std::string_view Hex;
    TKLXVariant Expected;
  };
  const TRow Rows[] = {
      {"state 3", STRING, "00 3F 00 01 61", "a"},
      {"state 3 of an array", ARRAY | WORD, "02 13 01 00 00 00 00 00 00 00 00 00 00 07", TKLXArray::OfVector({std::uint16_t{7}})},
      {"element marker 3", ARRAY | INTEGER, "02 18 01 00 00 00 00 00 00 00 00 03 00 00 00 07", TKLXArray::OfVector({7})},
      {"element marker FF", ARRAY | BOOL, "02 04 01 00 00 00 00 00 00 00 01 FF 01 00 00", TKLXArray::OfVector({true, false})},
      {"markers 1 and 2", ARRAY | BYTE, "02 08 01 00 00 00 00 00 00 00 01 01 02",
       TKLXArray::OfVector({TKLXVariant(), TKLXVariant::Null()})},
  };
  for (const TRow& R : Rows) EXPECT_TRUE(Decode(Hex(R.Hex), R.Type) == R.Expected) << R.Case;
}

TEST(KLXValuesTest, TypeWordsFromTheWire) {
  struct TRow {
    std::string_view Hex;
    std::string Expected;  // empty: accepted
    TKLXType Type;
  };
  const TRow Rows[] = {
      {"00 44", "EKLXError: " + ResMsgFmt("KLXUnexpectedType", 68), 0x44},
      {"00 00", "EKLXError: " + ResMsgFmt("KLXUnexpectedType", 0), 0},
      {"00 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "EKLXError: " + ResMsgFmt("KLXUnexpectedType", 56), 0x38},
      {"10 18 00 00 00 01", KLXError("KLXProtocolError"), 0x1018},
      {"10 19", "", 0x1018},
      {"00 3E", "", 0x3C},
      {"02 3D", "", 0x23C},
      {"00 3F 00 01 61", "", 0x3C},
      {"00 03", "EKLXError: " + ResMsgFmt("KLXUnexpectedType", 0), 0},
  };
  for (const TRow& R : Rows) {
    const TByteVector Bytes = Hex(R.Hex);
    TKLXType Type = 0xFFFF;
    EXPECT_EQ(ErrorOf([&] {
                TMemoryStreamEx In(Bytes.data(), Bytes.size());
                TKLXReader(In).GuessVariant(Type);
              }),
              R.Expected.empty() ? "no exception" : R.Expected)
        << R.Hex;
    if (R.Expected.empty()) {
      EXPECT_EQ(Type, R.Type) << R.Hex;
    }
  }
  const TByteVector Array = Hex("02 3C 01 00 00 00 00 00 00 00 01 00 00 01 61 00 00 01 62 00 18 00 00 00 05");
  TMemoryStreamEx In(Array.data(), Array.size());
  TKLXReader R(In);
  TKLXType Type = 0;
  EXPECT_TRUE(R.GuessVariant(Type) == Strings({"a", "b"}));
  EXPECT_EQ(Type, 0x23C);
  EXPECT_EQ(R.GuessVariant(Type).AsInteger(), 5);
  EXPECT_EQ(Type, 0x18);
}

TEST(KLXValuesTest, LengthsAreCheckedAgainstThePacket) {
  // A binary that claims 1 MiB inside a packet of 11 bytes: refused before it is allocated.
  {
    TPacketInput In(Hex("00 00 00 0B 00 00 2C 00 10 00 00 01 02 03 04"));
    EXPECT_EQ(ErrorOf([&] { TKLXReader(In.Inflate).ReadBinary(); }), "EIOException: " + ResMsg("PacketOverflow"));
  }
  // A read that begins where a packet ends is served by the next packet, as every tight read is:
  // a string whose length closes the first packet and whose bytes fill the second.
  {
    TPacketInput In(Hex("00 00 00 05 00 00 3C 00 03  00 00 00 04 00 61 62 63"));
    EXPECT_EQ(TKLXReader(In.Inflate).ReadString().AsString(), "abc");
    EXPECT_EQ(In.Memory.BytesLeft(), 0);
  }
  // The elements of an array must fit the packet that holds its bounds, whatever follows it.
  {
    TPacketInput In(Hex("00 00 00 0D 00 02 04 01 00 00 00 00 00 00 00 01 01  00 00 00 02 00 02"));
    EXPECT_EQ(ErrorOf([&] { TKLXReader(In.Inflate).ReadArray(KLX::ARRAY | KLX::BOOL); }),
              "EIOException: " + ResMsg("PacketOverflow"));
  }
}

TEST(KLXValuesTest, InvalidUtf8FromThePeerIsReplaced) {
  EXPECT_EQ(Decode(Hex("00 3C 00 03 61 FF 62"), KLX::STRING).AsString(), "a\xEF\xBF\xBD" "b");
}

TEST(KLXValuesTest, Conversions) {
  EXPECT_EQ(TKLXVariant::Null().AsInt64(), 0);
  EXPECT_EQ(TKLXVariant().AsString(), "");
  EXPECT_FALSE(TKLXVariant::Null().AsBool());
  EXPECT_EQ(TKLXVariant::Null().AsDateTime(), QNUtils::TDateTime(0));
  EXPECT_TRUE(TKLXVariant::Null().AsBytes().empty());
  EXPECT_EQ(TKLXVariant(true).AsInt64(), -1);
  EXPECT_EQ(TKLXVariant(2.5).AsInt64(), 2);  // ties to even
  EXPECT_EQ(TKLXVariant(3.5).AsInteger(), 4);
  EXPECT_EQ(TKLXVariant(std::uint32_t{4000000000u}).AsInteger(), static_cast<std::int32_t>(4000000000u));
  EXPECT_DOUBLE_EQ(TKLXVariant(std::int16_t{-3}).AsDouble(), -3.0);
  EXPECT_TRUE(TKLXVariant(0.5).AsBool());
  EXPECT_THROW(TKLXVariant("12").AsInt64(), EVariantTypeCastError);
  EXPECT_THROW(TKLXVariant(12).AsString(), EVariantTypeCastError);
  EXPECT_THROW(TKLXVariant(1e30).AsInt64(), EVariantTypeCastError);
  EXPECT_THROW(TKLXVariant(std::int64_t{1} << 40).AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(Strings({"a"}).AsBool(), EVariantTypeCastError);
  EXPECT_THROW(TKLXVariant(1).AsArray(), EVariantTypeCastError);
  EXPECT_EQ(TKLXVariant(std::int8_t{-1}).VarType(), TKLXVarType::Int8);
  EXPECT_EQ(TKLXVariant(std::size_t{1}).VarType(), TKLXVarType::UInt64);
  // Arrays are values: a copy is independent.
  TKLXVariant A = Strings({"a"});
  TKLXVariant B = A;
  B.AsArray().Set(0, "b");
  EXPECT_EQ(A.AsArray()[0].AsString(), "a");
  EXPECT_THROW(TKLXArray({{0, -2}}), QNUtils::EArgumentOutOfRangeException);
  EXPECT_THROW(TKLXArray({}), QNUtils::EArgumentOutOfRangeException);
  EXPECT_THROW(A.AsArray().At({1}), QNUtils::EArgumentOutOfRangeException);
}
