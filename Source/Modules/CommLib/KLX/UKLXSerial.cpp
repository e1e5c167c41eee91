#include "CommLib/KLX/UKLXSerial.h"

#include <algorithm>
#include <bit>

#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

constexpr int MaxStringBytes = 65535;
constexpr std::int64_t MaxBinaryBytes = 2147483647;
// No message can hold more elements than this (each takes at least its marker byte).
constexpr std::int64_t MaxArrayElements = 2147483647;

[[noreturn]] void RaiseProtocolError() { throw EKLXError(ResMsg("KLXProtocolError")); }
[[noreturn]] void RaiseArrayError() { throw EKLXError(ResMsg("KLXArrayError")); }
[[noreturn]] void RaiseIllegalArgument(const TKLXProcedure& Proc) {
  throw EKLXError(ResMsgFmt("KLXIllegalArgumentIn", Proc.Name()));
}
[[noreturn]] void RaiseUnexpectedType(TKLXType Base) { throw EKLXError(ResMsgFmt("KLXUnexpectedType", int{Base})); }

// Resets a flag when the scope ends, whatever way it ends.
class TFlagScope {
 public:
  TFlagScope(bool& Flag, bool Value) : FFlag(Flag) { FFlag = Value; }
  ~TFlagScope() { FFlag = false; }

 private:
  bool& FFlag;
};

}  // namespace

// ---- TKLXHelper -----------------------------------------------------------------------------------

bool TKLXHelper::AllAreVariants(TKLXArguments Arguments) {
  for (const TKLXVariant* A : Arguments)
    if (!A) return false;
  return true;
}

bool TKLXHelper::CheckClientInParam(const TKLXVariant& Value, TKLXType Type) {
  if (!IsUserType(Type) || ((Type & KLX::OUT) && (Type & KLX::BYREF))) return false;
  if (Type & KLX::OUT) return true;
  if (Value.IsNull()) return (Type & KLX::NULLABLE) != 0;
  if (Value.IsEmpty()) return (Type & KLX::OPTIONAL) != 0;
  return Value.IsArray() == ((Type & KLX::ARRAY) != 0);
}

bool TKLXHelper::CheckClientOutParam(const TKLXVariant& Value, TKLXType Type) {
  if (!IsUserType(Type) || ((Type & KLX::OUT) != 0) == ((Type & KLX::BYREF) != 0)) return false;
  if (Value.IsNull()) return (Type & KLX::NULLABLE) != 0;
  if (Value.IsEmpty()) return (Type & KLX::OPTIONAL) != 0;
  if (Value.IsArray()) return (Type & KLX::ARRAY) != 0 || (Type & KLX::BASE_MASK) == KLX::BINARY;
  return (Type & KLX::ARRAY) == 0;
}

// ---- TKLXWriter -----------------------------------------------------------------------------------

void TKLXWriter::Put(const void* Data, std::size_t Size) {
  if (Size > 0) FStream.WriteBuffer(Data, static_cast<int>(Size), 0);
}

void TKLXWriter::PutBE(std::uint64_t Value, int Bytes) {
  std::uint8_t B[8];
  for (int I = 0; I < Bytes; ++I) B[I] = static_cast<std::uint8_t>(Value >> (8 * (Bytes - 1 - I)));
  Put(B, static_cast<std::size_t>(Bytes));
}

void TKLXWriter::Begin(TKLXType Base) {
  if (FInArray) PutBE(KLX::STATE_VALUE, 1);
  else PutBE(Base, 2);
}

void TKLXWriter::WriteHeader(TKLXType Word) { PutBE(Word, 2); }

// Integers go out as the low bytes of the value (an Int64 of -1 as a word is FF FF).
#define QN_WRITE_INTEGER(Method, Base, Bytes, Mask)                    \
  void TKLXWriter::Method(const TKLXVariant& V) {                      \
    const auto Value = static_cast<std::uint64_t>(V.AsInt64()) & Mask; \
    Begin(Base);                                                       \
    PutBE(Value, Bytes);                                               \
  }
QN_WRITE_INTEGER(WriteBool, KLX::BOOL, 1, 0xFFu)
QN_WRITE_INTEGER(WriteByte, KLX::BYTE, 1, 0xFFu)
QN_WRITE_INTEGER(WriteChar, KLX::CHAR, 2, 0xFFu)
QN_WRITE_INTEGER(WriteWord, KLX::WORD, 2, 0xFFFFu)
QN_WRITE_INTEGER(WriteShort, KLX::SHORT, 2, 0xFFFFu)
QN_WRITE_INTEGER(WriteInteger, KLX::INTEGER, 4, 0xFFFFFFFFu)
QN_WRITE_INTEGER(WriteUInteger, KLX::UINTEGER, 4, 0xFFFFFFFFu)
QN_WRITE_INTEGER(WriteLong, KLX::LONG, 8, ~std::uint64_t{0})
QN_WRITE_INTEGER(WriteULong, KLX::ULONG, 8, ~std::uint64_t{0})
QN_WRITE_INTEGER(WriteTimestamp, KLX::TIMESTAMP, 8, ~std::uint64_t{0})
#undef QN_WRITE_INTEGER

void TKLXWriter::WriteFloat(const TKLXVariant& V) {
  const auto Bits = std::bit_cast<std::uint32_t>(static_cast<float>(V.AsDouble()));
  Begin(KLX::FLOAT);
  PutBE(Bits, 4);
}

void TKLXWriter::WriteDouble(const TKLXVariant& V) {
  const auto Bits = std::bit_cast<std::uint64_t>(V.AsDouble());
  Begin(KLX::DOUBLE);
  PutBE(Bits, 8);
}

void TKLXWriter::WriteDate(const TKLXVariant& V) {
  const auto Bits = std::bit_cast<std::uint64_t>(V.AsDateTime().Value);
  Begin(KLX::DATE);
  PutBE(Bits, 8);
}

void TKLXWriter::WriteString(const TKLXVariant& V) {
  const std::string S = V.AsString();
  if (S.size() > MaxStringBytes) throw EKLXError(ResMsg("KLXStringTooLong"));
  Begin(KLX::STRING);
  PutBE(S.size(), 2);
  Put(S.data(), S.size());
}

void TKLXWriter::WriteBinary(const TKLXVariant& V) {
  if (V.VarType() == TKLXVarType::Bytes) {
    const TBytes& Bytes = V.AsBytes();
    if (static_cast<std::int64_t>(Bytes.size()) > MaxBinaryBytes) throw EKLXError(ResMsg("KLXStreamTooBig"));
    Begin(KLX::BINARY);
    PutBE(Bytes.size(), 4);
    Put(Bytes.data(), Bytes.size());
    return;
  }
  const std::shared_ptr<IStream> Stream = V.AsStream();
  if (!Stream) {
    WriteNull(KLX::BINARY);
    return;
  }
  // Memory that lies in one block goes straight to the output: the only copy is the one into
  // the packet buffer.
  if (const auto Rest = Stream->ContiguousRest()) {
    if (static_cast<std::int64_t>(Rest->size()) > MaxBinaryBytes) throw EKLXError(ResMsg("KLXStreamTooBig"));
    Begin(KLX::BINARY);
    PutBE(Rest->size(), 4);
    Put(Rest->data(), Rest->size());
    Stream->Seek(0, 2, nullptr);
    return;
  }
  std::uint64_t Position = 0, End = 0;
  if (Stream->Seek(0, 1, &Position) != S_OK || Stream->Seek(0, 2, &End) != S_OK ||
      Stream->Seek(static_cast<std::int64_t>(Position), 0, nullptr) != S_OK)
    throw EIOException(ResMsgFmt("InternalErrorIn", "TKLXWriter.WriteBinary"));
  const std::uint64_t Length = End > Position ? End - Position : 0;
  if (Length > static_cast<std::uint64_t>(MaxBinaryBytes)) throw EKLXError(ResMsg("KLXStreamTooBig"));
  TBytes Block(static_cast<std::size_t>(Length));
  for (std::size_t Done = 0; Done < Block.size();) {
    std::uint32_t Got = 0;
    const HRESULT R = Stream->Read(Block.data() + Done, static_cast<std::uint32_t>(Block.size() - Done), &Got);
    // A stream that stops short of its own length would otherwise be read for ever.
    if (R != S_OK || Got == 0) throw EUnexpectedEOF(ResMsg("EndOfStream"));
    Done += Got;
  }
  Begin(KLX::BINARY);
  PutBE(Length, 4);
  Put(Block.data(), Block.size());
}

void TKLXWriter::WriteEmpty(TKLXType Type) {
  if (FInArray) RaiseArrayError();
  PutBE((Type & KLX::VALUE_MASK) | KLX::STATE_EMPTY, 2);
}

void TKLXWriter::WriteNull(TKLXType Type) {
  if (FInArray) PutBE(KLX::STATE_NULL, 1);
  else PutBE((Type & KLX::VALUE_MASK) | KLX::STATE_NULL, 2);
}

void TKLXWriter::WriteArray(const TKLXVariant& V, TKLXType Type) {
  const TKLXArray& A = V.AsArray();
  const TKLXType Base = Type & KLX::BASE_MASK;
  const TKLXWriteMethod Method = GetWriteMethod(Base);
  if (FInArray || A.DimCount() > 255) RaiseArrayError();
  for (std::size_t I = 0; I < A.Count(); ++I) {
    const TKLXVarType Element = A.VarTypeAt(I);
    if (Element == TKLXVarType::Empty || Element == TKLXVarType::Array) RaiseArrayError();
  }
  PutBE(Base | KLX::ARRAY, 2);
  PutBE(static_cast<std::uint64_t>(A.DimCount()), 1);
  for (const TKLXBound& B : A.Bounds()) {
    PutBE(static_cast<std::uint32_t>(B.Low), 4);
    PutBE(static_cast<std::uint32_t>(B.High), 4);
  }
  TFlagScope InArray(FInArray, true);
  for (const TKLXVariant& E : A) {
    if (E.IsNull()) WriteNull(Base);
    else (this->*Method)(E);
  }
}

void TKLXWriter::WriteGUID(const TGUID& G) {
  Begin(KLX::GUID);
  PutBE(G.D1, 4);
  PutBE(G.D2, 2);
  PutBE(G.D3, 2);
  Put(G.D4.data(), G.D4.size());
}

void TKLXWriter::WriteVariant(const TKLXVariant& V, TKLXType Type) {
  if (V.IsNull()) WriteNull(Type);
  else if (V.IsEmpty()) WriteEmpty(Type);
  else if (V.IsArray()) WriteArray(V, Type);
  else (this->*GetWriteMethod(Type & KLX::BASE_MASK))(V);
}

TKLXWriter::TKLXWriteMethod TKLXWriter::GetWriteMethod(TKLXType Base) {
  switch (Base) {
    case KLX::BOOL: return &TKLXWriter::WriteBool;
    case KLX::BYTE: return &TKLXWriter::WriteByte;
    case KLX::CHAR: return &TKLXWriter::WriteChar;
    case KLX::WORD: return &TKLXWriter::WriteWord;
    case KLX::SHORT: return &TKLXWriter::WriteShort;
    case KLX::INTEGER: return &TKLXWriter::WriteInteger;
    case KLX::UINTEGER: return &TKLXWriter::WriteUInteger;
    case KLX::LONG: return &TKLXWriter::WriteLong;
    case KLX::FLOAT: return &TKLXWriter::WriteFloat;
    case KLX::DOUBLE: return &TKLXWriter::WriteDouble;
    case KLX::BINARY: return &TKLXWriter::WriteBinary;
    case KLX::DATE: return &TKLXWriter::WriteDate;
    case KLX::ULONG: return &TKLXWriter::WriteULong;
    case KLX::STRING: return &TKLXWriter::WriteString;
    case KLX::TIMESTAMP: return &TKLXWriter::WriteTimestamp;
    default: RaiseUnexpectedType(Base);
  }
}

// ---- TKLXReader -----------------------------------------------------------------------------------

void TKLXReader::Get(void* Data, std::size_t Size) {
  if (Size == 0) return;
  if (FStream.ReadBuffer(Data, static_cast<int>(Size), 0) < static_cast<int>(Size))
    throw EUnexpectedEOF(ResMsg("EndOfStream"));
}

std::uint64_t TKLXReader::GetBE(int Bytes) {
  std::uint8_t B[8];
  Get(B, static_cast<std::size_t>(Bytes));
  std::uint64_t V = 0;
  for (int I = 0; I < Bytes; ++I) V = V << 8 | B[I];
  return V;
}

void TKLXReader::CheckLength(std::int64_t Length, std::int64_t UnitSize) { FStream.CheckReadable(Length * UnitSize); }

std::int64_t TKLXReader::SkipRest() {
  std::int64_t Skipped = 0;
  std::uint8_t Piece[1024];
  for (std::int64_t Left; (Left = FStream.BytesLeft()) > 0; Skipped += Left) {
    Left = std::min<std::int64_t>(Left, sizeof Piece);
    Get(Piece, static_cast<std::size_t>(Left));
  }
  return Skipped;
}

TKLXType TKLXReader::ReadHeader() { return static_cast<TKLXType>(GetBE(2)); }

namespace {
// Empty and null are the only states without payload: a payload follows any other state or
// element marker (state 3 or a marker above 2 included), as the protocol has always been read.
TKLXType PayloadState(TKLXType State) {
  return State == KLX::STATE_EMPTY || State == KLX::STATE_NULL ? State : KLX::STATE_VALUE;
}

// The value of a state without payload, or none when a payload follows.
bool NoPayload(TKLXType State, TKLXVariant& Out) {
  if (State == KLX::STATE_EMPTY) Out = TKLXVariant();
  else if (State == KLX::STATE_NULL) Out = TKLXVariant::Null();
  else return false;
  return true;
}
}  // namespace

TKLXType TKLXReader::ReadType(TKLXType Base, bool ArrayExpected) {
  if (FInArray) return PayloadState(static_cast<TKLXType>(GetBE(1)));
  if (FTypeRead) {
    FTypeRead = false;
    return KLX::STATE_VALUE;
  }
  const TKLXType Word = ReadHeader();
  const TKLXType Expected = (Base & KLX::BASE_MASK) | (ArrayExpected ? KLX::ARRAY : 0);
  if ((Word & KLX::VALUE_MASK) != Expected) RaiseProtocolError();
  return PayloadState(Word & KLX::STATE_MASK);
}

#define QN_READ_FIXED(Method, Base, Bytes, Convert)          \
  TKLXVariant TKLXReader::Method() {                         \
    TKLXVariant Out;                                         \
    if (NoPayload(ReadType(Base, false), Out)) return Out;   \
    const std::uint64_t Raw = GetBE(Bytes);                  \
    return Convert;                                          \
  }
QN_READ_FIXED(ReadBool, KLX::BOOL, 1, TKLXVariant(Raw != 0))
QN_READ_FIXED(ReadByte, KLX::BYTE, 1, TKLXVariant(static_cast<std::uint8_t>(Raw)))
QN_READ_FIXED(ReadChar, KLX::CHAR, 2, TKLXVariant(static_cast<std::uint8_t>(Raw & 0xFF)))
QN_READ_FIXED(ReadWord, KLX::WORD, 2, TKLXVariant(static_cast<std::uint16_t>(Raw)))
QN_READ_FIXED(ReadShort, KLX::SHORT, 2, TKLXVariant(static_cast<std::int16_t>(Raw)))
QN_READ_FIXED(ReadInteger, KLX::INTEGER, 4, TKLXVariant(static_cast<std::int32_t>(Raw)))
QN_READ_FIXED(ReadUInteger, KLX::UINTEGER, 4, TKLXVariant(static_cast<std::uint32_t>(Raw)))
QN_READ_FIXED(ReadLong, KLX::LONG, 8, TKLXVariant(static_cast<std::int64_t>(Raw)))
QN_READ_FIXED(ReadFloat, KLX::FLOAT, 4, TKLXVariant(std::bit_cast<float>(static_cast<std::uint32_t>(Raw))))
QN_READ_FIXED(ReadDouble, KLX::DOUBLE, 8, TKLXVariant(std::bit_cast<double>(Raw)))
QN_READ_FIXED(ReadDate, KLX::DATE, 8, TKLXVariant(QNUtils::TDateTime(std::bit_cast<double>(Raw))))
// Unsigned 64-bit values arrive as signed ones, as the protocol has always delivered them.
QN_READ_FIXED(ReadULong, KLX::ULONG, 8, TKLXVariant(static_cast<std::int64_t>(Raw)))
QN_READ_FIXED(ReadTimestamp, KLX::TIMESTAMP, 8, TKLXVariant(static_cast<std::int64_t>(Raw)))
#undef QN_READ_FIXED

TKLXVariant TKLXReader::ReadString() {
  TKLXVariant Out;
  if (NoPayload(ReadType(KLX::STRING, false), Out)) return Out;
  const auto Length = static_cast<std::int64_t>(GetBE(2));
  CheckLength(Length, 1);
  std::string S(static_cast<std::size_t>(Length), '\0');
  Get(S.data(), S.size());
  // Text inside the suite is valid UTF-8; a peer's broken sequences become U+FFFD.
  if (!QNUtils::IsValidUtf8(S)) S = QNUtils::Utf16ToUtf8(QNUtils::Utf8ToUtf16(S));
  return TKLXVariant(std::move(S));
}

TKLXVariant TKLXReader::ReadBinary() {
  TKLXVariant Out;
  if (NoPayload(ReadType(KLX::BINARY, false), Out)) return Out;
  const auto Length = static_cast<std::int32_t>(GetBE(4));
  if (Length < 0) RaiseProtocolError();
  CheckLength(Length, 1);
  TBytes Bytes(static_cast<std::size_t>(Length));
  Get(Bytes.data(), Bytes.size());
  return TKLXVariant(std::move(Bytes));
}

TKLXVariant TKLXReader::ReadArray(TKLXType Type) {
  const TKLXType Base = Type & KLX::BASE_MASK;
  const TKLXReadMethod Method = GetReadMethod(Base);
  if (FInArray) RaiseProtocolError();
  TKLXVariant Out;
  if (NoPayload(ReadType(Base, true), Out)) return Out;
  const auto Dims = static_cast<int>(GetBE(1));
  // A variant array has at least one dimension.
  if (Dims == 0) RaiseProtocolError();
  std::vector<TKLXBound> Bounds(static_cast<std::size_t>(Dims));
  std::int64_t Count = 1;
  for (TKLXBound& B : Bounds) {
    B.Low = static_cast<std::int32_t>(GetBE(4));
    B.High = static_cast<std::int32_t>(GetBE(4));
    if (B.Length() < 0) RaiseProtocolError();
    // Checked before multiplying, so that the product cannot overflow: past MaxArrayElements it
    // stays just above it (more than any message holds), unless a later dimension is empty.
    if (B.Length() == 0) Count = 0;
    else Count = Count > MaxArrayElements / B.Length() ? MaxArrayElements + 1 : Count * B.Length();
  }
  // Every element takes at least its marker byte: a count that the packet cannot hold is a read
  // past its end.
  CheckLength(Count, 1);
  // A stream that cannot tell its end still never gets more elements than a message holds.
  if (Count > MaxArrayElements) RaiseProtocolError();
  TKLXArray A(std::move(Bounds));
  TFlagScope InArray(FInArray, true);
  for (std::size_t I = 0; I < A.Count(); ++I) A.Set(I, (this->*Method)());
  return TKLXVariant(std::move(A));
}

TKLXVariant TKLXReader::ReadVariant(TKLXType Type) {
  if (Type & KLX::ARRAY) return ReadArray(Type);
  return (this->*GetReadMethod(Type & KLX::BASE_MASK))();
}

TGUID TKLXReader::ReadGUID() {
  if (ReadType(KLX::GUID, false) != KLX::STATE_VALUE) RaiseProtocolError();
  TGUID G;
  G.D1 = static_cast<std::uint32_t>(GetBE(4));
  G.D2 = static_cast<std::uint16_t>(GetBE(2));
  G.D3 = static_cast<std::uint16_t>(GetBE(2));
  Get(G.D4.data(), G.D4.size());
  return G;
}

TKLXVariant TKLXReader::GuessVariant(TKLXType& Type) {
  if (FInArray) RaiseProtocolError();
  const TKLXType Word = ReadHeader();
  Type = Word & ~KLX::STATE_MASK;
  if (Word & KLX::OUT) {
    if ((Word & KLX::STATE_MASK) != KLX::STATE_EMPTY) RaiseProtocolError();
    return TKLXVariant();
  }
  return ReadAfterType(Word);
}

TKLXVariant TKLXReader::ReadAfterType(TKLXType Word) {
  TKLXVariant Out;
  if (NoPayload(Word & KLX::STATE_MASK, Out)) return Out;
  TFlagScope TypeRead(FTypeRead, true);
  return ReadVariant(Word & KLX::VALUE_MASK);
}

TKLXReader::TKLXReadMethod TKLXReader::GetReadMethod(TKLXType Base) {
  switch (Base) {
    case KLX::BOOL: return &TKLXReader::ReadBool;
    case KLX::BYTE: return &TKLXReader::ReadByte;
    case KLX::CHAR: return &TKLXReader::ReadChar;
    case KLX::WORD: return &TKLXReader::ReadWord;
    case KLX::SHORT: return &TKLXReader::ReadShort;
    case KLX::INTEGER: return &TKLXReader::ReadInteger;
    case KLX::UINTEGER: return &TKLXReader::ReadUInteger;
    case KLX::LONG: return &TKLXReader::ReadLong;
    case KLX::FLOAT: return &TKLXReader::ReadFloat;
    case KLX::DOUBLE: return &TKLXReader::ReadDouble;
    case KLX::BINARY: return &TKLXReader::ReadBinary;
    case KLX::DATE: return &TKLXReader::ReadDate;
    case KLX::ULONG: return &TKLXReader::ReadULong;
    case KLX::STRING: return &TKLXReader::ReadString;
    case KLX::TIMESTAMP: return &TKLXReader::ReadTimestamp;
    default: RaiseUnexpectedType(Base);
  }
}

// ---- TKLXSerializer -------------------------------------------------------------------------------

void TKLXSerializer::WriteCall(const TKLXProcedure& Proc, TKLXArguments Arguments) {
  const TKLXTypes& Types = Proc.Arguments();
  if (Arguments.size() != Types.size() || Types.size() > 0xFFFF || !TKLXHelper::AllAreVariants(Arguments))
    RaiseIllegalArgument(Proc);
  for (std::size_t I = 0; I < Types.size(); ++I)
    if (!TKLXHelper::CheckClientInParam(*Arguments[I], Types[I])) RaiseIllegalArgument(Proc);
  FWriter.WriteGUID(Proc.Lib() ? Proc.Lib()->GUID() : TGUID());
  FWriter.WriteString(Proc.Name());
  FWriter.WriteWord(static_cast<std::uint16_t>(Types.size()));
  for (std::size_t I = 0; I < Types.size(); ++I) {
    if (TKLXHelper::IsInParam(Types[I])) FWriter.WriteVariant(*Arguments[I], Types[I]);
    else FWriter.WriteEmpty(Types[I]);
  }
}

void TKLXSerializer::ReadResult(const TKLXProcedure& Proc, TKLXArguments Arguments, TKLXVariant& Result) {
  const TKLXTypes& Types = Proc.Arguments();
  if (Arguments.size() != Types.size() || !TKLXHelper::AllAreVariants(Arguments)) RaiseIllegalArgument(Proc);
  const TKLXType Header = FReader.ReadHeader();
  if (Header & KLX::EXCEPTION) ReadException();
  std::int64_t Count = 0;
  if (PayloadState(Header & KLX::STATE_MASK) == KLX::STATE_VALUE) {
    // The header is the type word of the count, whatever its other bits.
    if ((Header & KLX::BASE_MASK) != KLX::WORD) RaiseProtocolError();
    Count = FReader.ReadHeader();
  }
  std::int64_t Expected = Proc.IsFunction() ? 1 : 0;
  for (TKLXType T : Types)
    if (TKLXHelper::IsOutParam(T)) ++Expected;
  if (Count != Expected) RaiseIllegalArgument(Proc);
  for (std::size_t I = 0; I < Types.size(); ++I) {
    if (!TKLXHelper::IsOutParam(Types[I])) continue;
    *Arguments[I] = FReader.ReadVariant(Types[I]);
    if (!TKLXHelper::CheckClientOutParam(*Arguments[I], Types[I])) RaiseProtocolError();
  }
  if (Proc.IsFunction()) {
    Result = FReader.ReadVariant(Proc.ReturnType());
    if (!TKLXHelper::CheckClientOutParam(Result, Proc.ReturnType() | KLX::OUT)) RaiseProtocolError();
  }
  // The server is not ours to judge: bytes after the last value are dropped, so that the next
  // call does not read them as its answer, and noted.
  if (const std::int64_t Rest = FReader.SkipRest(); Rest > 0)
    QNUtils::TLogger::Warn("KLX: %d bytes after the answer of %s skipped", Rest, Proc.Name());
}

void TKLXSerializer::ReadException() {
  const std::string ClassName = FReader.ReadString().AsString();
  const std::string Message = FReader.ReadString().AsString();
  if (QNUtils::SameText(ClassName, "EKLXSysError")) throw EKLXSysError(Message);
  if (QNUtils::SameText(ClassName, "EKLXDeprecated")) throw EKLXDeprecated(Message);
  throw EKLXException(ResMsgFmt("KLXServerException", Message));
}

void TKLXSerializer::ReadCall(TGUID& Lib, std::string& Name, TKLXVariants& Arguments, TKLXTypes& Types) {
  Lib = FReader.ReadGUID();
  Name = FReader.ReadString().AsString();
  const TKLXVariant Count = FReader.ReadWord();
  if (Count.IsEmpty() || Count.IsNull()) RaiseProtocolError();
  const std::int64_t N = Count.AsInt64();
  // Every value takes at least its type word.
  Arguments.clear();
  Types.clear();
  FReader.CheckLength(N, 2);
  Arguments.reserve(static_cast<std::size_t>(N));
  Types.reserve(static_cast<std::size_t>(N));
  for (std::int64_t I = 0; I < N; ++I) {
    TKLXType Type = 0;
    Arguments.push_back(FReader.GuessVariant(Type));
    Types.push_back(Type);
  }
}

void TKLXSerializer::WriteResult(const TKLXProcedure& Proc, TKLXArguments Arguments, const TKLXVariant& Result) {
  const TKLXTypes& Types = Proc.Arguments();
  if (Arguments.size() != Types.size() || !TKLXHelper::AllAreVariants(Arguments)) RaiseIllegalArgument(Proc);
  int Count = 0;
  for (std::size_t I = 0; I < Types.size(); ++I) {
    if (!TKLXHelper::IsOutParam(Types[I])) continue;
    if (!TKLXHelper::CheckServerOutParam(*Arguments[I], Types[I])) RaiseIllegalArgument(Proc);
    ++Count;
  }
  if (Proc.IsFunction()) {
    if (!TKLXHelper::CheckServerOutParam(Result, Proc.ReturnType() | KLX::OUT)) RaiseIllegalArgument(Proc);
    ++Count;
  }
  if (Count == 0) {
    FWriter.WriteHeader(KLX::WORD | KLX::STATE_EMPTY);
    return;
  }
  FWriter.WriteWord(Count);
  for (std::size_t I = 0; I < Types.size(); ++I)
    if (TKLXHelper::IsOutParam(Types[I])) FWriter.WriteVariant(*Arguments[I], Types[I]);
  if (Proc.IsFunction()) FWriter.WriteVariant(Result, Proc.ReturnType());
}

void TKLXSerializer::WriteException(const std::exception& E) {
  const auto* Own = dynamic_cast<const QNUtils::Exception*>(&E);
  std::string Message = E.what();
  if (Message.size() > MaxStringBytes) {
    // Cut at a character boundary so that the text stays valid UTF-8.
    std::size_t Cut = MaxStringBytes;
    while (Cut > 0 && (static_cast<unsigned char>(Message[Cut]) & 0xC0) == 0x80) --Cut;
    Message.resize(Cut);
  }
  FWriter.WriteHeader(KLX::EXCEPTION);
  FWriter.WriteString(Own ? Own->ClassName() : "Exception");
  FWriter.WriteString(Message);
}

}  // namespace QNCore
