#include "QNCommons/ULocalBackupPosHelper.h"

#include <QComboBox>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"

namespace QNCommons {
namespace {

constexpr int DEFAULT_ORDINAL = 0;
constexpr const char* ASSERTION = "Assertion failed (ULocalBackupPosHelper)";

std::string Key(std::string_view Prefix, std::span<const std::string_view> Names, int Value) {
  QNUtils::QNAssert(Value >= 0 && static_cast<std::size_t>(Value) < Names.size(), ASSERTION);
  return std::string(Prefix) + std::string(Names[static_cast<std::size_t>(Value)]);
}

}  // namespace

void TEnumItemsHelper::FillItems(QComboBox& Items, std::string_view Prefix, std::span<const std::string_view> Names,
                                 int DefaultValue) {
  Items.clear();
  for (int value = 0; static_cast<std::size_t>(value) < Names.size(); ++value) {
    if (value == DEFAULT_ORDINAL && DefaultValue == DEFAULT_ORDINAL) continue;
    Items.addItem(QString::fromStdString(GetLabel(Prefix, Names, value, DefaultValue)), value);
  }
}

std::string TEnumItemsHelper::GetLabel(std::string_view Prefix, std::span<const std::string_view> Names, int Value,
                                       int DefaultValue) {
  if (Value != DEFAULT_ORDINAL) return QNUtils::ResMsg(Key(Prefix, Names, Value));
  const std::string inherited =
      DefaultValue == DEFAULT_ORDINAL ? std::string("????") : QNUtils::ResMsg(Key(Prefix, Names, DefaultValue));
  return QNUtils::ResMsgFmt(Key(Prefix, Names, DEFAULT_ORDINAL), inherited);
}

int TEnumItemsHelper::IndexOf(const QComboBox& Items, int Value) { return Items.findData(Value); }

int TEnumItemsHelper::ValueOf(const QComboBox& Items, int Index) {
  if (Index == -1) return DEFAULT_ORDINAL;
  QNUtils::QNAssert(Index >= 0 && Index < Items.count(), ASSERTION);
  bool number = false;
  const int value = Items.itemData(Index).toInt(&number);
  QNUtils::QNAssert(number, ASSERTION);
  return value;
}

}  // namespace QNCommons
