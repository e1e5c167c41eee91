// The IPC channel's message format against bytes written out by hand: lengths little-endian,
// texts UTF-16LE, empty strings left out, the terminator; and a reader that refuses broken
// lengths before it reads or allocates what they announce.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/IPC/UIPCMessage.h"
#include "QNUtils/IPCTestSupport.h"

namespace {

using QNPlatform::EIPCFormatError;
using QNPlatform::TIPCData;
using QNPlatform::TIPCMessage;
using QNPlatform::TIPCMessageReader;
using QNTests::Bytes;
using QNTests::Hex;
using QNTests::Join;
using QNTests::STATUS_REPLY;
using QNTests::STATUS_REQUEST;
using QNTests::Wide;

// An error reply: ".exception" "Unexcepted error", ".exceptionClass" "Unknown".
const Bytes ERROR_REPLY =
    Join({Hex("00 00 00 00 00 00 00 00"), Hex("78 00 00 00 00 00 00 00"),  //
          Hex("14 00 00 00"), Wide(".exception"), Hex("20 00 00 00 00 00 00 00"),
          Wide("Unexcepted error"), Hex("1E 00 00 00"), Wide(".exceptionClass"),
          Hex("0E 00 00 00 00 00 00 00"), Wide("Unknown")});

TIPCMessage ReadWhole(const Bytes& Wire) {
  TIPCMessageReader reader;
  EXPECT_EQ(reader.Feed(Wire), Wire.size());
  EXPECT_EQ(reader.State(), TIPCMessageReader::TState::Message);
  return reader.TakeMessage();
}

TEST(IPCMessageTest, StatusRequestIsWrittenAsWorkedOutByHand) {
  TIPCMessage request;
  request.ID = "12:00";
  request.Data.SetString(".action", "status");
  EXPECT_EQ(QNPlatform::EncodeMessage(request), STATUS_REQUEST);

  const TIPCMessage read = ReadWhole(STATUS_REQUEST);
  EXPECT_EQ(read.ID, "12:00");
  EXPECT_EQ(read.Data.ReadString(".action"), "status");
}

TEST(IPCMessageTest, StatusReplyIsWrittenAsWorkedOutByHand) {
  TIPCMessage reply;
  reply.Data.SetInteger(".result", 2);
  reply.Data.SetInteger("wk", 1);
  reply.Data.SetInteger("wj", 3);
  reply.Data.SetInteger("ws", 6);
  EXPECT_EQ(QNPlatform::EncodeMessage(reply), STATUS_REPLY);

  const TIPCMessage read = ReadWhole(STATUS_REPLY);
  EXPECT_EQ(read.ID, "");
  EXPECT_EQ(read.Data.ReadCardinal(".result"), 2u);
  EXPECT_EQ(read.Data.ReadInteger("wk"), 1);
  EXPECT_EQ(read.Data.ReadInteger("wj"), 3);
  EXPECT_EQ(read.Data.ReadInteger("ws"), 6);
  // Absent names read as nothing.
  EXPECT_EQ(read.Data.ReadString(".exceptionClass"), "");
  EXPECT_EQ(read.Data.ReadInteger("other"), 0);
}

TEST(IPCMessageTest, ErrorReplyIsWrittenAsWorkedOutByHand) {
  TIPCMessage reply;
  reply.Data.SetString(".exception", "Unexcepted error");
  reply.Data.SetString(".exceptionClass", "Unknown");
  EXPECT_EQ(QNPlatform::EncodeMessage(reply), ERROR_REPLY);
  EXPECT_EQ(ReadWhole(ERROR_REPLY).Data.ReadString(".exception"), "Unexcepted error");
}

TEST(IPCMessageTest, EmptyStringsAreNotWritten) {
  TIPCMessage message;
  message.Data.SetString(".exception", "");
  EXPECT_EQ(QNPlatform::EncodeMessage(message),
            Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  // Setting a name to "" takes back what it held.
  message.Data.SetString("x", "y");
  message.Data.SetString("x", "");
  EXPECT_TRUE(message.Data.Empty());
}

TEST(IPCMessageTest, TerminatorIsMinusOneInPlaceOfTheIdLength) {
  const auto terminator = QNPlatform::IPCTerminator();
  EXPECT_EQ(Bytes(terminator.begin(), terminator.end()), Hex("FF FF FF FF FF FF FF FF"));
  TIPCMessageReader reader;
  EXPECT_EQ(reader.Feed(terminator), 8u);
  EXPECT_EQ(reader.State(), TIPCMessageReader::TState::Terminator);
}

TEST(IPCMessageTest, ReaderTakesMessageByteByByteAndNothingOfWhatFollows) {
  const Bytes wire = Join({STATUS_REQUEST, Hex("FF FF")});
  TIPCMessageReader reader;
  std::size_t at = 0;
  while (reader.State() == TIPCMessageReader::TState::NeedMore) {
    ASSERT_LT(at, wire.size());
    ASSERT_GT(reader.Wanted(), 0u);
    EXPECT_EQ(reader.Feed(std::span<const std::uint8_t>(wire.data() + at, 1)), 1u);
    EXPECT_TRUE(reader.Started());
    ++at;
  }
  EXPECT_EQ(at, STATUS_REQUEST.size());
  EXPECT_EQ(reader.TakeMessage().Data.ReadString(".action"), "status");
  // Ready for the next one.
  EXPECT_FALSE(reader.Started());
  EXPECT_EQ(reader.Wanted(), 8u);

  TIPCMessageReader whole;
  EXPECT_EQ(whole.Feed(wire), STATUS_REQUEST.size());
}

TEST(IPCMessageTest, NonAsciiTextsTravelAsUtf16) {
  TIPCMessage message;
  message.ID = "J\xC3\xA9r\xC3\xB4me \xF0\x9F\x98\x80";  // "Jérôme" and a character beyond the BMP
  message.Data.SetString("n\xC3\xA9", "\xE2\x82\xAC");
  const Bytes wire = QNPlatform::EncodeMessage(message);
  // 7 characters and a surrogate pair: 18 bytes of ID.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), Hex("12 00 00 00 00 00 00 00"));
  EXPECT_EQ(Bytes(wire.begin() + 8 + 2, wire.begin() + 8 + 4), Hex("E9 00"));
  const TIPCMessage read = ReadWhole(wire);
  EXPECT_EQ(read.ID, message.ID);
  EXPECT_EQ(read.Data.ReadString("n\xC3\xA9"), "\xE2\x82\xAC");
}

TEST(IPCMessageTest, BrokenLengthsAreRefusedBeforeTheirBytes) {
  struct TCase {
    const char* Name;
    Bytes Wire;
  };
  const TCase cases[] = {
      {"negative ID length", Hex("FE FF FF FF FF FF FF FF")},
      {"odd ID length", Hex("03 00 00 00 00 00 00 00")},
      {"ID over the cap", Hex("02 00 01 00 00 00 00 00")},
      {"huge ID length", Hex("00 00 00 00 00 00 00 40")},
      {"negative data size", Hex("00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF")},
      {"data over the cap", Hex("00 00 00 00 00 00 00 00 01 00 01 00 00 00 00 00")},
      {"ID and data over the cap together",
       Join({Hex("02 00 00 00 00 00 00 00"), Wide("a"), Hex("FF FF 00 00 00 00 00 00")})},
  };
  for (const TCase& c : cases) {
    TIPCMessageReader reader;
    EXPECT_THROW(reader.Feed(c.Wire), EIPCFormatError) << c.Name;
  }
  // Exactly the cap is accepted: the reader then waits for the data.
  TIPCMessageReader reader;
  EXPECT_EQ(reader.Feed(Hex("00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00")), 16u);
  EXPECT_EQ(reader.Wanted(), 65536u);
}

TEST(IPCMessageTest, BrokenNamedValuesAreRefused) {
  struct TCase {
    const char* Name;
    Bytes Data;
  };
  const TCase cases[] = {
      {"a name length cut short", Hex("02 00")},
      {"negative name length", Hex("FE FF FF FF")},
      {"odd name length", Join({Hex("03 00 00 00"), Hex("61 00 62")})},
      {"name past the data", Join({Hex("08 00 00 00"), Wide("ab")})},
      {"value size cut short", Join({Hex("02 00 00 00"), Wide("a"), Hex("04 00")})},
      {"negative value size",
       Join({Hex("02 00 00 00"), Wide("a"), Hex("FF FF FF FF FF FF FF FF")})},
      {"value past the data",
       Join({Hex("02 00 00 00"), Wide("a"), Hex("05 00 00 00 00 00 00 00 01 00 00 00")})},
      {"a name twice", Join({Hex("02 00 00 00"), Wide("a"), Hex("00 00 00 00 00 00 00 00"),  //
                             Hex("02 00 00 00"), Wide("a"), Hex("00 00 00 00 00 00 00 00")})},
  };
  for (const TCase& c : cases) {
    EXPECT_THROW(TIPCData::Decode(c.Data), EIPCFormatError) << c.Name;
  }
}

TEST(IPCMessageTest, TypedReadsRefuseValuesOfAnotherSize) {
  const TIPCData data = TIPCData::Decode(
      Join({Hex("04 00 00 00"), Wide("ws"), Hex("02 00 00 00 00 00 00 00 06 00"),
            Hex("02 00 00 00"), Wide("s"), Hex("03 00 00 00 00 00 00 00 61 00 62")}));
  EXPECT_THROW(data.ReadInteger("ws"), EIPCFormatError);
  EXPECT_THROW(data.ReadString("s"), EIPCFormatError);
  EXPECT_TRUE(data.Exists("ws"));
}

TEST(IPCMessageTest, MessageOverTheCapIsNotWritten) {
  TIPCMessage message;
  message.Data.SetString("big", std::string(40000, 'x'));
  EXPECT_THROW(QNPlatform::EncodeMessage(message), EIPCFormatError);
}

}  // namespace
