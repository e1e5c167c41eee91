// KLX, the binary remote-procedure protocol of the backup server: its type words, its errors and
// TKLXVariant, the tagged value that calls and answers carry (empty, null, integers of each
// width, Boolean, reals, date-time, string, binary, GUID, arrays of any number of dimensions).
// Values are plain values: one thread at a time; a binary given as an IStream is shared, not
// copied, so a multi-MiB chunk reaches the protocol writer without an extra copy. An array keeps
// its elements packed, so that a received answer costs memory in proportion to its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "CommLib/UMemory.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

// ---- Errors ---------------------------------------------------------------------------------------
// Every failure of the protocol layer.
QN_DECLARE_EXCEPTION(EKLXError, QNUtils::Exception);
// Protocol state errors and server-reported system errors.
QN_DECLARE_EXCEPTION(EKLXSysError, EKLXError);
// The server reports a deprecated call or protocol level.
QN_DECLARE_EXCEPTION(EKLXDeprecated, EKLXSysError);
// The server reports an exception of any other class.
QN_DECLARE_EXCEPTION(EKLXException, EKLXSysError);
// A library description that cannot be read.
QN_DECLARE_EXCEPTION(EKLXParseError, EKLXError);
// A value that does not convert to the type asked of it (a variant conversion error).
QN_DECLARE_EXCEPTION(EVariantTypeCastError, QNUtils::Exception);

// ---- Type words -----------------------------------------------------------------------------------
using TKLXType = std::uint16_t;

namespace KLX {
// State of a value on the wire (also the marker byte of an array element).
inline constexpr TKLXType STATE_MASK = 0x0003;
inline constexpr TKLXType STATE_VALUE = 0;
inline constexpr TKLXType STATE_EMPTY = 1;
inline constexpr TKLXType STATE_NULL = 2;
inline constexpr TKLXType BASE_MASK = 0x00FC;
inline constexpr TKLXType EXCEPTION = 0x0100;  // only in the first word of an answer
inline constexpr TKLXType ARRAY = 0x0200;
// Base type and array bit: what a value's type word must match.
inline constexpr TKLXType VALUE_MASK = BASE_MASK | ARRAY;
// Declaration flags (library descriptions only; never on the wire).
inline constexpr TKLXType OUT = 0x1000;
inline constexpr TKLXType OPTIONAL = 0x2000;
inline constexpr TKLXType BYREF = 0x4000;
inline constexpr TKLXType NULLABLE = 0x8000;

inline constexpr TKLXType BOOL = 4;
inline constexpr TKLXType BYTE = 8;
inline constexpr TKLXType CHAR = 12;
inline constexpr TKLXType WORD = 16;
inline constexpr TKLXType SHORT = 20;
inline constexpr TKLXType INTEGER = 24;
inline constexpr TKLXType UINTEGER = 28;
inline constexpr TKLXType LONG = 32;
inline constexpr TKLXType FLOAT = 36;
inline constexpr TKLXType DOUBLE = 40;
inline constexpr TKLXType BINARY = 44;
inline constexpr TKLXType DATE = 48;
inline constexpr TKLXType ULONG = 52;
inline constexpr TKLXType GUID = 56;  // call headers only; never declared
inline constexpr TKLXType STRING = 60;
inline constexpr TKLXType TIMESTAMP = 64;

// The base types a procedure may declare: 4 ... 64 except 56.
constexpr bool IsUserBase(TKLXType Base) { return Base >= BOOL && Base <= TIMESTAMP && Base != GUID && Base % 4 == 0; }
}  // namespace KLX

// ---- GUID -----------------------------------------------------------------------------------------
struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::array<std::uint8_t, 8> D4 = {};

  bool IsZero() const { return *this == TGUID(); }
  // The registry form: braces, 38 characters, upper-case hexadecimal.
  std::string ToString() const;
  // Parses the registry form (hexadecimal digits in either case); anything else raises
  // QNUtils::EConvertError.
  static TGUID FromString(std::string_view Text);
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// ---- Values ---------------------------------------------------------------------------------------
using TBytes = std::vector<std::uint8_t>;

enum class TKLXVarType : std::uint8_t {
  Empty, Null, Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Single, Double, Date,
  String, Bytes, Stream, GUID, Array
};

// The bounds of one array dimension; High = Low - 1 for an empty dimension.
struct TKLXBound {
  std::int32_t Low = 0;
  std::int32_t High = -1;
  std::int64_t Length() const { return std::int64_t{High} - Low + 1; }
  friend bool operator==(const TKLXBound&, const TKLXBound&) = default;
};

class TKLXArray;
class TKLXVariant;

namespace Detail {
// Holds an array by value inside a variant (deep copies).
class TArrayBox {
 public:
  explicit TArrayBox(TKLXArray Array);
  TArrayBox(const TArrayBox& Other);
  TArrayBox(TArrayBox&&) noexcept = default;
  TArrayBox& operator=(const TArrayBox& Other);
  TArrayBox& operator=(TArrayBox&&) noexcept = default;
  ~TArrayBox();
  TKLXArray& Get() const { return *FArray; }
  friend bool operator==(const TArrayBox& A, const TArrayBox& B);

 private:
  std::unique_ptr<TKLXArray> FArray;
};
struct TNull {
  friend bool operator==(TNull, TNull) { return true; }
};
}  // namespace Detail

class TKLXVariant {
 public:
  // An empty (unassigned) value.
  TKLXVariant() = default;
  static TKLXVariant Null() { return TKLXVariant(Detail::TNull()); }

  TKLXVariant(bool Value) : FValue(Value) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  TKLXVariant(T Value) : FValue(ToStored(Value)) {}
  TKLXVariant(float Value) : FValue(Value) {}
  TKLXVariant(double Value) : FValue(Value) {}
  TKLXVariant(QNUtils::TDateTime Value) : FValue(Value) {}
  TKLXVariant(std::string Value) : FValue(std::move(Value)) {}
  TKLXVariant(std::string_view Value) : FValue(std::string(Value)) {}
  TKLXVariant(const char* Value) : FValue(std::string(Value ? Value : "")) {}
  // A binary value received or given as bytes.
  TKLXVariant(TBytes Value) : FValue(std::move(Value)) {}
  // A binary value to send from a stream (read from its position to its end); no stream is null.
  TKLXVariant(std::shared_ptr<IStream> Value);
  TKLXVariant(const TGUID& Value) : FValue(Value) {}
  TKLXVariant(TKLXArray Value);

  TKLXVariant(const TKLXVariant&) = default;
  TKLXVariant(TKLXVariant&&) noexcept = default;
  // Only to a variable: an element read from an array is a copy, and assigning to it would
  // change nothing (TKLXArray::Set changes an element).
  TKLXVariant& operator=(const TKLXVariant&) & = default;
  TKLXVariant& operator=(TKLXVariant&&) & noexcept = default;
  ~TKLXVariant() = default;

  TKLXVarType VarType() const { return static_cast<TKLXVarType>(FValue.index()); }
  bool IsEmpty() const { return VarType() == TKLXVarType::Empty; }
  bool IsNull() const { return VarType() == TKLXVarType::Null; }
  bool IsArray() const { return VarType() == TKLXVarType::Array; }

  // Conversions. Empty and null give 0, false or the empty text; true converts to -1 (all bits
  // set); a real converts to the nearest integer (ties to even); an unsigned value that does
  // not fit gives its bits (AsInteger of an unsigned 32-bit value, AsInt64 of a 64-bit one). What does not convert (a text to a number, an array to a scalar, a number out of
  // range) raises EVariantTypeCastError.
  bool AsBool() const;
  std::int32_t AsInteger() const;
  std::int64_t AsInt64() const;
  double AsDouble() const;
  QNUtils::TDateTime AsDateTime() const;
  std::string AsString() const;
  // Only a bytes value, or empty/null (no bytes). Of a temporary (an array element), the bytes
  // themselves, so that no reference outlives the value.
  const TBytes& AsBytes() const&;
  TBytes AsBytes() &&;
  // Only a stream value; empty/null give no stream.
  std::shared_ptr<IStream> AsStream() const;
  const TGUID& AsGUID() const&;
  TGUID AsGUID() &&;
  const TKLXArray& AsArray() const&;
  TKLXArray& AsArray() &;
  TKLXArray AsArray() &&;

  friend bool operator==(const TKLXVariant& A, const TKLXVariant& B);

 private:
  friend class TKLXArray;
  using TStorage = std::variant<std::monostate, Detail::TNull, bool, std::int8_t, std::uint8_t, std::int16_t,
                                std::uint16_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float,
                                double, QNUtils::TDateTime, std::string, TBytes, std::shared_ptr<IStream>, TGUID,
                                Detail::TArrayBox>;
  explicit TKLXVariant(Detail::TNull N) : FValue(N) {}

  template <class T>
  static TStorage ToStored(T Value) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return static_cast<std::int8_t>(Value);
      else if constexpr (sizeof(T) == 2) return static_cast<std::int16_t>(Value);
      else if constexpr (sizeof(T) == 4) return static_cast<std::int32_t>(Value);
      else return static_cast<std::int64_t>(Value);
    } else {
      if constexpr (sizeof(T) == 1) return static_cast<std::uint8_t>(Value);
      else if constexpr (sizeof(T) == 2) return static_cast<std::uint16_t>(Value);
      else if constexpr (sizeof(T) == 4) return static_cast<std::uint32_t>(Value);
      else return static_cast<std::uint64_t>(Value);
    }
  }
  [[noreturn]] void RaiseCast(const char* Target) const;

  TStorage FValue;
};

// The name of a value type, for messages ("Int32", "String" ...).
std::string_view VarTypeName(TKLXVarType Type);

// An array of values with any number of dimensions; elements in row-major order (the last
// dimension varies fastest). The elements are kept packed rather than as variants: an empty or
// null element takes 4 bytes, a number its size plus 5, a text or binary of up to 255 bytes its
// length plus 6, so that a received array costs at most about four times its bytes on the wire
// whatever it holds. Streams, GUIDs, arrays and longer texts and binaries are held as variants
// (what they hold then outweighs the 40 bytes of one). Reading an element gives a copy; Set
// replaces one.
class TKLXArray {
 public:
  // All elements empty. A dimension with High < Low - 1, or more elements than memory can
  // index, raises QNUtils::EArgumentOutOfRangeException.
  explicit TKLXArray(std::vector<TKLXBound> Bounds);
  // A one-dimensional array with bounds 0 ... n - 1.
  static TKLXArray OfVector(std::vector<TKLXVariant> Items);

  int DimCount() const { return static_cast<int>(FBounds.size()); }
  const std::vector<TKLXBound>& Bounds() const { return FBounds; }
  const TKLXBound& Bound(int Dim) const { return FBounds.at(static_cast<std::size_t>(Dim)); }
  std::size_t Count() const { return FRefs.size(); }
  // Elements by row-major position 0 ... Count - 1. REQUIRES: Index < Count.
  TKLXVariant operator[](std::size_t Index) const;
  TKLXVarType VarTypeAt(std::size_t Index) const;
  // REQUIRES: Index < Count. The bytes of a replaced value are reclaimed once they are more than
  // the values in use.
  void Set(std::size_t Index, TKLXVariant Value);
  // Elements by one index per dimension, within the bounds; else EArgumentOutOfRangeException.
  TKLXVariant At(std::initializer_list<std::int32_t> Indices) const;
  void SetAt(std::initializer_list<std::int32_t> Indices, TKLXVariant Value);

  // The elements in row-major order, as copies.
  class TIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TKLXVariant;
    using difference_type = std::ptrdiff_t;
    using reference = TKLXVariant;
    using pointer = void;
    TIterator(const TKLXArray& Array, std::size_t Index) : FArray(&Array), FIndex(Index) {}
    TKLXVariant operator*() const { return (*FArray)[FIndex]; }
    TIterator& operator++() {
      ++FIndex;
      return *this;
    }
    friend bool operator==(const TIterator& A, const TIterator& B) { return A.FIndex == B.FIndex; }

   private:
    const TKLXArray* FArray;
    std::size_t FIndex;
  };
  TIterator begin() const { return TIterator(*this, 0); }
  TIterator end() const { return TIterator(*this, Count()); }

  friend bool operator==(const TKLXArray& A, const TKLXArray& B);

 private:
  std::size_t Position(std::initializer_list<std::int32_t> Indices) const;
  // Appends the packed form of Value to FData (or to FHeld) and returns its offset.
  std::uint32_t Pack(TKLXVariant&& Value);
  // Packs every element again, leaving out the bytes of replaced values.
  void Compact();

  std::vector<TKLXBound> FBounds;
  // Per element: EMPTY_REF, NULL_REF or the offset of its packed value in FData: a TKLXVarType
  // byte, then the value's bytes (a 4-byte length before those of a text or binary; a 4-byte
  // index into FHeld for what is held as a variant).
  std::vector<std::uint32_t> FRefs;
  std::vector<std::uint8_t> FData;
  std::vector<TKLXVariant> FHeld;
  // Bytes of FData that no element refers to any more.
  std::size_t FUnused = 0;
};

}  // namespace QNCore
