#include "CommLib/KLX/UKLX.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "QNUtils/UFormat.h"

namespace QNCore {

// ---- TGUID ----------------------------------------------------------------------------------------

std::string TGUID::ToString() const {
  return QNUtils::Format("{%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}", std::int64_t{D1}, D2, D3, D4[0], D4[1],
                         D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]);
}

TGUID TGUID::FromString(std::string_view Text) {
  auto Fail = [&]() -> TGUID {
    throw QNUtils::EConvertError(QNUtils::Format("'%s' is not a valid GUID value", Text));
  };
  if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}') return Fail();
  // Positions of the dashes in the registry form.
  for (std::size_t Dash : {9u, 14u, 19u, 24u})
    if (Text[Dash] != '-') return Fail();
  std::uint8_t Bytes[16];
  std::size_t Pos = 1;
  for (std::uint8_t& B : Bytes) {
    if (Text[Pos] == '-') ++Pos;
    int V = 0;
    for (int Half = 0; Half < 2; ++Half, ++Pos) {
      const char C = Text[Pos];
      int Digit;
      if (C >= '0' && C <= '9') Digit = C - '0';
      else if (C >= 'a' && C <= 'f') Digit = C - 'a' + 10;
      else if (C >= 'A' && C <= 'F') Digit = C - 'A' + 10;
      else return Fail();
      V = V * 16 + Digit;
    }
    B = static_cast<std::uint8_t>(V);
  }
  TGUID G;
  G.D1 = std::uint32_t{Bytes[0]} << 24 | std::uint32_t{Bytes[1]} << 16 | std::uint32_t{Bytes[2]} << 8 | Bytes[3];
  G.D2 = static_cast<std::uint16_t>(Bytes[4] << 8 | Bytes[5]);
  G.D3 = static_cast<std::uint16_t>(Bytes[6] << 8 | Bytes[7]);
  for (int I = 0; I < 8; ++I) G.D4[static_cast<std::size_t>(I)] = Bytes[8 + I];
  return G;
}

// ---- TArrayBox ------------------------------------------------------------------------------------

namespace Detail {
TArrayBox::TArrayBox(TKLXArray Array) : FArray(std::make_unique<TKLXArray>(std::move(Array))) {}
TArrayBox::TArrayBox(const TArrayBox& Other) : FArray(std::make_unique<TKLXArray>(*Other.FArray)) {}
TArrayBox& TArrayBox::operator=(const TArrayBox& Other) {
  if (this != &Other) FArray = std::make_unique<TKLXArray>(*Other.FArray);
  return *this;
}
TArrayBox::~TArrayBox() = default;
bool operator==(const TArrayBox& A, const TArrayBox& B) { return *A.FArray == *B.FArray; }
}  // namespace Detail

// ---- TKLXVariant ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view VAR_TYPE_NAMES[] = {"Empty", "Null",   "Boolean", "Int8",   "UInt8",  "Int16", "UInt16",
                                               "Int32", "UInt32", "Int64",   "UInt64", "Single", "Double", "Date",
                                               "String", "Bytes", "Stream",  "GUID",   "Array"};

}  // namespace

std::string_view VarTypeName(TKLXVarType Type) { return VAR_TYPE_NAMES[static_cast<std::size_t>(Type)]; }

TKLXVariant::TKLXVariant(std::shared_ptr<IStream> Value) {
  if (Value) FValue = std::move(Value);
  else FValue = Detail::TNull();
}

TKLXVariant::TKLXVariant(TKLXArray Value) : FValue(Detail::TArrayBox(std::move(Value))) {}

void TKLXVariant::RaiseCast(const char* Target) const {
  throw EVariantTypeCastError(
      QNUtils::Format("Could not convert variant of type (%s) into type (%s)", VarTypeName(VarType()), Target));
}

bool operator==(const TKLXVariant& A, const TKLXVariant& B) { return A.FValue == B.FValue; }

std::int64_t TKLXVariant::AsInt64() const {
  return std::visit(
      [this](const auto& V) -> std::int64_t {
        using T = std::decay_t<decltype(V)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Detail::TNull>) {
          return 0;
        } else if constexpr (std::is_same_v<T, bool>) {
          return V ? -1 : 0;
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<std::int64_t>(V);
        } else if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, QNUtils::TDateTime>) {
          double D;
          if constexpr (std::is_same_v<T, QNUtils::TDateTime>) D = V.Value;
          else D = V;
          const double R = std::nearbyint(D);
          if (!(R >= -9223372036854775808.0 && R < 9223372036854775808.0)) RaiseCast("Int64");
          return static_cast<std::int64_t>(R);
        } else {
          RaiseCast("Int64");
        }
      },
      FValue);
}

std::int32_t TKLXVariant::AsInteger() const {
  const std::int64_t V = AsInt64();
  if (VarType() != TKLXVarType::UInt32 && (V < std::numeric_limits<std::int32_t>::min() || V > std::numeric_limits<std::int32_t>::max()))
    RaiseCast("Integer");
  return static_cast<std::int32_t>(V);
}

bool TKLXVariant::AsBool() const {
  switch (VarType()) {
    case TKLXVarType::Bool:
      return std::get<bool>(FValue);
    case TKLXVarType::Single:
    case TKLXVarType::Double:
    case TKLXVarType::Date:
      return AsDouble() != 0;
    default:
      return AsInt64() != 0;
  }
}

double TKLXVariant::AsDouble() const {
  return std::visit(
      [this](const auto& V) -> double {
        using T = std::decay_t<decltype(V)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Detail::TNull>) {
          return 0;
        } else if constexpr (std::is_same_v<T, bool>) {
          return V ? -1 : 0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(V);
        } else if constexpr (std::is_same_v<T, QNUtils::TDateTime>) {
          return V.Value;
        } else {
          RaiseCast("Double");
        }
      },
      FValue);
}

QNUtils::TDateTime TKLXVariant::AsDateTime() const { return QNUtils::TDateTime(AsDouble()); }

std::string TKLXVariant::AsString() const {
  switch (VarType()) {
    case TKLXVarType::Empty:
    case TKLXVarType::Null:
      return {};
    case TKLXVarType::String:
      return std::get<std::string>(FValue);
    default:
      RaiseCast("String");
  }
}

const TBytes& TKLXVariant::AsBytes() const& {
  static const TBytes None;
  switch (VarType()) {
    case TKLXVarType::Empty:
    case TKLXVarType::Null:
      return None;
    case TKLXVarType::Bytes:
      return std::get<TBytes>(FValue);
    default:
      RaiseCast("Bytes");
  }
}

TBytes TKLXVariant::AsBytes() && {
  if (VarType() == TKLXVarType::Bytes) return std::move(std::get<TBytes>(FValue));
  return AsBytes();
}

std::shared_ptr<IStream> TKLXVariant::AsStream() const {
  switch (VarType()) {
    case TKLXVarType::Empty:
    case TKLXVarType::Null:
      return nullptr;
    case TKLXVarType::Stream:
      return std::get<std::shared_ptr<IStream>>(FValue);
    default:
      RaiseCast("Stream");
  }
}

const TGUID& TKLXVariant::AsGUID() const& {
  if (VarType() != TKLXVarType::GUID) RaiseCast("GUID");
  return std::get<TGUID>(FValue);
}

TGUID TKLXVariant::AsGUID() && { return AsGUID(); }

const TKLXArray& TKLXVariant::AsArray() const& {
  if (!IsArray()) RaiseCast("Array");
  return std::get<Detail::TArrayBox>(FValue).Get();
}

TKLXArray& TKLXVariant::AsArray() & {
  if (!IsArray()) RaiseCast("Array");
  return std::get<Detail::TArrayBox>(FValue).Get();
}

TKLXArray TKLXVariant::AsArray() && { return std::move(AsArray()); }

// ---- TKLXArray ------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t EMPTY_REF = 0xFFFFFFFF;
constexpr std::uint32_t NULL_REF = 0xFFFFFFFE;
// Texts and binaries up to this length are packed with a 1-byte length; longer ones are held as
// variants, whose 40 bytes are then a small part of what they hold.
constexpr std::size_t MaxPackedBytes = 255;
// Marks the type byte of a value held in FHeld.
constexpr std::uint8_t HELD = 0x80;

template <class T>
void Append(std::vector<std::uint8_t>& Data, const T& Value) {
  const auto* P = reinterpret_cast<const std::uint8_t*>(&Value);
  Data.insert(Data.end(), P, P + sizeof Value);
}

template <class T>
T Load(const std::uint8_t* P) {
  T Value;
  std::memcpy(&Value, P, sizeof Value);
  return Value;
}

// The packed value at P (its type byte first); one held in Held is copied.
TKLXVariant Unpack(const std::uint8_t* P, const std::vector<TKLXVariant>& Held) {
  const std::uint8_t Tag = *P++;
  if (Tag & HELD) return Held[Load<std::uint32_t>(P)];
  switch (static_cast<TKLXVarType>(Tag)) {
    case TKLXVarType::Bool: return Load<bool>(P);
    case TKLXVarType::Int8: return Load<std::int8_t>(P);
    case TKLXVarType::UInt8: return Load<std::uint8_t>(P);
    case TKLXVarType::Int16: return Load<std::int16_t>(P);
    case TKLXVarType::UInt16: return Load<std::uint16_t>(P);
    case TKLXVarType::Int32: return Load<std::int32_t>(P);
    case TKLXVarType::UInt32: return Load<std::uint32_t>(P);
    case TKLXVarType::Int64: return Load<std::int64_t>(P);
    case TKLXVarType::UInt64: return Load<std::uint64_t>(P);
    case TKLXVarType::Single: return Load<float>(P);
    case TKLXVarType::Double: return Load<double>(P);
    case TKLXVarType::Date: return QNUtils::TDateTime(Load<double>(P));
    case TKLXVarType::String: return std::string(reinterpret_cast<const char*>(P + 1), P[0]);
    case TKLXVarType::Bytes: return TBytes(P + 1, P + 1 + P[0]);
    default: break;
  }
  throw QNUtils::EAssertionFailed("UKLX: unknown packed array element");
}

// The bytes of the packed value at P, its type byte included.
std::size_t PackedSize(const std::uint8_t* P) {
  if (*P & HELD) return 1 + sizeof(std::uint32_t);
  switch (static_cast<TKLXVarType>(*P)) {
    case TKLXVarType::Bool:
    case TKLXVarType::Int8:
    case TKLXVarType::UInt8:
      return 2;
    case TKLXVarType::Int16:
    case TKLXVarType::UInt16:
      return 3;
    case TKLXVarType::Int32:
    case TKLXVarType::UInt32:
    case TKLXVarType::Single:
      return 5;
    case TKLXVarType::String:
    case TKLXVarType::Bytes:
      return 2 + std::size_t{P[1]};
    default:
      return 9;
  }
}

}  // namespace

TKLXArray::TKLXArray(std::vector<TKLXBound> Bounds) : FBounds(std::move(Bounds)) {
  if (FBounds.empty()) throw QNUtils::EArgumentOutOfRangeException("An array needs at least one dimension");
  std::uint64_t Count = 1;
  for (const TKLXBound& B : FBounds) {
    if (B.Length() < 0) throw QNUtils::EArgumentOutOfRangeException("Array bound out of range");
    if (B.Length() == 0) Count = 0;
  }
  if (Count != 0) {
    for (const TKLXBound& B : FBounds) {
      const auto Length = static_cast<std::uint64_t>(B.Length());
      if (Count > (std::uint64_t{1} << 40) / Length) throw QNUtils::EArgumentOutOfRangeException("Array too large");
      Count *= Length;
    }
  }
  FRefs.assign(static_cast<std::size_t>(Count), EMPTY_REF);
}

TKLXArray TKLXArray::OfVector(std::vector<TKLXVariant> Items) {
  if (Items.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw QNUtils::EArgumentOutOfRangeException("Array too large");
  TKLXArray A({TKLXBound{0, static_cast<std::int32_t>(Items.size()) - 1}});
  for (std::size_t I = 0; I < Items.size(); ++I) A.FRefs[I] = A.Pack(std::move(Items[I]));
  return A;
}

std::uint32_t TKLXArray::Pack(TKLXVariant&& Value) {
  if (Value.IsEmpty()) return EMPTY_REF;
  if (Value.IsNull()) return NULL_REF;
  const std::size_t Offset = FData.size();
  if (Offset >= NULL_REF) throw QNUtils::EArgumentOutOfRangeException("Array too large");
  const auto Type = static_cast<std::uint8_t>(Value.VarType());
  const bool Packed = std::visit(
      [](const auto& V) {
        using T = std::decay_t<decltype(V)>;
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, QNUtils::TDateTime>) return true;
        else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, TBytes>) return V.size() <= MaxPackedBytes;
        else return false;
      },
      Value.FValue);
  if (!Packed) {
    FData.push_back(Type | HELD);
    Append(FData, static_cast<std::uint32_t>(FHeld.size()));
    FHeld.push_back(std::move(Value));
    return static_cast<std::uint32_t>(Offset);
  }
  FData.push_back(Type);
  std::visit(
      [this](const auto& V) {
        using T = std::decay_t<decltype(V)>;
        if constexpr (std::is_arithmetic_v<T>) {
          Append(FData, V);
        } else if constexpr (std::is_same_v<T, QNUtils::TDateTime>) {
          Append(FData, V.Value);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, TBytes>) {
          FData.push_back(static_cast<std::uint8_t>(V.size()));
          const auto* Bytes = reinterpret_cast<const std::uint8_t*>(V.data());
          FData.insert(FData.end(), Bytes, Bytes + V.size());
        }
      },
      Value.FValue);
  return static_cast<std::uint32_t>(Offset);
}

TKLXVariant TKLXArray::operator[](std::size_t Index) const {
  const std::uint32_t Ref = FRefs[Index];
  if (Ref == EMPTY_REF) return TKLXVariant();
  if (Ref == NULL_REF) return TKLXVariant::Null();
  return Unpack(FData.data() + Ref, FHeld);
}

TKLXVarType TKLXArray::VarTypeAt(std::size_t Index) const {
  const std::uint32_t Ref = FRefs[Index];
  if (Ref == EMPTY_REF) return TKLXVarType::Empty;
  if (Ref == NULL_REF) return TKLXVarType::Null;
  return static_cast<TKLXVarType>(FData[Ref] & ~HELD);
}

void TKLXArray::Set(std::size_t Index, TKLXVariant Value) {
  const std::uint32_t Old = FRefs[Index];
  if (Old < NULL_REF) {
    const std::uint8_t* P = FData.data() + Old;
    // A held value is let go now; its slot stays until the next compaction.
    if (*P & HELD) FHeld[Load<std::uint32_t>(P + 1)] = TKLXVariant();
    FUnused += PackedSize(P);
  }
  FRefs[Index] = Pack(std::move(Value));
  if (FUnused > FData.size() / 2) Compact();
}

void TKLXArray::Compact() {
  std::vector<std::uint8_t> Data;
  std::vector<TKLXVariant> Held;
  Data.reserve(FData.size() - FUnused);
  Data.swap(FData);
  Held.swap(FHeld);
  FUnused = 0;
  for (std::uint32_t& Ref : FRefs) {
    if (Ref >= NULL_REF) continue;
    const std::uint8_t* P = Data.data() + Ref;
    Ref = Pack(*P & HELD ? std::move(Held[Load<std::uint32_t>(P + 1)]) : Unpack(P, Held));
  }
}

std::size_t TKLXArray::Position(std::initializer_list<std::int32_t> Indices) const {
  if (Indices.size() != FBounds.size()) throw QNUtils::EArgumentOutOfRangeException("Wrong number of array indices");
  std::size_t Pos = 0;
  std::size_t Dim = 0;
  for (std::int32_t I : Indices) {
    const TKLXBound& B = FBounds[Dim++];
    if (I < B.Low || I > B.High) throw QNUtils::EArgumentOutOfRangeException("Array index out of bounds");
    Pos = Pos * static_cast<std::size_t>(B.Length()) + static_cast<std::size_t>(std::int64_t{I} - B.Low);
  }
  return Pos;
}

TKLXVariant TKLXArray::At(std::initializer_list<std::int32_t> Indices) const { return (*this)[Position(Indices)]; }

void TKLXArray::SetAt(std::initializer_list<std::int32_t> Indices, TKLXVariant Value) {
  Set(Position(Indices), std::move(Value));
}

bool operator==(const TKLXArray& A, const TKLXArray& B) {
  if (A.FBounds != B.FBounds) return false;
  for (std::size_t I = 0; I < A.Count(); ++I)
    if (!(A[I] == B[I])) return false;
  return true;
}

}  // namespace QNCore
