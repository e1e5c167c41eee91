// The KLX value encoding (TKLXWriter, TKLXReader), the layouts of call, answer and exception
// (TKLXSerializer) and the argument checks (TKLXHelper). All integers on the wire are big-endian.
// A serializer is created per call over the connection's streams and used by one thread.
// Everything read from the peer is checked before it is used: a length, bound or count that
// cannot fit the bytes left in the message is refused before anything is allocated (over packet
// streams as a read past the end of the packet, EIOException "PacketOverflow").
#pragma once

#include <span>
#include <string>
#include <vector>

#include "CommLib/KLX/UKLX.h"
#include "CommLib/KLX/UKLXLibrary.h"
#include "CommLib/UStreamEx.h"

namespace QNCore {

// The arguments of a call: one reference per declared argument (output values are stored into
// the variants referred to).
using TKLXArguments = std::span<TKLXVariant* const>;

struct TKLXHelper {
  static bool IsNull(const TKLXVariant& V) { return V.IsNull(); }
  static bool IsEmpty(const TKLXVariant& V) { return V.IsEmpty(); }
  static bool IsUserType(TKLXType Type) { return KLX::IsUserBase(Type & KLX::BASE_MASK); }
  static bool IsInParam(TKLXType Type) { return (Type & KLX::OUT) == 0; }
  static bool IsOutParam(TKLXType Type) { return (Type & (KLX::OUT | KLX::BYREF)) != 0; }
  static bool AllAreVariants(TKLXArguments Arguments);
  // A value the caller may send for a declaration of Type.
  static bool CheckClientInParam(const TKLXVariant& Value, TKLXType Type);
  static bool CheckServerInParam(const TKLXVariant& Value, TKLXType Type) { return CheckClientInParam(Value, Type); }
  // A value the receiver of an answer may accept for a declaration of Type.
  static bool CheckClientOutParam(const TKLXVariant& Value, TKLXType Type);
  static bool CheckServerOutParam(const TKLXVariant& Value, TKLXType Type) { return CheckClientOutParam(Value, Type); }
};

class TKLXWriter {
 public:
  explicit TKLXWriter(TOutputStream& Stream) : FStream(Stream) {}
  TKLXWriter(const TKLXWriter&) = delete;
  TKLXWriter& operator=(const TKLXWriter&) = delete;

  // Each writes its own type word (inside an array, the marker byte 0) and the payload.
  void WriteBool(const TKLXVariant& V);
  void WriteByte(const TKLXVariant& V);
  void WriteChar(const TKLXVariant& V);
  void WriteWord(const TKLXVariant& V);
  void WriteShort(const TKLXVariant& V);
  void WriteInteger(const TKLXVariant& V);
  void WriteUInteger(const TKLXVariant& V);
  void WriteLong(const TKLXVariant& V);
  void WriteFloat(const TKLXVariant& V);
  void WriteDouble(const TKLXVariant& V);
  void WriteDate(const TKLXVariant& V);
  void WriteULong(const TKLXVariant& V);
  void WriteTimestamp(const TKLXVariant& V);
  // "KLXStringTooLong" above 65535 UTF-8 bytes.
  void WriteString(const TKLXVariant& V);
  // From a stream (its position to its end; "KLXStreamTooBig" above 2147483647 bytes) or from
  // bytes; no stream is written as null.
  void WriteBinary(const TKLXVariant& V);
  void WriteEmpty(TKLXType Type);
  void WriteNull(TKLXType Type);
  // Refuses an empty or array element ("KLXArrayError") before writing anything.
  void WriteArray(const TKLXVariant& V, TKLXType Type);
  void WriteGUID(const TGUID& G);
  // Null, empty, array, or the write operation of the base type ("KLXUnexpectedType" for one
  // that does not exist).
  void WriteVariant(const TKLXVariant& V, TKLXType Type);
  // The raw 2-byte word (answer headers).
  void WriteHeader(TKLXType Word);

  using TKLXWriteMethod = void (TKLXWriter::*)(const TKLXVariant&);
  static TKLXWriteMethod GetWriteMethod(TKLXType Base);

 private:
  void Begin(TKLXType Base);
  void Put(const void* Data, std::size_t Size);
  void PutBE(std::uint64_t Value, int Bytes);

  TOutputStream& FStream;
  bool FInArray = false;
};

class TKLXReader {
 public:
  explicit TKLXReader(TInputStream& Stream) : FStream(Stream) {}
  TKLXReader(const TKLXReader&) = delete;
  TKLXReader& operator=(const TKLXReader&) = delete;

  // Each reads the state (type word, or the marker inside an array) and, when a value follows,
  // the payload; a type word that does not match raises "KLXProtocolError". Only the states and
  // markers 1 (empty) and 2 (null) have no payload.
  TKLXVariant ReadBool();
  TKLXVariant ReadByte();
  TKLXVariant ReadChar();
  TKLXVariant ReadWord();
  TKLXVariant ReadShort();
  TKLXVariant ReadInteger();
  TKLXVariant ReadUInteger();
  TKLXVariant ReadLong();
  TKLXVariant ReadFloat();
  TKLXVariant ReadDouble();
  TKLXVariant ReadDate();
  TKLXVariant ReadULong();
  TKLXVariant ReadTimestamp();
  TKLXVariant ReadString();
  TKLXVariant ReadBinary();
  TKLXVariant ReadArray(TKLXType Type);
  TKLXVariant ReadVariant(TKLXType Type);
  TGUID ReadGUID();
  // Reads a value whose type word comes from the wire (server side); Type receives the word
  // without its state bits.
  TKLXVariant GuessVariant(TKLXType& Type);
  // The value of a type word already read from the wire (its state, then its payload).
  TKLXVariant ReadAfterType(TKLXType Word);
  // The raw 2-byte word (answer headers and the count that follows one).
  TKLXType ReadHeader();
  // Refuses, before anything is allocated for them, Length units of at least UnitSize bytes
  // each that the message cannot hold (the stream's CheckReadable: "PacketOverflow" over packets).
  void CheckLength(std::int64_t Length, std::int64_t UnitSize);
  // Reads and drops what is left of the current message; returns how many bytes that was.
  std::int64_t SkipRest();

  using TKLXReadMethod = TKLXVariant (TKLXReader::*)();
  static TKLXReadMethod GetReadMethod(TKLXType Base);

 private:
  // The state of the next value of base type Base; STATE_VALUE when a payload follows.
  TKLXType ReadType(TKLXType Base, bool ArrayExpected);
  void Get(void* Data, std::size_t Size);
  std::uint64_t GetBE(int Bytes);

  TInputStream& FStream;
  bool FInArray = false;
  bool FTypeRead = false;
};

class TKLXSerializer {
 public:
  TKLXSerializer(TInputStream& InStream, TOutputStream& OutStream) : FReader(InStream), FWriter(OutStream) {}

  // Client side. WriteCall checks every argument before writing anything ("KLXIllegalArgumentIn"
  // with the procedure name).
  void WriteCall(const TKLXProcedure& Proc, TKLXArguments Arguments);
  // Stores each out or byref value into its argument and the function result into Result.
  // A server exception raises EKLXSysError, EKLXDeprecated or EKLXException. Bytes after the
  // last value of the answer's message are skipped, with a warning in the log.
  void ReadResult(const TKLXProcedure& Proc, TKLXArguments Arguments, TKLXVariant& Result);
  [[noreturn]] void ReadException();

  // Server side (the test peer).
  void ReadCall(TGUID& Lib, std::string& Name, TKLXVariants& Arguments, TKLXTypes& Types);
  void WriteResult(const TKLXProcedure& Proc, TKLXArguments Arguments, const TKLXVariant& Result);
  void WriteException(const std::exception& E);

  TKLXReader& Reader() { return FReader; }
  TKLXWriter& Writer() { return FWriter; }

 private:
  TKLXReader FReader;
  TKLXWriter FWriter;
};

}  // namespace QNCore
