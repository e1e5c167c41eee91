// The KLX reader's answers from the test peer through a real connection: an answer cut short
// inside its packet drops the network, an answer with bytes after its last value is read.
#include <gtest/gtest.h>

#include "CommLib/UFacade.h"
#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerClient.h"
#include "Peer/UPeerKLX.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using namespace QNTestPeer;
using QNUtils::ResMsg;

namespace {

const char* const LIBRARY =
    R"(<library guid="{2C4D6E8F-1A3B-4C5D-9E0F-A1B2C3D4E5F6}" major-version="1" minor-version="0">
  <procedure name="Echo" return="string"><argument type="string"/></procedure>
</library>)";

class KLXReaderPeerTest : public ::testing::Test {
 protected:
  KLXReaderPeerTest() : FLibrary(TKLXXMLLibrary::TFromText(), LIBRARY), FPeer(FLibrary) {
    FPeer.Handle("Echo", [](TKLXVariants& A) { return TKLXVariant(A[0].AsString()); });
    FFacade = ConnectTestFacade(FPeer.Port());
  }

  std::string Echo(const std::string& Text) {
    TKLXVariant text(Text);
    TKLXVariant* arguments[] = {&text};
    return FFacade->Call(FLibrary.Find("Echo"), arguments, false).AsString();
  }

  void Fault(std::string TPeerFaults::*Procedure) {
    TPeerFaults faults;
    faults.*Procedure = "Echo";
    FPeer.SetFaults(faults);
  }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
  TPeerKLXServer FPeer;
  std::unique_ptr<TCommFacade> FFacade;
};

}  // namespace

TEST_F(KLXReaderPeerTest, ATruncatedStringAnswerDropsTheConnection) {
  const QNTests::TLogWatch watch;
  Fault(&TPeerFaults::TruncatedStringProcedure);
  try {
    Echo("hello");
    ADD_FAILURE() << "the truncated answer was read";
  } catch (const EIOException& E) {
    EXPECT_STREQ(E.ClassName(), "EIOException");
    EXPECT_EQ(E.Message(), ResMsg("PacketOverflow"));
  }
  // A stream out of step is not kept: the network is down, and the next call says so.
  EXPECT_FALSE(FFacade->Connected());
  try {
    Echo("again");
    ADD_FAILURE() << "a call went out on the dropped connection";
  } catch (const EIOException& E) {
    EXPECT_EQ(E.Message(), ResMsg("NetworkNotConnected"));
  }
  EXPECT_EQ(watch.Lines("ERRO", "KLX-Call error (EIOException):" + ResMsg("PacketOverflow")).size(),
            1u);
  FPeer.SetFaults({});
  FFacade->Disconnect();
  FFacade->Connect("127.0.0.1", FPeer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  EXPECT_EQ(Echo("new connection"), "new connection");
}

TEST_F(KLXReaderPeerTest, AnAnswerWithTrailingBytesIsRead) {
  const QNTests::TLogWatch watch;
  Fault(&TPeerFaults::TrailingBytesProcedure);
  EXPECT_EQ(Echo("hello"), "hello");
  EXPECT_TRUE(FFacade->Connected());
  EXPECT_EQ(watch.Lines("WARN", "KLX: 4 bytes after the answer of Echo skipped").size(), 1u);
  // The bytes left nothing behind for the next answer.
  EXPECT_EQ(Echo("second"), "second");
  FPeer.SetFaults({});
  EXPECT_EQ(Echo("third"), "third");
}
