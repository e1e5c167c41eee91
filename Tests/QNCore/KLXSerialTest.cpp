#include <gtest/gtest.h>

#include "CommLib/KLX/UKLXLibrary.h"
#include "CommLib/KLX/UKLXSerial.h"
#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"
#include "KLXTestSupport.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using namespace QNTest;
using namespace QNCore::KLX;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

const TByteVector ZeroGuid = Hex("00 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

std::vector<TKLXVariant*> Refs(std::vector<TKLXVariant>& Values) {
  std::vector<TKLXVariant*> R;
  for (TKLXVariant& V : Values) R.push_back(&V);
  return R;
}

TByteVector Call(const TKLXProcedure& Proc, std::vector<TKLXVariant> Values) {
  TMemoryStreamEx None;
  TMemoryOutput Out;
  TKLXSerializer S(None, Out);
  S.WriteCall(Proc, Refs(Values));
  return Out.Bytes;
}

// Reads Answer for Proc; returns the out values and the result.
std::vector<TKLXVariant> Answer(const TKLXProcedure& Proc, const TByteVector& Answer, TKLXVariant* Result = nullptr) {
  TMemoryStreamEx In(Answer.data(), Answer.size());
  TMemoryOutput None;
  TKLXSerializer S(In, None);
  std::vector<TKLXVariant> Values(Proc.Arguments().size());
  TKLXVariant R;
  S.ReadResult(Proc, Refs(Values), Result ? *Result : R);
  EXPECT_EQ(In.BytesLeft(), 0);
  return Values;
}

class KLXSerialTest : public ::testing::Test {
 protected:
  KLXSerialTest() {
    FGet = &FLib.NewProcedure("Get", {STRING, OUT | ULONG, BYREF | NULLABLE | WORD}, NULLABLE | ARRAY | STRING);
    FPut = &FLib.NewProcedure("Put", {NULLABLE | BINARY, OPTIONAL | ULONG, ARRAY | STRING});
  }
  TKLXSystemLibrary1_0 FSystem;
  TKLXLibrary FLib{TGUID::FromString("{1FEE911D-7F0B-4F0A-A434-BDE548DC5B59}")};
  const TKLXProcedure* FGet;
  const TKLXProcedure* FPut;
};

}  // namespace

TEST_F(KLXSerialTest, CallLayouts) {
  // A procedure without arguments: the GUID value, the name value and a count of 0.
  EXPECT_EQ(ToHex(Call(FSystem.Ping(), {})), ToHex(Concat({ZeroGuid, Hex("00 3C 00 07"), Text("KLXPing"), Hex("00 10 00 00")})));
  // The handshake: the client's protocol version 1.0 as two byref words.
  EXPECT_EQ(ToHex(Call(FSystem.Connect(), {std::uint16_t{1}, std::uint16_t{0}})),
            ToHex(Concat({ZeroGuid, Hex("00 3C 00 0A"), Text("KLXConnect"), Hex("00 10 00 02 00 10 00 01 00 10 00 00")})));
  // An out-only argument travels as an empty value of its declared type.
  EXPECT_EQ(ToHex(Call(*FGet, {"k", TKLXVariant(), std::uint16_t{3}})),
            ToHex(Concat({Hex("00 38 1F EE 91 1D 7F 0B 4F 0A A4 34 BD E5 48 DC 5B 59 00 3C 00 03"), Text("Get"),
                          Hex("00 10 00 03 00 3C 00 01 6B 00 35 00 10 00 03")})));
  EXPECT_EQ(ToHex(Call(*FPut, {TKLXVariant::Null(), TKLXVariant(), TKLXArray::OfVector({"a"})})),
            ToHex(Concat({Hex("00 38 1F EE 91 1D 7F 0B 4F 0A A4 34 BD E5 48 DC 5B 59 00 3C 00 03"), Text("Put"),
                          Hex("00 10 00 03 00 2E 00 35 02 3C 01 00 00 00 00 00 00 00 00 00 00 01 61")})));
}

TEST_F(KLXSerialTest, CallArgumentsAreCheckedBeforeAnythingIsWritten) {
  const std::string Illegal = "EKLXError: " + ResMsgFmt("KLXIllegalArgumentIn", "Put");
  struct TRow {
    const char* Case;
    std::vector<TKLXVariant> Values;
  };
  const TRow Rows[] = {
      {"too few", {TKLXVariant::Null(), 1}},
      {"empty where not optional", {TKLXVariant::Null(), 1, TKLXVariant()}},
      {"null where not nullable", {TKLXVariant::Null(), TKLXVariant::Null(), TKLXArray::OfVector({"a"})}},
      {"scalar for an array", {TKLXVariant::Null(), 1, "a"}},
      {"array for a scalar", {TKLXVariant::Null(), TKLXArray::OfVector({1}), TKLXArray::OfVector({"a"})}},
  };
  for (const TRow& R : Rows) {
    std::vector<TKLXVariant> Values = R.Values;
    TMemoryStreamEx None;
    TMemoryOutput Out;
    TKLXSerializer S(None, Out);
    EXPECT_EQ(ErrorOf([&] { S.WriteCall(*FPut, Refs(Values)); }), Illegal) << R.Case;
    EXPECT_TRUE(Out.Bytes.empty()) << R.Case;
  }
  std::vector<TKLXVariant*> WithHole = {nullptr, nullptr, nullptr};
  TMemoryStreamEx None;
  TMemoryOutput Out;
  TKLXSerializer S(None, Out);
  EXPECT_EQ(ErrorOf([&] { S.WriteCall(*FPut, WithHole); }), Illegal);
}

TEST_F(KLXSerialTest, ParameterChecks) {
  struct TRow {
    TKLXVariant Value;
    TKLXType Type;
    bool In, Out;
  };
  const TRow Rows[] = {
      {1, INTEGER, true, false},
      {1, OUT | INTEGER, true, true},
      {TKLXVariant(), OUT | INTEGER, true, false},
      {1, BYREF | INTEGER, true, true},
      {1, OUT | BYREF | INTEGER, false, false},  // both out and byref fail every check
      {TKLXVariant::Null(), OUT | BYREF | NULLABLE | INTEGER, false, false},
      {TKLXVariant::Null(), NULLABLE | BYREF | INTEGER, true, true},
      {TKLXVariant::Null(), BYREF | INTEGER, false, false},
      {TKLXVariant(), OPTIONAL | BYREF | INTEGER, true, true},
      {TKLXVariant(), BYREF | INTEGER, false, false},
      {TKLXArray::OfVector({1}), BYREF | ARRAY | INTEGER, true, true},
      {TKLXArray::OfVector({1}), BYREF | INTEGER, false, false},
      {TKLXArray::OfVector({1}), OUT | BINARY, true, true},  // an array value passes for a binary
      {TBytes{1}, OUT | BINARY, true, true},
      {1, GUID, false, false},
      {1, 0, false, false},
      {1, 68, false, false},
  };
  for (const TRow& R : Rows) {
    EXPECT_EQ(TKLXHelper::CheckClientInParam(R.Value, R.Type), R.In) << std::hex << R.Type;
    EXPECT_EQ(TKLXHelper::CheckServerOutParam(R.Value, R.Type), R.Out) << std::hex << R.Type;
  }
  EXPECT_TRUE(TKLXHelper::IsUserType(0x1034));
  EXPECT_FALSE(TKLXHelper::IsUserType(0x38));
  EXPECT_TRUE(TKLXHelper::IsOutParam(0x4010));
  EXPECT_FALSE(TKLXHelper::IsInParam(0x1010));
}

TEST_F(KLXSerialTest, AnswerWithValues) {
  // Handshake answer: the server's version 2.0 in the two byref words.
  const std::vector<TKLXVariant> Versions = Answer(FSystem.Connect(), Hex("00 10 00 02 00 10 00 02 00 10 00 00"));
  EXPECT_EQ(Versions[0].AsInteger(), 2);
  EXPECT_EQ(Versions[1].AsInteger(), 0);
  TKLXVariant Result;
  const std::vector<TKLXVariant> Query =
      Answer(FSystem.QueryLibrary(), Hex("00 10 00 03 00 10 00 01 00 10 00 07 00 04 FF"), &Result);
  EXPECT_TRUE(Query[0].IsEmpty());
  EXPECT_EQ(Query[2].AsInteger(), 7);
  EXPECT_TRUE(Result.AsBool());
  // Out values in declaration order, then the function result; a null result is allowed here.
  const std::vector<TKLXVariant> Get =
      Answer(*FGet, Hex("00 10 00 03 00 34 00 00 00 00 00 00 00 2A 00 12 02 3E"), &Result);
  EXPECT_EQ(Get[1].AsInt64(), 42);
  EXPECT_TRUE(Get[2].IsNull());
  EXPECT_TRUE(Result.IsNull());
  // No values: 00 11 for a procedure that returns nothing.
  Answer(FSystem.Ping(), Hex("00 11"));
  Answer(FSystem.Ping(), Hex("00 12"));
}

// Any header whose base type is a word (16) announces the count, whatever its other bits;
// states 1 and 2 announce no values.
TEST_F(KLXSerialTest, AnswerHeaders) {
  for (std::string_view Header : {"00 10", "00 13", "02 10", "F0 13", "80 10"}) {
    const std::vector<TKLXVariant> Versions =
        Answer(FSystem.Connect(), Concat({Hex(Header), Hex("00 02 00 10 00 02 00 10 00 00")}));
    EXPECT_EQ(Versions[0].AsInteger(), 2) << Header;
  }
  for (std::string_view Header : {"00 11", "00 12", "00 3D", "02 3E"}) {
    EXPECT_EQ(ErrorOf([&] { Answer(FSystem.Ping(), Hex(Header)); }), "no exception") << Header;
  }
}

TEST_F(KLXSerialTest, AnswersThatDoNotFitTheDeclaration) {
  const std::string Illegal = "EKLXError: " + ResMsgFmt("KLXIllegalArgumentIn", "KLXConnect");
  const std::string Protocol = "EKLXError: " + ResMsg("KLXProtocolError");
  struct TRow {
    const char* Case;
    const TKLXProcedure* Proc;
    std::string_view Hex;
    std::string Expected;
  };
  const TRow Rows[] = {
      {"00 11 where two values are expected", &FSystem.Connect(), "00 11", Illegal},
      {"count too small", &FSystem.Connect(), "00 10 00 01 00 10 00 02", Illegal},
      {"header of another type", &FSystem.Connect(), "00 3C 00 00", Protocol},
      {"header of another type with state 3", &FSystem.Connect(), "00 1B 00 02", Protocol},
      {"value of another type", &FSystem.Connect(), "00 10 00 02 00 18 00 00 00 02 00 10 00 00", Protocol},
      {"null where not nullable", &FSystem.Connect(), "00 10 00 02 00 12 00 10 00 00", Protocol},
      {"empty result", &FSystem.QueryLibrary(), "00 10 00 03 00 10 00 01 00 10 00 07 00 05", Protocol},
      {"truncated", &FSystem.Connect(), "00 10 00 02 00 10", "EUnexpectedEOF: " + ResMsg("EndOfStream")},
  };
  for (const TRow& R : Rows) EXPECT_EQ(ErrorOf([&] { Answer(*R.Proc, Hex(R.Hex)); }), R.Expected) << R.Case;
}

TEST_F(KLXSerialTest, ExceptionAnswers) {
  const auto Exception = [](std::string_view Class, std::string_view Text) {
    return Concat({Hex("01 00 00 3C"), {0, static_cast<std::uint8_t>(Class.size())}, QNTest::Text(Class), Hex("00 3C"),
                   {0, static_cast<std::uint8_t>(Text.size())}, QNTest::Text(Text)});
  };
  struct TRow {
    std::string_view Class;
    std::string Expected;
  };
  const TRow Rows[] = {
      {"EKLXDeprecated", "EKLXDeprecated: too old"},
      {"EKLXSysError", "EKLXSysError: too old"},
      {"eklxsyserror", "EKLXSysError: too old"},
      {"EAccessViolation", "EKLXException: " + ResMsgFmt("KLXServerException", "too old")},
  };
  for (const TRow& R : Rows)
    EXPECT_EQ(ErrorOf([&] { Answer(FSystem.Ping(), Exception(R.Class, "too old")); }), R.Expected) << R.Class;
  EXPECT_THROW(Answer(FSystem.Ping(), Exception("EKLXDeprecated", "x")), EKLXSysError);
}

TEST_F(KLXSerialTest, ServerSideRoundTrip) {
  // What the test peer does: read a call with the types from the wire, answer it.
  TMemoryOutput Wire;
  TMemoryStreamEx None;
  {
    std::vector<TKLXVariant> Values = {"key", TKLXVariant(), std::uint16_t{9}};
    TKLXSerializer(None, Wire).WriteCall(*FGet, Refs(Values));
  }
  TMemoryStreamEx In(Wire.Bytes.data(), Wire.Bytes.size());
  TMemoryOutput AnswerWire;
  TKLXSerializer Server(In, AnswerWire);
  TGUID Lib;
  std::string Name;
  TKLXVariants Arguments;
  TKLXTypes Types;
  Server.ReadCall(Lib, Name, Arguments, Types);
  EXPECT_EQ(Lib, FLib.GUID());
  EXPECT_EQ(Name, "Get");
  ASSERT_EQ(Arguments.size(), 3u);
  EXPECT_EQ(Arguments[0].AsString(), "key");
  EXPECT_TRUE(Arguments[1].IsEmpty());
  EXPECT_EQ(Arguments[2].AsInteger(), 9);
  EXPECT_EQ(Types, (TKLXTypes{STRING, ULONG, WORD}));

  Arguments[1] = std::int64_t{77};
  Arguments[2] = std::uint16_t{10};
  std::vector<TKLXVariant*> Refs = {&Arguments[0], &Arguments[1], &Arguments[2]};
  Server.WriteResult(*FGet, Refs, TKLXArray::OfVector({"x", TKLXVariant::Null()}));
  TKLXVariant Result;
  const std::vector<TKLXVariant> Got = Answer(*FGet, AnswerWire.Bytes, &Result);
  EXPECT_EQ(Got[1].AsInt64(), 77);
  EXPECT_EQ(Got[2].AsInteger(), 10);
  EXPECT_TRUE(Result == TKLXArray::OfVector({"x", TKLXVariant::Null()}));

  // Nothing to return: the header 00 11.
  TMemoryOutput Empty;
  TKLXSerializer(None, Empty).WriteResult(FSystem.Ping(), {}, TKLXVariant());
  EXPECT_EQ(Empty.Bytes, Hex("00 11"));
  // A result that fails the output check is refused.
  EXPECT_THROW(TKLXSerializer(None, Empty).WriteResult(*FGet, Refs, TKLXVariant()), EKLXError);
}

TEST_F(KLXSerialTest, ExceptionRoundTrip) {
  TMemoryOutput Wire;
  TMemoryStreamEx None;
  TKLXSerializer(None, Wire).WriteException(EKLXDeprecated("protocol 6 needed"));
  EXPECT_EQ(ToHex(Wire.Bytes), ToHex(Concat({Hex("01 00 00 3C 00 0E"), Text("EKLXDeprecated"), Hex("00 3C 00 11"),
                                             Text("protocol 6 needed")})));
  EXPECT_EQ(ErrorOf([&] { Answer(FSystem.Ping(), Wire.Bytes); }), "EKLXDeprecated: protocol 6 needed");
  TMemoryOutput Plain;
  TKLXSerializer(None, Plain).WriteException(std::runtime_error(std::string(70000, 'm')));
  EXPECT_EQ(ErrorOf([&] { Answer(FSystem.Ping(), Plain.Bytes); }),
            "EKLXException: " + ResMsgFmt("KLXServerException", std::string(65535, 'm')));
}

TEST_F(KLXSerialTest, CallsWithCountsPastTheEndAreRefused) {
  TPacketInput In(PlainPacket(Concat({ZeroGuid, Hex("00 3C 00 01 41 00 10 FF FF 00 11")})));
  TMemoryOutput None;
  TKLXSerializer S(In.Inflate, None);
  TGUID Lib;
  std::string Name;
  TKLXVariants Arguments;
  TKLXTypes Types;
  EXPECT_EQ(ErrorOf([&] { S.ReadCall(Lib, Name, Arguments, Types); }), "EIOException: " + ResMsg("PacketOverflow"));
}

// The server is not ours to judge: bytes after the last value of an answer are skipped (and
// logged), so the answer is read and the next answer starts clean.
TEST_F(KLXSerialTest, BytesAfterTheAnswerAreSkipped) {
  TPacketInput In(Hex("00 00 00 04 00 00 11 00  00 00 00 12 00 00 10 00 03 00 10 00 01 00 10 00 07 00 04 FF DE AD"
                      "  00 00 00 03 00 00 11"));
  TMemoryOutput None;
  TKLXVariant Result;
  TKLXSerializer S(In.Inflate, None);
  EXPECT_EQ(ErrorOf([&] { S.ReadResult(FSystem.Ping(), {}, Result); }), "no exception");
  TKLXVariant Name("{00000000-0000-0000-0000-000000000001}"), Major(1), Minor(0);
  TKLXVariant* Refs[] = {&Name, &Major, &Minor};
  EXPECT_EQ(ErrorOf([&] { S.ReadResult(FSystem.QueryLibrary(), Refs, Result); }), "no exception");
  EXPECT_TRUE(Result.AsBool());
  EXPECT_EQ(Minor.AsInteger(), 7);
  EXPECT_EQ(ErrorOf([&] { S.ReadResult(FSystem.Ping(), {}, Result); }), "no exception");
  EXPECT_EQ(In.Memory.BytesLeft(), 0);
}
