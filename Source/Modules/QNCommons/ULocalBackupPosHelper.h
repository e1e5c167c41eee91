// Choice lists of the backup target and of the local backup mode: each value with its
// translated label, the value's ordinal as the item's data, and a Default entry that names the
// effective default. The two helpers behave the same and differ in the enumeration and the
// message-key prefix ("BatchSequence.", "BatchLocalMode." followed by the value name).
// UI thread only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "QNCore/UQnCoreTypes.h"

class QComboBox;

namespace QNCommons {

// The helpers' common part, over ordinals; Default is ordinal 0 of both enumerations.
class TEnumItemsHelper {
 protected:
  static void FillItems(QComboBox& Items, std::string_view Prefix, std::span<const std::string_view> Names,
                        int DefaultValue);
  static std::string GetLabel(std::string_view Prefix, std::span<const std::string_view> Names, int Value,
                              int DefaultValue);
  static int IndexOf(const QComboBox& Items, int Value);
  static int ValueOf(const QComboBox& Items, int Index);
};

template <class T, const char* Prefix>
class TEnumItems : private TEnumItemsHelper {
 public:
  // Clears Items and adds each value in order; Default only when DefaultValue is not Default
  // (an object without an inherited default offers only the concrete values).
  static void FillItems(QComboBox& Items, T DefaultValue) {
    TEnumItemsHelper::FillItems(Items, Prefix, QNCore::TEnumTraits<T>::Names, Ordinal(DefaultValue));
  }
  // The value's message; for Default, that message as a format filled with the label of
  // DefaultValue, or with "????" when DefaultValue is Default itself.
  static std::string GetLabel(T Value, T DefaultValue) {
    return TEnumItemsHelper::GetLabel(Prefix, QNCore::TEnumTraits<T>::Names, Ordinal(Value), Ordinal(DefaultValue));
  }
  // The first item holding Value; -1 when none.
  static int IndexOf(const QComboBox& Items, T Value) { return TEnumItemsHelper::IndexOf(Items, Ordinal(Value)); }
  // Index -1 (nothing chosen) gives Default; an index below -1 or past the items, or an item
  // whose data is no value, fails the unit's assertion.
  static T ValueOf(const QComboBox& Items, int Index) { return static_cast<T>(TEnumItemsHelper::ValueOf(Items, Index)); }

 private:
  static int Ordinal(T Value) { return static_cast<int>(Value); }
};

inline constexpr char BATCH_SEQUENCE[] = "BatchSequence.";
inline constexpr char BATCH_LOCAL_MODE[] = "BatchLocalMode.";

class TBackupTargetHelper : public TEnumItems<QNCore::TBackupTarget, BATCH_SEQUENCE> {};
class TLocalBackupModeHelper : public TEnumItems<QNCore::TLocalBackupMode, BATCH_LOCAL_MODE> {};

}  // namespace QNCommons
