// Feeds arbitrary bytes to the KLX value decoder (single values, answers and calls) and writes
// every value it accepts back: refused input must give a clean error of the suite, never a
// crash, a hang or an allocation out of proportion with the input.
#include <cstddef>
#include <cstdint>

#include "CommLib/KLX/UKLXLibrary.h"
#include "CommLib/KLX/UKLXSerial.h"
#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"

namespace {

class TNullOutput : public QNCore::TOutputStream {
 public:
  int Write(const void*, int Count, int) override { return Count; }
};

// Procedures with many out arguments of every shape, as the catalog and chunk calls have.
const QNCore::TKLXLibrary& Library() {
  static QNCore::TKLXLibrary* Lib = [] {
    auto* L = new QNCore::TKLXLibrary();
    using namespace QNCore::KLX;
    L->NewProcedure("Page", {OUT | NULLABLE | ARRAY | ULONG, OUT | NULLABLE | ARRAY | STRING, OUT | ARRAY | BINARY,
                             OUT | NULLABLE | ARRAY | TIMESTAMP, OUT | BOOL, BYREF | OPTIONAL | NULLABLE | ULONG,
                             OUT | NULLABLE | BINARY, OUT | DOUBLE, OUT | FLOAT, OUT | DATE},
                    NULLABLE | INTEGER);
    return L;
  }();
  return *Lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 1) return 0;
  const std::uint8_t Mode = Data[0];
  QNCore::TMemoryStreamEx Bytes(Data + 1, Size - 1);
  // Mode 3 reads the values out of packets, as the client does (lengths checked against the
  // packet); the others read the bytes directly.
  QNCore::TPacketedInputStream Packets(Bytes, true);
  QNCore::TInflateStream Inflate(Packets, true, 1 << 20);
  QNCore::TInputStream& In = Mode % 4 == 3 ? static_cast<QNCore::TInputStream&>(Inflate) : Bytes;
  TNullOutput Out;
  QNCore::TKLXSerializer Serializer(In, Out);
  try {
    switch (Mode % 4) {
      case 0:
      case 3:
        while (Bytes.BytesLeft() > 0) {
          QNCore::TKLXType Type = 0;
          const QNCore::TKLXVariant V = Serializer.Reader().GuessVariant(Type);
          Serializer.Writer().WriteVariant(V, Type);
        }
        break;
      case 1: {
        const QNCore::TKLXProcedure& Proc = *Library().Find("Page");
        std::vector<QNCore::TKLXVariant> Values(Proc.Arguments().size());
        std::vector<QNCore::TKLXVariant*> Arguments;
        for (auto& V : Values) Arguments.push_back(&V);
        QNCore::TKLXVariant Result;
        Serializer.ReadResult(Proc, Arguments, Result);
        break;
      }
      default: {
        QNCore::TGUID Lib;
        std::string Name;
        QNCore::TKLXVariants Arguments;
        QNCore::TKLXTypes Types;
        Serializer.ReadCall(Lib, Name, Arguments, Types);
        break;
      }
    }
  } catch (const QNUtils::Exception&) {
    // Refused input: what a malformed value must give.
  }
  return 0;
}
