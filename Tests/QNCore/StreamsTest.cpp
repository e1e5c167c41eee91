#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "CommLib/UMemory.h"
#include "CommLib/UStreamEx.h"
#include "KLXTestSupport.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using namespace QNTest;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

TEST(StreamsTest, ReadBufferStopsAtTheEndOfTheStream) {
  const TByteVector Six = Hex("01 02 03 04 05 06");
  TMemoryStreamEx S(Six.data(), Six.size());
  std::uint8_t Buffer[16] = {};
  EXPECT_EQ(S.ReadBuffer(Buffer, 10, 2), 6);
  EXPECT_EQ(Buffer[2], 1);
  EXPECT_EQ(Buffer[7], 6);
  EXPECT_EQ(S.Read(Buffer, 1, 0), -1);
  EXPECT_EQ(S.Read(Buffer, 0, 0), 0);
}

TEST(StreamsTest, BigEndianIntegers) {
  const std::pair<std::string_view, std::int32_t> Rows[] = {
      {"12 34 56 78", 0x12345678}, {"FF FF FF FE", -2}, {"80 00 00 00", INT32_MIN}, {"00 00 00 00", 0}};
  for (const auto& [Bytes, Value] : Rows) {
    const TByteVector B = Hex(Bytes);
    TMemoryStreamEx In(B.data(), B.size());
    EXPECT_EQ(IntFromStream(In), Value) << Bytes;
    TMemoryOutput Out;
    IntToStream(Out, Value);
    EXPECT_EQ(Out.Bytes, B) << Bytes;
  }
  const TByteVector Three = Hex("00 00 01");
  TMemoryStreamEx Short(Three.data(), Three.size());
  EXPECT_THROW(IntFromStream(Short), EUnexpectedEOF);
}

TEST(StreamsTest, WriteBufferRules) {
  TMemoryOutput Out(3);
  const TByteVector Seven = Hex("01 02 03 04 05 06 07");
  Out.WriteBuffer(Seven.data(), 0, 0);
  EXPECT_EQ(Out.Writes, 0);  // Count 0 calls no Write
  Out.WriteBuffer(Seven.data(), 6, 1);
  EXPECT_EQ(Out.Bytes, Hex("02 03 04 05 06 07"));
  EXPECT_EQ(Out.Writes, 2);
  try {
    Out.WriteBuffer(Seven.data(), 1, -1);
    FAIL() << "no exception";
  } catch (const EIOIllegalArgument& E) {
    EXPECT_EQ(E.Message(), ResMsgFmt("IllegalArgumentIn", "TOutputStream.WriteBuffer"));
  }
  std::uint8_t B[4];
  TMemoryStreamEx In(Seven.data(), Seven.size());
  EXPECT_THROW(In.ReadBuffer(B, -1, 0), EIOIllegalArgument);
}

TEST(StreamsTest, WriteThatTakesNothingIsAnInternalError) {
  struct TStuck : TOutputStream {
    int Write(const void*, int, int) override { return 0; }
  } Stuck;
  std::uint8_t B = 1;
  try {
    Stuck.WriteBuffer(&B, 1, 0);
    FAIL() << "no exception";
  } catch (const EIOException& E) {
    EXPECT_EQ(E.Message(), ResMsgFmt("InternalErrorIn", "TOutputStream.WriteBuffer"));
  }
}

TEST(StreamsTest, ShrinkableBufferCapacitySteps) {
  const std::pair<std::int64_t, std::int64_t> Steps[] = {{0, 2048}, {2047, 2048}, {2048, 4096}, {5000, 6144}};
  for (const auto& [Wanted, Capacity] : Steps) EXPECT_EQ(TSchrinkableBuffer::StepCapacity(Wanted), Capacity) << Wanted;

  TSchrinkableBuffer Exact(1000);
  EXPECT_EQ(Exact.Capacity(), 1000);  // the constructor does not round

  TSchrinkableBuffer B(2048);
  B.SetSize(3);
  B.Data()[0] = 7;
  B.SetSize(2049);
  EXPECT_EQ(B.Capacity(), 4096);
  EXPECT_EQ(B.Data()[0], 7);  // kept on growth
  // Five earlier releases of 100, 5000, 0, 0, 0 (the 2049 of the current message replaces the
  // oldest): the largest recent size is 5000.
  TSchrinkableBuffer H(2048);
  for (int Size : {100, 5000, 0, 0, 0}) {
    H.SetSize(Size);
    H.Release();
  }
  H.SetSize(2049);
  H.Release();
  EXPECT_EQ(H.Capacity(), 6144);
  EXPECT_EQ(H.Size(), 0);
  for (int I = 0; I < 5; ++I) H.Release();
  EXPECT_EQ(H.Capacity(), 2048);
  EXPECT_THROW(H.SetSize(-1), QNUtils::EAssertionFailed);
  EXPECT_THROW(H.DataAt(0), QNUtils::EAssertionFailed);
}

TEST(StreamsTest, InMemoryStreamReadSeekAndSize) {
  std::uint8_t Block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  TInMemoryStream S(Block, 0, 10);
  std::uint64_t Pos = 0;
  EXPECT_EQ(S.Seek(4, 0, &Pos), S_OK);
  EXPECT_EQ(Pos, 4u);
  std::uint8_t Out[100];
  std::uint32_t Got = 0;
  EXPECT_EQ(S.Read(Out, 100, &Got), S_OK);
  EXPECT_EQ(Got, 6u);
  EXPECT_EQ(Out[0], 4);
  EXPECT_EQ(S.Read(Out, 100, &Got), S_OK);
  EXPECT_EQ(Got, 0u);

  struct TSeek {
    std::int64_t Move;
    std::uint32_t Origin;
    std::uint64_t Position;
  };
  const TSeek Seeks[] = {{-3, 2, 7}, {-20, 2, 0}, {50, 0, 10}, {2, 1, 10}, {0x100000002LL, 0, 2}};
  for (const TSeek& R : Seeks) {
    EXPECT_EQ(S.Seek(R.Move, R.Origin, &Pos), S_OK);
    EXPECT_EQ(Pos, R.Position) << R.Move << " from " << R.Origin;
  }
  EXPECT_EQ(S.Seek(0, 3, &Pos), E_INVALIDARG);
  EXPECT_EQ(S.SetSize(20), E_OUTOFMEMORY);
  EXPECT_EQ(S.Size(), 10u);
  EXPECT_EQ(S.SetSize(5), S_OK);
  EXPECT_EQ(S.Size(), 5u);

  // Writing never grows the stream.
  EXPECT_EQ(S.Seek(3, 0, nullptr), S_OK);
  const std::uint8_t Ones[4] = {1, 1, 1, 1};
  std::uint32_t Written = 0;
  EXPECT_EQ(S.Write(Ones, 4, &Written), S_OK);
  EXPECT_EQ(Written, 2u);
  EXPECT_EQ(Block[4], 1);
  EXPECT_EQ(Block[5], 5);

  TInMemoryStream Owned;
  EXPECT_EQ(Owned.SetSize(20), S_OK);
  EXPECT_EQ(Owned.Size(), 20u);
  EXPECT_EQ(Owned.Write(Ones, 4, &Written), S_OK);
  EXPECT_EQ(Written, 4u);
}

namespace {

class StreamsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() /
           ("qn-streams-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string Path(const char* Name) const { return (FDir / Name).string(); }
  std::filesystem::path FDir;
};

}  // namespace

TEST_F(StreamsFileTest, WriteSeekReadAndEnd) {
  const std::string Name = Path("data.bin");
  {
    UStreamEx::TFile F(Name, O_CREAT | O_RDWR | O_TRUNC);
    TFileOutputStream Out(F);
    const TByteVector Bytes = Hex("0A 0B 0C 0D 0E");
    Out.WriteBuffer(Bytes.data(), 5, 0);
    Out.AdjusteFileSize(4);
  }
  EXPECT_EQ(std::filesystem::file_size(Name), 4u);
  UStreamEx::TFile F(Name, O_RDONLY);
  TFileInputStream In(F);
  EXPECT_EQ(In.Seek(1), 1);
  std::uint8_t B[8] = {};
  EXPECT_EQ(In.ReadBuffer(B, 8, 0), 3);
  EXPECT_EQ(B[0], 0x0B);
  EXPECT_EQ(In.Read(B, 8, 0), -1);
}

TEST_F(StreamsFileTest, OpenFailureAndBorrowedHandle) {
  EXPECT_THROW(UStreamEx::TFile(Path("missing/none.bin"), O_RDONLY), EFileException);
  EXPECT_THROW(UStreamEx::TFile::CreateFromHandle(-1, "x"), EFileException);
  const int Fd = ::open(Path("b.bin").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(Fd, 0);
  {
    UStreamEx::TFile Borrowed = UStreamEx::TFile::CreateFromHandle(Fd, "b.bin");
    EXPECT_EQ(Borrowed.Handle(), Fd);
  }
  EXPECT_GE(::fcntl(Fd, F_GETFD), 0);  // still open: it was not owned
  ::close(Fd);
  UStreamEx::TFile ReadOnly(Path("b.bin"), O_RDONLY);
  TFileOutputStream Out(ReadOnly);
  const std::uint8_t One = 1;
  EXPECT_THROW(Out.WriteBuffer(&One, 1, 0), EFileException);
}

TEST(StreamsTest, SocketStreams) {
  TScriptedSocket Socket;
  Socket.Input = Hex("01 02 03 04 05");
  Socket.PieceSize = 2;
  TSynapseInputStream In(Socket, 1000);
  std::uint8_t B[8];
  EXPECT_EQ(In.Read(B, 8, 0), 2);  // fewer than asked: what arrived
  EXPECT_EQ(In.ReadBuffer(B, 3, 0), 3);
  EXPECT_THROW(In.Read(B, 1, 0), EUnexpectedEOF);  // the peer closed

  TScriptedSocket Silent;
  Silent.Silent = true;
  TSynapseInputStream Waiting(Silent, 10);
  try {
    Waiting.Read(B, 1, 0);
    FAIL() << "no exception";
  } catch (const EUnexpectedEOF&) {
    FAIL() << "a time-out is not an end of stream";
  } catch (const EIOException& E) {
    EXPECT_EQ(E.Message(), ResMsg("ReadTimeOut"));
  }

  TScriptedSocket Out;
  TSynapseOutputStream Writer(Out);
  const TByteVector Bytes = Hex("AA BB");
  Writer.WriteBuffer(Bytes.data(), 2, 0);
  EXPECT_EQ(Out.Sent, Bytes);
  Out.RefuseSend = true;
  EXPECT_THROW(Writer.WriteBuffer(Bytes.data(), 2, 0), EUnexpectedEOF);
}
