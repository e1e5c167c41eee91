// EnumSet<T>: a set of the values of an enumeration, as the suite's sets of statuses, modes and
// causes are. A value type over one 64-bit word; enumerations with more than 64 values do not
// fit. Thread-safe as any value. Depends on nothing of the suite, so that every library can use it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace QNCore {

template <class T>
  requires std::is_enum_v<T>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<T> Values) {
    for (T V : Values) FBits |= Bit(V);
  }
  // The set whose members are the bits of Bits (bit n is the value of ordinal n).
  static constexpr EnumSet FromBits(std::uint64_t Bits) {
    EnumSet S;
    S.FBits = Bits;
    return S;
  }

  constexpr bool Contains(T V) const { return (FBits & Bit(V)) != 0; }
  constexpr EnumSet& Include(T V) {
    FBits |= Bit(V);
    return *this;
  }
  constexpr EnumSet& Exclude(T V) {
    FBits &= ~Bit(V);
    return *this;
  }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr std::uint64_t Bits() const { return FBits; }

  friend constexpr EnumSet operator|(EnumSet A, EnumSet B) { return FromBits(A.FBits | B.FBits); }
  friend constexpr EnumSet operator&(EnumSet A, EnumSet B) { return FromBits(A.FBits & B.FBits); }
  friend constexpr EnumSet operator-(EnumSet A, EnumSet B) { return FromBits(A.FBits & ~B.FBits); }
  friend constexpr bool operator==(EnumSet A, EnumSet B) = default;
  constexpr EnumSet& operator|=(EnumSet B) { return *this = *this | B; }
  constexpr EnumSet& operator-=(EnumSet B) { return *this = *this - B; }

 private:
  static constexpr std::uint64_t Bit(T V) {
    const auto Ordinal = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(V));
    // A value outside 0 ... 63 has no bit; such a value can only come from a bad cast.
    return Ordinal < 64 ? std::uint64_t{1} << Ordinal : 0;
  }

  std::uint64_t FBits = 0;
};

}  // namespace QNCore
