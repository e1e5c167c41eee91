#include "RTTI/clRTTI.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMetaEnum>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextEdit>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UUtils.h"

namespace QNSkin {

using QNUtils::EConvertError;
using QNUtils::SameText;

namespace {

char LowerChar(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

std::string Lower(std::string_view Text) {
  std::string result(Text);
  for (char& c : result) c = LowerChar(c);
  return result;
}

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

std::string Quoted(std::string_view Text) { return "'" + std::string(Text) + "'"; }

// --- colours ---

constexpr TColor SYSTEM_COLOR = static_cast<TColor>(0xFF000000u);
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

struct TColorName {
  const char* Name;
  TColor Value;
};

constexpr TColor Sys(int Index) { return static_cast<TColor>(0xFF000000u | static_cast<unsigned>(Index)); }

// The platform's standard colour identifiers; the first of two names for one value is the one
// given back.
constexpr TColorName COLOR_NAMES[] = {
    {"clBlack", 0x000000}, {"clMaroon", 0x000080}, {"clGreen", 0x008000}, {"clOlive", 0x008080},
    {"clNavy", 0x800000}, {"clPurple", 0x800080}, {"clTeal", 0x808000}, {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0}, {"clRed", 0x0000FF}, {"clLime", 0x00FF00}, {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000}, {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00}, {"clWhite", 0xFFFFFF},
    {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6}, {"clCream", 0xF0FBFF}, {"clMedGray", 0xA4A0A0},
    {"clLtGray", 0xC0C0C0}, {"clDkGray", 0x808080},
    {"clScrollBar", Sys(0)}, {"clBackground", Sys(1)}, {"clActiveCaption", Sys(2)},
    {"clInactiveCaption", Sys(3)}, {"clMenu", Sys(4)}, {"clWindow", Sys(5)}, {"clWindowFrame", Sys(6)},
    {"clMenuText", Sys(7)}, {"clWindowText", Sys(8)}, {"clCaptionText", Sys(9)},
    {"clActiveBorder", Sys(10)}, {"clInactiveBorder", Sys(11)}, {"clAppWorkSpace", Sys(12)},
    {"clHighlight", Sys(13)}, {"clHighlightText", Sys(14)}, {"clBtnFace", Sys(15)},
    {"clBtnShadow", Sys(16)}, {"clGrayText", Sys(17)}, {"clBtnText", Sys(18)},
    {"clInactiveCaptionText", Sys(19)}, {"clBtnHighlight", Sys(20)}, {"cl3DDkShadow", Sys(21)},
    {"cl3DLight", Sys(22)}, {"clInfoText", Sys(23)}, {"clInfoBk", Sys(24)}, {"clHotLight", Sys(26)},
    {"clGradientActiveCaption", Sys(27)}, {"clGradientInactiveCaption", Sys(28)},
    {"clMenuHighlight", Sys(29)}, {"clMenuBar", Sys(30)},
    {"clNone", clNone}, {"clDefault", clDefault},
};

// The palette role that plays each system colour (by index), as Qt's styles use them.
constexpr QPalette::ColorRole SYSTEM_ROLES[] = {
    QPalette::Button,      QPalette::Window,          QPalette::Highlight,   QPalette::Mid,
    QPalette::Window,      QPalette::Base,            QPalette::Shadow,      QPalette::WindowText,
    QPalette::WindowText,  QPalette::HighlightedText, QPalette::Window,      QPalette::Window,
    QPalette::Mid,         QPalette::Highlight,       QPalette::HighlightedText, QPalette::Button,
    QPalette::Dark,        QPalette::PlaceholderText, QPalette::ButtonText,  QPalette::WindowText,
    QPalette::Light,       QPalette::Shadow,          QPalette::Midlight,    QPalette::ToolTipText,
    QPalette::ToolTipBase, QPalette::Window,          QPalette::Link,        QPalette::Highlight,
    QPalette::Mid,         QPalette::Highlight,       QPalette::Window,
};

QPalette ApplicationPalette() { return qApp ? QGuiApplication::palette() : QPalette(); }

// --- kinds of Qt properties ---

void KindOf(const QMetaProperty& Property, TrtPropInfo& Info) {
  const QMetaType type = Property.metaType();
  Info.Type = type;
  Info.TypeName = type.name() ? type.name() : "";
  if (Property.isFlagType()) {
    Info.Kind = TTypeKind::tkSet;
    return;
  }
  if (Property.isEnumType()) {
    Info.Kind = TTypeKind::tkEnumeration;
    return;
  }
  switch (type.id()) {
    case QMetaType::Bool:
      Info.Kind = TTypeKind::tkEnumeration;
      break;
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::Short: case QMetaType::UShort:
    case QMetaType::SChar: case QMetaType::UChar: case QMetaType::Long: case QMetaType::ULong:
      Info.Kind = TTypeKind::tkInteger;
      break;
    case QMetaType::LongLong: case QMetaType::ULongLong:
      Info.Kind = TTypeKind::tkInt64;
      break;
    case QMetaType::Double: case QMetaType::Float:
      Info.Kind = TTypeKind::tkFloat;
      break;
    case QMetaType::Char:
      Info.Kind = TTypeKind::tkChar;
      break;
    case QMetaType::QChar:
      Info.Kind = TTypeKind::tkWChar;
      break;
    case QMetaType::QString:
      Info.Kind = TTypeKind::tkUString;
      break;
    case QMetaType::QByteArray:
      Info.Kind = TTypeKind::tkLString;
      break;
    case QMetaType::QVariant:
      Info.Kind = TTypeKind::tkVariant;
      break;
    case QMetaType::QColor:
      Info.Kind = TTypeKind::tkInteger;
      Info.TypeName = "TColor";
      break;
    case QMetaType::QFont:
      Info.Kind = TTypeKind::tkClass;
      Info.ClassType = &TFont::staticMetaObject;
      break;
    case QMetaType::QPixmap: case QMetaType::QIcon: case QMetaType::QImage:
      Info.Kind = TTypeKind::tkClass;
      Info.ClassType = &TrtGraphic::staticMetaObject;
      break;
    case QMetaType::QStringList:
      Info.Kind = TTypeKind::tkClass;
      Info.ClassType = &TrtStrings::staticMetaObject;
      break;
    default:
      if (type.flags() & QMetaType::PointerToQObject) {
        Info.Kind = TTypeKind::tkClass;
        Info.ClassType = type.metaObject();
      } else {
        Info.Kind = TTypeKind::tkRecord;
      }
  }
}

// VCL names that stand for a Qt property of another name: the first of the Qt names that the
// class has.
struct TAlias {
  const char* Name;
  std::vector<const char*> QtNames;
};
const TAlias ALIASES[] = {
    {"Caption", {"text", "title", "windowTitle"}},
    {"Hint", {"toolTip"}},
    {"Glyph", {"icon"}},
    {"Picture", {"pixmap"}},
};

// VCL properties that Qt keeps elsewhere than in a property of their own.
struct TAccessor {
  const char* Name;
  const QMetaObject* Base;  // the class that has it, with its descendants
  TTypeKind Kind;
  QVariant (*Read)(QObject*);
  void (*Write)(QObject*, const QVariant&);
  std::unique_ptr<QObject> (*Adapter)(QObject*);
  const QMetaObject* ClassType;
};

QWidget* Widget(QObject* Object) { return static_cast<QWidget*>(Object); }

// The items of a combo box or list; the lines of a text editor's plain text.
std::unique_ptr<QObject> ItemsAdapter(QObject* Object) { return std::make_unique<TrtStrings>(Object, QMetaProperty()); }
std::unique_ptr<QObject> LinesAdapter(QObject* Object) {
  const QMetaObject* meta = Object->metaObject();
  return std::make_unique<TrtStrings>(Object, meta->property(meta->indexOfProperty("plainText")));
}

const TAccessor ACCESSORS[] = {
    // Qt's width, height, x and y are read-only: the VCL names move and resize.
    {"Left", &QWidget::staticMetaObject, TTypeKind::tkInteger, [](QObject* o) { return QVariant(Widget(o)->x()); },
     [](QObject* o, const QVariant& v) { Widget(o)->move(v.toInt(), Widget(o)->y()); }, nullptr, nullptr},
    {"Top", &QWidget::staticMetaObject, TTypeKind::tkInteger, [](QObject* o) { return QVariant(Widget(o)->y()); },
     [](QObject* o, const QVariant& v) { Widget(o)->move(Widget(o)->x(), v.toInt()); }, nullptr, nullptr},
    {"Width", &QWidget::staticMetaObject, TTypeKind::tkInteger,
     [](QObject* o) { return QVariant(Widget(o)->width()); },
     [](QObject* o, const QVariant& v) { Widget(o)->resize(v.toInt(), Widget(o)->height()); }, nullptr, nullptr},
    {"Height", &QWidget::staticMetaObject, TTypeKind::tkInteger,
     [](QObject* o) { return QVariant(Widget(o)->height()); },
     [](QObject* o, const QVariant& v) { Widget(o)->resize(Widget(o)->width(), v.toInt()); }, nullptr, nullptr},
    {"Constraints", &QWidget::staticMetaObject, TTypeKind::tkClass, nullptr, nullptr,
     [](QObject* o) -> std::unique_ptr<QObject> { return std::make_unique<TrtSizeConstraints>(Widget(o)); },
     &TrtSizeConstraints::staticMetaObject},
    {"Items", &QComboBox::staticMetaObject, TTypeKind::tkClass, nullptr, nullptr, ItemsAdapter,
     &TrtStrings::staticMetaObject},
    {"Items", &QListWidget::staticMetaObject, TTypeKind::tkClass, nullptr, nullptr, ItemsAdapter,
     &TrtStrings::staticMetaObject},
    {"Lines", &QPlainTextEdit::staticMetaObject, TTypeKind::tkClass, nullptr, nullptr, LinesAdapter,
     &TrtStrings::staticMetaObject},
    {"Lines", &QTextEdit::staticMetaObject, TTypeKind::tkClass, nullptr, nullptr, LinesAdapter,
     &TrtStrings::staticMetaObject},
};

}  // namespace

// The published properties of one class, sorted by lower-cased name, each name once.
struct TrtClassIndex {
  std::vector<TrtPropInfo> Props;
  std::vector<std::string> LowerNames;  // parallel to Props

  const TrtPropInfo* Find(std::string_view Name, std::size_t* Position = nullptr) const {
    const std::string key = Lower(Name);
    const auto at = std::lower_bound(LowerNames.begin(), LowerNames.end(), key);
    if (at == LowerNames.end() || *at != key) return nullptr;
    const auto index = static_cast<std::size_t>(at - LowerNames.begin());
    if (Position) *Position = index;
    return &Props[index];
  }
};

namespace {

std::unique_ptr<const TrtClassIndex> BuildIndex(const QMetaObject& Class) {
  std::map<std::string, TrtPropInfo> byLower;
  for (int i = 0; i < Class.propertyCount(); ++i) {
    const QMetaProperty property = Class.property(i);
    TrtPropInfo info;
    info.Name = property.name();
    info.MetaIndex = i;
    KindOf(property, info);
    // Qt names are unique in case, but two may differ only in it; the first one counts.
    byLower.emplace(Lower(info.Name), std::move(info));
  }
  for (const TAlias& alias : ALIASES) {
    if (byLower.count(Lower(alias.Name))) continue;
    for (const char* qtName : alias.QtNames) {
      const int index = Class.indexOfProperty(qtName);
      if (index < 0) continue;
      TrtPropInfo info = byLower.at(Lower(qtName));
      info.Name = alias.Name;
      byLower.emplace(Lower(alias.Name), std::move(info));
      break;
    }
  }
  for (const TAccessor& accessor : ACCESSORS) {
    if (!Class.inherits(accessor.Base)) continue;
    TrtPropInfo info;
    info.Name = accessor.Name;
    info.Kind = accessor.Kind;
    info.TypeName = accessor.Kind == TTypeKind::tkClass ? accessor.ClassType->className() : "int";
    info.Read = accessor.Read;
    info.Write = accessor.Write;
    info.Adapter = accessor.Adapter;
    info.ClassType = accessor.ClassType;
    if (accessor.Kind != TTypeKind::tkClass) info.Type = QMetaType::fromType<int>();
    byLower.insert_or_assign(Lower(accessor.Name), std::move(info));
  }
  auto index = std::make_unique<TrtClassIndex>();
  for (auto& [lower, info] : byLower) {
    index->LowerNames.push_back(lower);
    index->Props.push_back(std::move(info));
  }
  return index;
}

// One index per class, built on first use and kept for the life of the process.
const TrtClassIndex& ClassIndex(const QMetaObject& Class) {
  static std::mutex lock;
  static std::unordered_map<const QMetaObject*, std::unique_ptr<const TrtClassIndex>> indexes;
  const std::lock_guard guard(lock);
  auto& index = indexes[&Class];
  if (!index) index = BuildIndex(Class);
  return *index;
}

// The QVariant of Value in the integer type Type, or EConvertError when it does not fit.
QVariant IntegerVariant(QMetaType Type, std::int64_t Value, const std::string& Text) {
  auto fits = [&](auto sample) {
    using T = decltype(sample);
    return std::in_range<T>(Value);
  };
  bool ok = true;
  switch (Type.id()) {
    case QMetaType::Int: ok = fits(int{}); break;
    case QMetaType::UInt: ok = fits(unsigned{}); break;
    case QMetaType::Short: ok = fits(short{}); break;
    case QMetaType::UShort: ok = fits(static_cast<unsigned short>(0)); break;
    case QMetaType::SChar: case QMetaType::Char: ok = fits(static_cast<signed char>(0)); break;
    case QMetaType::UChar: ok = fits(static_cast<unsigned char>(0)); break;
    case QMetaType::ULong: case QMetaType::ULongLong: ok = Value >= 0; break;
    default: break;
  }
  if (!ok) throw EConvertError(Quoted(Text) + " is out of the property's range");
  QVariant result(static_cast<qlonglong>(Value));
  result.convert(Type);
  return result;
}

}  // namespace

bool TrtTextLess::operator()(std::string_view A, std::string_view B) const {
  return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(), [](char a, char b) {
    return LowerChar(a) < LowerChar(b);
  });
}

std::string TypeKindToStr(TTypeKind Kind) {
  static const char* const NAMES[] = {"tkUnknown", "tkInteger", "tkChar",      "tkEnumeration", "tkFloat",
                                      "tkString",  "tkSet",     "tkClass",     "tkMethod",      "tkWChar",
                                      "tkLString", "tkWString", "tkVariant",   "tkArray",       "tkRecord",
                                      "tkInterface", "tkInt64", "tkDynArray"};
  const auto index = static_cast<std::size_t>(Kind);
  return index < std::size(NAMES) ? NAMES[index] : "";
}

// --- conversions ---

std::int64_t StrToInt64Strict(std::string_view Text) {
  std::string_view digits = Text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (!digits.empty() && digits.front() == '$') {
    base = 16;
    digits.remove_prefix(1);
  } else if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  const bool whole = !digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
                     digits.front() != '-' && digits.front() != '+';
  // Hexadecimal texts are bit patterns: $FFFFFFFFFFFFFFFF is -1 as in the platform.
  const bool inRange = base == 16 ? true
                                  : magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                                                     (negative ? 1 : 0);
  if (!whole || !inRange) throw EConvertError(Quoted(Text) + " is not a valid integer value");
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? static_cast<std::int64_t>(0 - magnitude) : value;
}

double StrToFloatStrict(std::string_view Text) {
  std::string_view digits = Text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || error != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(value)) {
    throw EConvertError(Quoted(Text) + " is not a valid floating point value");
  }
  return value;
}

TColor StringToColor(std::string_view Text) {
  for (const TColorName& color : COLOR_NAMES) {
    if (SameText(color.Name, Text)) return color.Value;
  }
  std::int64_t value = 0;
  try {
    value = StrToInt64Strict(Text);
  } catch (const EConvertError&) {
    throw EConvertError(Quoted(Text) + " is not a colour (a colour name or a number)");
  }
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max()) {
    throw EConvertError(Quoted(Text) + " is not a colour (a colour name or a number)");
  }
  return static_cast<TColor>(static_cast<std::uint32_t>(value));
}

std::string ColorToString(TColor Color) {
  for (const TColorName& color : COLOR_NAMES) {
    if (color.Value == Color) return color.Name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "$%08X", static_cast<unsigned>(Color));
  return text;
}

QColor ColorToQColor(TColor Color) {
  if (Color == clNone) return QColor(Qt::transparent);
  if (Color == clDefault) return ApplicationPalette().color(QPalette::WindowText);
  const auto bits = static_cast<std::uint32_t>(Color);
  if ((bits & 0xFF000000u) == 0xFF000000u) {
    const std::uint32_t index = bits & 0xFFu;
    const QPalette::ColorRole role = index < std::size(SYSTEM_ROLES) ? SYSTEM_ROLES[index] : QPalette::Window;
    return ApplicationPalette().color(role);
  }
  return QColor(static_cast<int>(bits & 0xFF), static_cast<int>((bits >> 8) & 0xFF),
                static_cast<int>((bits >> 16) & 0xFF));
}

TColor QColorToColor(const QColor& Color) {
  if (Color.alpha() == 0) return clNone;
  return static_cast<TColor>(static_cast<std::uint32_t>(Color.red()) | static_cast<std::uint32_t>(Color.green()) << 8 |
                             static_cast<std::uint32_t>(Color.blue()) << 16);
}

// --- TFont ---

TFont::TFont() : FFont(QApplication::font()), FColor(ApplicationPalette().color(QPalette::WindowText)) {}

void TFont::SetName(const QString& Value) {
  FFont.setFamily(Value);
  Changed();
}

int TFont::GetSize() const {
  if (FFont.pointSize() > 0) return FFont.pointSize();
  // A pixel-sized font, in points at the platform's 96 pixels per inch.
  return static_cast<int>(std::lround(FFont.pixelSize() * 72.0 / 96.0));
}

void TFont::SetSize(int Value) {
  if (Value <= 0) return;
  FFont.setPointSize(Value);
  Changed();
}

int TFont::GetHeight() const {
  if (FFont.pixelSize() > 0) return -FFont.pixelSize();
  return -static_cast<int>(std::lround(FFont.pointSizeF() * 96.0 / 72.0));
}

void TFont::SetHeight(int Value) {
  if (Value == 0) return;
  FFont.setPixelSize(Value < 0 ? -Value : Value);
  Changed();
}

void TFont::SetColor(const QColor& Value) {
  FColor = Value;
  Changed();
}

TFont::TFontStyles TFont::GetStyle() const {
  TFontStyles styles;
  styles.setFlag(fsBold, FFont.bold());
  styles.setFlag(fsItalic, FFont.italic());
  styles.setFlag(fsUnderline, FFont.underline());
  styles.setFlag(fsStrikeOut, FFont.strikeOut());
  return styles;
}

void TFont::SetStyle(TFontStyles Value) {
  FFont.setBold(Value.testFlag(fsBold));
  FFont.setItalic(Value.testFlag(fsItalic));
  FFont.setUnderline(Value.testFlag(fsUnderline));
  FFont.setStrikeOut(Value.testFlag(fsStrikeOut));
  Changed();
}

void TFont::SetPitch(TFontPitch Value) {
  FPitch = Value;
  FFont.setFixedPitch(Value == fpFixed);
  if (Value == fpFixed) FFont.setStyleHint(QFont::Monospace);
  Changed();
}

void TFont::SetCharset(uchar Value) {
  FCharset = Value;
  Changed();
}

void TFont::Assign(const TFont& Source) {
  FFont = Source.FFont;
  FColor = Source.FColor;
  FPitch = Source.FPitch;
  FCharset = Source.FCharset;
  Changed();
}

TrtFontAdapter::TrtFontAdapter(QObject* Instance, const QMetaProperty& Property)
    : FInstance(Instance), FProperty(Property) {
  FFont = FProperty.read(Instance).value<QFont>();
  if (auto* widget = qobject_cast<QWidget*>(Instance)) FColor = widget->palette().color(QPalette::WindowText);
  FPitch = FFont.fixedPitch() ? fpFixed : fpDefault;
}

void TrtFontAdapter::Changed() {
  if (!FInstance) return;
  FProperty.write(FInstance, FFont);
  auto* widget = qobject_cast<QWidget*>(FInstance.data());
  // Only a new colour goes into the palette, so that a change of size leaves the widget's
  // colours to inherit as they did.
  if (widget && widget->palette().color(QPalette::WindowText) != FColor) {
    // Labels draw in WindowText, editors in Text, buttons in ButtonText.
    QPalette palette = widget->palette();
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      palette.setColor(role, FColor);
    }
    widget->setPalette(palette);
  }
}

// --- TrtStrings, TrtGraphic, TrtSizeConstraints ---

TrtStrings::TrtStrings(QObject* Instance, const QMetaProperty& Property) : FInstance(Instance), FProperty(Property) {}

QString TrtStrings::GetText() const {
  QStringList lines;
  if (!FInstance) return {};
  if (FProperty.isValid()) {
    const QVariant value = FProperty.read(FInstance);
    if (FProperty.metaType().id() == QMetaType::QString) return value.toString();
    lines = value.toStringList();
  } else if (auto* combo = qobject_cast<QComboBox*>(FInstance.data())) {
    for (int i = 0; i < combo->count(); ++i) lines << combo->itemText(i);
  } else if (auto* list = qobject_cast<QListWidget*>(FInstance.data())) {
    for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
  }
  return lines.join('\n');
}

void TrtStrings::SetText(const QString& Value) {
  if (!FInstance) return;
  QString text = Value;
  text.replace("\r\n", "\n").replace('\r', '\n');
  QStringList lines = text.split('\n');
  // As a string list's text, a final line break ends the last line rather than opening one.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  if (FProperty.isValid()) {
    FProperty.write(FInstance, FProperty.metaType().id() == QMetaType::QString ? QVariant(lines.join('\n'))
                                                                               : QVariant(lines));
  } else if (auto* combo = qobject_cast<QComboBox*>(FInstance.data())) {
    combo->clear();
    combo->addItems(lines);
  } else if (auto* list = qobject_cast<QListWidget*>(FInstance.data())) {
    list->clear();
    list->addItems(lines);
  }
}

TrtGraphic::TrtGraphic(QObject* Instance, const QMetaProperty& Property) : FInstance(Instance), FProperty(Property) {}

void TrtGraphic::SetGraphic(const QPixmap& Value) {
  if (!FInstance) return;
  switch (FProperty.metaType().id()) {
    case QMetaType::QIcon:
      FProperty.write(FInstance, QIcon(Value));
      break;
    case QMetaType::QImage:
      FProperty.write(FInstance, Value.toImage());
      break;
    default:
      FProperty.write(FInstance, Value);
  }
}

namespace {
// VCL's 0 is Qt's no limit: 0 for minimums, QWIDGETSIZE_MAX for maximums.
int FromMax(int Value) { return Value >= QWIDGETSIZE_MAX ? 0 : Value; }
int ToMax(int Value) { return Value <= 0 ? QWIDGETSIZE_MAX : Value; }
}  // namespace

int TrtSizeConstraints::GetMinWidth() const { return FInstance ? FInstance->minimumWidth() : 0; }
void TrtSizeConstraints::SetMinWidth(int Value) {
  if (FInstance) FInstance->setMinimumWidth(std::max(Value, 0));
}
int TrtSizeConstraints::GetMinHeight() const { return FInstance ? FInstance->minimumHeight() : 0; }
void TrtSizeConstraints::SetMinHeight(int Value) {
  if (FInstance) FInstance->setMinimumHeight(std::max(Value, 0));
}
int TrtSizeConstraints::GetMaxWidth() const { return FInstance ? FromMax(FInstance->maximumWidth()) : 0; }
void TrtSizeConstraints::SetMaxWidth(int Value) {
  if (FInstance) FInstance->setMaximumWidth(ToMax(Value));
}
int TrtSizeConstraints::GetMaxHeight() const { return FInstance ? FromMax(FInstance->maximumHeight()) : 0; }
void TrtSizeConstraints::SetMaxHeight(int Value) {
  if (FInstance) FInstance->setMaximumHeight(ToMax(Value));
}

// --- TrtProperty ---

namespace {
const char* const NO_INSTANCE =
    "This method cannot be called without an object instance.  Construct the RTTI object by passing an object "
    "instance to the constructor.";

const TrtPropInfo& FindOrRaise(const QMetaObject& Class, std::string_view Name) {
  const TrtPropInfo* info = ClassIndex(Class).Find(Name);
  if (!info) throw EConvertError("Class " + std::string(Class.className()) + " has no property " + std::string(Name));
  return *info;
}
}  // namespace

TrtProperty::TrtProperty(const QMetaObject& Class, const TrtPropInfo& Info, QObject* Instance)
    : FClass(&Class), FInfo(&Info), FInstance(Instance) {}

TrtProperty::TrtProperty(QObject* AObject, std::string_view PropName)
    : FClass(AObject->metaObject()), FInfo(&FindOrRaise(*FClass, PropName)), FInstance(AObject) {}

TrtProperty::TrtProperty(const QMetaObject& AClass, std::string_view PropName)
    : FClass(&AClass), FInfo(&FindOrRaise(AClass, PropName)), FInstance(nullptr) {}

TrtProperty::~TrtProperty() = default;

QObject* TrtProperty::Object() const {
  QNUtils::QNAssert(FInstance != nullptr, NO_INSTANCE);
  return FInstance;
}

QMetaProperty TrtProperty::Meta() const { return FClass->property(FInfo->MetaIndex); }

bool TrtProperty::GetReadOnly() const { return FInfo->MetaIndex >= 0 ? !Meta().isWritable() : !FInfo->Write; }

bool TrtProperty::GetIsStored() const { return FInfo->MetaIndex >= 0 ? Meta().isStored() : true; }

const QMetaObject* TrtProperty::GetPropClassType() const {
  QNUtils::QNAssert(FInfo->Kind == TTypeKind::tkClass, "PropClassType property is only valid for tkClass properties");
  return FInfo->ClassType;
}

bool TrtProperty::GetIsDelegate() const {
  return FInfo->Kind == TTypeKind::tkClass && !(FInfo->Type.flags() & QMetaType::PointerToQObject);
}

std::vector<std::string> TrtProperty::GetEnumNames() const {
  if (FInfo->Kind != TTypeKind::tkEnumeration) return {};
  if (FInfo->Type.id() == QMetaType::Bool) return {"False", "True"};
  const QMetaEnum meta = Meta().enumerator();
  std::vector<std::pair<int, std::string>> byValue;
  for (int i = 0; i < meta.keyCount(); ++i) byValue.emplace_back(meta.value(i), meta.key(i));
  std::stable_sort(byValue.begin(), byValue.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& [value, name] : byValue) names.push_back(std::move(name));
  return names;
}

std::vector<std::pair<std::string, int>> TrtProperty::GetSetNames() const {
  std::vector<std::pair<std::string, int>> names;
  if (FInfo->Kind != TTypeKind::tkSet) return names;
  const QMetaEnum meta = Meta().enumerator();
  for (int i = 0; i < meta.keyCount(); ++i) {
    // A set's members are single bits; Qt's combined names (AlignCenter) are no members.
    const auto value = static_cast<unsigned>(meta.value(i));
    if (std::popcount(value) == 1) names.emplace_back(meta.key(i), std::countr_zero(value));
  }
  return names;
}

int TrtProperty::GetMaxStringLen() const {
  int length = 0;
  if (FInfo->Kind == TTypeKind::tkEnumeration) {
    for (const std::string& name : GetEnumNames()) length = std::max(length, static_cast<int>(name.size()));
    return length + 1;
  }
  if (FInfo->Kind == TTypeKind::tkSet) {
    for (const auto& [name, ordinal] : GetSetNames()) length += static_cast<int>(name.size()) + 1;
    return length;
  }
  return -1;
}

QVariant TrtProperty::GetAsVariant() const {
  QObject* object = Object();
  return FInfo->MetaIndex >= 0 ? Meta().read(object) : FInfo->Read ? FInfo->Read(object) : QVariant();
}

void TrtProperty::Write(const QVariant& Value) {
  QObject* object = Object();
  if (GetReadOnly()) throw EConvertError("Property " + FInfo->Name + " is read-only");
  if (FInfo->MetaIndex < 0) {
    FInfo->Write(object, Value);
  } else if (!Meta().write(object, Value)) {
    throw EConvertError("Invalid value for property " + FInfo->Name);
  }
}

std::int64_t TrtProperty::GetAsInt64() const {
  const QVariant value = GetAsVariant();
  if (FInfo->TypeName == "TColor") return QColorToColor(value.value<QColor>());
  return value.toLongLong();
}

void TrtProperty::SetAsInt64(std::int64_t Value) {
  if (FInfo->TypeName == "TColor") {
    Write(ColorToQColor(static_cast<TColor>(Value)));
  } else if (FInfo->Type.id() == QMetaType::Bool) {
    Write(Value != 0);
  } else if (FInfo->Kind == TTypeKind::tkEnumeration || FInfo->Kind == TTypeKind::tkSet) {
    QVariant value(static_cast<int>(Value));
    value.convert(FInfo->Type);
    Write(value);
  } else {
    Write(IntegerVariant(FInfo->Type, Value, std::to_string(Value)));
  }
}

double TrtProperty::GetAsFloat() const { return GetAsVariant().toDouble(); }

void TrtProperty::SetAsFloat(double Value) {
  QVariant value(Value);
  value.convert(FInfo->Type);
  Write(value);
}

std::int64_t TrtProperty::ParseEnumValue(std::string_view Value) const {
  if (FInfo->Type.id() == QMetaType::Bool) {
    if (SameText(Value, "False")) return 0;
    if (SameText(Value, "True")) return 1;
  } else {
    const QMetaEnum meta = Meta().enumerator();
    for (int i = 0; i < meta.keyCount(); ++i) {
      if (SameText(meta.key(i), Value)) return meta.value(i);
    }
  }
  throw EConvertError("Invalid property element: " + std::string(Value));
}

bool TrtProperty::SetHasMember(std::string_view MemberStr) const {
  QNUtils::QNAssert(FInfo->Kind == TTypeKind::tkSet, "SetHasMember property is only valid for tkSet properties");
  for (const auto& [name, ordinal] : GetSetNames()) {
    if (SameText(name, MemberStr)) return (GetAsInt64() >> ordinal) & 1;
  }
  throw EConvertError("SetHasMember: Unknown Member String (" + std::string(MemberStr) + ")");
}

void TrtProperty::VerifyWritable() const { QNUtils::QNAssert(!GetReadOnly(), "Cannot set a read-only property."); }

std::string TrtProperty::GetAsString() const {
  switch (FInfo->Kind) {
    case TTypeKind::tkEnumeration: {
      const std::int64_t value = GetAsInt64();
      if (FInfo->Type.id() == QMetaType::Bool) return value ? "True" : "False";
      const char* key = Meta().enumerator().valueToKey(static_cast<int>(value));
      return key ? key : std::to_string(value);
    }
    case TTypeKind::tkSet: {
      const std::int64_t value = GetAsInt64();
      std::string text = "[";
      for (const auto& [name, ordinal] : GetSetNames()) {
        if (!((value >> ordinal) & 1)) continue;
        if (text.size() > 1) text += ',';
        text += name;
      }
      return text + "]";
    }
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
      return FInfo->TypeName == "TColor" ? ColorToString(static_cast<TColor>(GetAsInt64()))
                                         : std::to_string(GetAsInt64());
    case TTypeKind::tkChar: case TTypeKind::tkWChar: case TTypeKind::tkString: case TTypeKind::tkLString:
    case TTypeKind::tkWString: case TTypeKind::tkUString: case TTypeKind::tkVariant: case TTypeKind::tkFloat:
      return GetAsVariant().toString().toStdString();
    default:
      throw EConvertError("Property " + FInfo->Name + " of type " + FInfo->TypeName + " has no text");
  }
}

void TrtProperty::SetAsString(std::string_view Value) {
  const std::string text(Value);
  switch (FInfo->Kind) {
    case TTypeKind::tkEnumeration:
      SetAsInt64(ParseEnumValue(Trim(Value)));
      return;
    case TTypeKind::tkSet: {
      std::string_view members = Trim(Value);
      if (members.size() >= 2 && members.front() == '[' && members.back() == ']') {
        members = Trim(members.substr(1, members.size() - 2));
      }
      std::int64_t bits = 0;
      while (!members.empty()) {
        const std::size_t comma = members.find(',');
        const std::string_view member = Trim(members.substr(0, comma));
        bool found = false;
        for (const auto& [name, ordinal] : GetSetNames()) {
          if (SameText(name, member)) {
            bits |= std::int64_t{1} << ordinal;
            found = true;
          }
        }
        if (!found) throw EConvertError("Invalid property element: " + std::string(member));
        members = comma == std::string_view::npos ? std::string_view() : members.substr(comma + 1);
        if (comma != std::string_view::npos && Trim(members).empty()) {
          throw EConvertError("Invalid property element: " + text);
        }
      }
      SetAsInt64(bits);
      return;
    }
    case TTypeKind::tkInteger:
      if (FInfo->TypeName == "TColor") {
        SetAsInt64(StringToColor(Value));
      } else {
        Write(IntegerVariant(FInfo->Type, StrToInt64Strict(Value), text));
      }
      return;
    case TTypeKind::tkInt64:
      Write(IntegerVariant(FInfo->Type, StrToInt64Strict(Value), text));
      return;
    case TTypeKind::tkFloat:
      SetAsFloat(StrToFloatStrict(Value));
      return;
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar: {
      const QString chars = QString::fromStdString(text);
      if (chars.size() != 1) throw EConvertError(Quoted(text) + " is not a single character");
      Write(FInfo->Kind == TTypeKind::tkWChar ? QVariant(chars.front()) : QVariant::fromValue(text.front()));
      return;
    }
    case TTypeKind::tkString: case TTypeKind::tkLString: case TTypeKind::tkWString: case TTypeKind::tkUString:
    case TTypeKind::tkVariant:
      Write(FInfo->Kind == TTypeKind::tkLString ? QVariant(QByteArray::fromStdString(text))
                                                : QVariant(QString::fromStdString(text)));
      return;
    default:
      throw EConvertError("Invalid property type: " + FInfo->TypeName + " (" + FInfo->Name + ")");
  }
}

void TrtProperty::SetAsVariant(const QVariant& Value) {
  if (!Value.isValid() || Value.isNull()) {
    throw EConvertError("Could not convert variant of type (Null) into type (" + FInfo->TypeName + ") of property " +
                        FInfo->Name);
  }
  const int type = Value.metaType().id();
  if (type == QMetaType::QString || type == QMetaType::QByteArray) {
    SetAsString(Value.toString().toStdString());
  } else if (Value.metaType() == FInfo->Type) {
    Write(Value);
  } else {
    QVariant converted = Value;
    if (!converted.convert(FInfo->Type)) {
      throw EConvertError("Could not convert variant of type (" + std::string(Value.typeName()) + ") into type (" +
                          FInfo->TypeName + ") of property " + FInfo->Name);
    }
    Write(converted);
  }
}

QObject* TrtProperty::GetAsObject() {
  QObject* object = Object();
  if (FInfo->Kind != TTypeKind::tkClass) return nullptr;
  if (FAdapter) return FAdapter.get();
  if (FInfo->Adapter) {
    FAdapter = FInfo->Adapter(object);
    return FAdapter.get();
  }
  const QMetaProperty meta = Meta();
  if (FInfo->Type.flags() & QMetaType::PointerToQObject) return meta.read(object).value<QObject*>();
  switch (FInfo->Type.id()) {
    case QMetaType::QFont:
      FAdapter = std::make_unique<TrtFontAdapter>(object, meta);
      break;
    case QMetaType::QStringList:
      FAdapter = std::make_unique<TrtStrings>(object, meta);
      break;
    default:
      FAdapter = std::make_unique<TrtGraphic>(object, meta);
  }
  return FAdapter.get();
}

// --- TrtWrapper ---

TrtWrapper::TrtWrapper(QObject* AObject, TTypeKinds PropKinds, std::vector<std::string> StopNames)
    : FClass(AObject->metaObject()), FInstance(AObject), FKinds(PropKinds) {
  SetStopNames(std::move(StopNames));
}

TrtWrapper::TrtWrapper(const QMetaObject& AClass, TTypeKinds PropKinds, std::vector<std::string> StopNames)
    : FClass(&AClass), FInstance(nullptr), FKinds(PropKinds) {
  SetStopNames(std::move(StopNames));
}

TrtWrapper::~TrtWrapper() = default;

void TrtWrapper::SetObjInstance(QObject* Value) {
  FInstance = Value;
  if (Value) FClass = Value->metaObject();
  Initialize();
}

void TrtWrapper::SetVisiblePropKinds(TTypeKinds Value) {
  FKinds = Value;
  Initialize();
}

void TrtWrapper::SetStopNames(std::vector<std::string> Value) {
  for (std::string& name : Value) name = Lower(name);
  FStopNames = std::move(Value);
  Initialize();
}

void TrtWrapper::Initialize() {
  FItems.clear();
  FVisible.clear();
  FIndex = &ClassIndex(*FClass);
  const TrtClassIndex& index = *FIndex;
  for (std::size_t i = 0; i < index.Props.size(); ++i) {
    const bool stopped =
        std::find(FStopNames.begin(), FStopNames.end(), index.LowerNames[i]) != FStopNames.end();
    if (!stopped && (FKinds.Empty() || FKinds.Contains(index.Props[i].Kind))) FVisible.push_back(i);
  }
}

int TrtWrapper::GetAllCount() const { return static_cast<int>(FIndex->Props.size()); }

TrtProperty& TrtWrapper::Item(std::size_t AllIndex) {
  auto& item = FItems[AllIndex];
  if (!item) item = std::make_unique<TrtProperty>(*FClass, FIndex->Props[AllIndex], FInstance);
  return *item;
}

TrtProperty& TrtWrapper::GetItemByIndex(int Index) {
  if (Index < 0 || Index >= GetCount()) {
    throw QNUtils::EArgumentOutOfRangeException("Property index out of range: " + std::to_string(Index));
  }
  return Item(FVisible[static_cast<std::size_t>(Index)]);
}

TrtProperty* TrtWrapper::GetItemByName(std::string_view Name) {
  std::size_t position = 0;
  if (!FIndex->Find(Name, &position)) return nullptr;
  if (std::find(FVisible.begin(), FVisible.end(), position) == FVisible.end()) return nullptr;
  return &Item(position);
}

bool TrtWrapper::HasProperty(std::string_view Name) const { return FIndex->Find(Name) != nullptr; }

std::string GetPropertyString(QObject* AObject, std::string_view Name) {
  return TrtProperty(AObject, Name).GetAsString();
}

void SetPropertyString(QObject* AObject, std::string_view Name, std::string_view Value) {
  TrtProperty(AObject, Name).SetAsString(Value);
}

void AssignPublishedProps(QObject* Source, QObject* Dest, TTypeKinds PropKinds) {
  AssignSomePublishedProps(Source, Dest, PropKinds, {});
}

void AssignSomePublishedProps(QObject* Source, QObject* Dest, TTypeKinds PropKinds,
                              const std::vector<std::string>& StopNames) {
  TrtWrapper source(Source, PropKinds, StopNames), dest(Dest, PropKinds, StopNames);
  for (int i = 0; i < source.GetCount(); ++i) {
    TrtProperty& from = source.GetItemByIndex(i);
    TrtProperty* to = dest.GetItemByName(from.GetName());
    if (to && !to->GetReadOnly()) to->SetAsVariant(from.GetAsVariant());
  }
}

// --- owners ---

bool rtIsOwner(const QObject* AObject) {
  if (!AObject) return false;
  const QMetaObject* meta = AObject->metaObject();
  const int info = meta->indexOfClassInfo("rtOwner");
  if (info >= 0 && qstrcmp(meta->classInfo(info).value(), "true") == 0) return true;
  if (!AObject->isWidgetType()) return false;
  const auto* widget = static_cast<const QWidget*>(AObject);
  // Popups, tool tips and the like are windows too, but no forms.
  return widget->isWindow() && (widget->windowType() == Qt::Window || widget->windowType() == Qt::Dialog);
}

QObject* rtOwnerOf(const QObject* AObject) {
  for (QObject* parent = AObject ? AObject->parent() : nullptr; parent; parent = parent->parent()) {
    if (rtIsOwner(parent)) return parent;
  }
  return nullptr;
}

std::vector<QObject*> rtOwnedComponents(const QObject* Owner) {
  std::vector<QObject*> owned;
  if (!rtIsOwner(Owner)) return owned;
  std::vector<QObject*> level(Owner->children().begin(), Owner->children().end());
  while (!level.empty()) {
    std::vector<QObject*> next;
    for (QObject* child : level) {
      if (!child->objectName().isEmpty()) owned.push_back(child);
      if (!rtIsOwner(child)) next.insert(next.end(), child->children().begin(), child->children().end());
    }
    level = std::move(next);
  }
  return owned;
}

std::vector<QObject*> rtFindOwnedComponents(const QObject* Owner, std::string_view Name) {
  std::vector<QObject*> found;
  for (QObject* component : rtOwnedComponents(Owner)) {
    if (SameText(component->objectName().toStdString(), Name)) found.push_back(component);
  }
  return found;
}

namespace {
std::vector<QPointer<QObject>>& DataModules() {
  static std::vector<QPointer<QObject>> modules;
  std::erase_if(modules, [](const QPointer<QObject>& module) { return module.isNull(); });
  return modules;
}
}  // namespace

void rtRegisterDataModule(QObject* DataModule) {
  auto& modules = DataModules();
  if (std::find(modules.begin(), modules.end(), DataModule) == modules.end()) modules.emplace_back(DataModule);
}

std::vector<QObject*> rtApplicationComponents() {
  std::vector<QObject*> components;
  if (qApp) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (rtIsOwner(widget)) components.push_back(widget);
    }
  }
  for (const QPointer<QObject>& module : DataModules()) components.push_back(module.data());
  return components;
}

QObject* rtFindGlobalComponent(std::string_view Name) {
  for (QObject* component : rtApplicationComponents()) {
    if (SameText(component->objectName().toStdString(), Name)) return component;
    const std::vector<QObject*> owned = rtFindOwnedComponents(component, Name);
    if (!owned.empty()) return owned.front();
  }
  return nullptr;
}

std::vector<QObject*> rtGlobalComponentList() {
  std::vector<QObject*> list;
  auto add = [&](QObject* component) {
    if (std::find(list.begin(), list.end(), component) == list.end()) list.push_back(component);
  };
  for (QObject* component : rtApplicationComponents()) {
    add(component);
    for (QObject* owned : rtOwnedComponents(component)) add(owned);
  }
  return list;
}

// --- loading ---

namespace {
thread_local TFormLoading* CurrentLoading = nullptr;
}

TComponent::TComponent(QObject* AOwner) : QObject(AOwner) {
  if (CurrentLoading) {
    FLoading = true;
    FScope = CurrentLoading;
    CurrentLoading->FComponents.push_back(this);
  }
}

TComponent::~TComponent() {
  if (FScope) FScope->Forget(this);
}

TFormLoading::TFormLoading() : FOuter(CurrentLoading) { CurrentLoading = this; }

TFormLoading::~TFormLoading() {
  for (TComponent* component : FComponents) {
    component->FLoading = false;
    component->FScope = nullptr;
  }
  CurrentLoading = FOuter;
}

void TFormLoading::Forget(TComponent* Component) { std::erase(FComponents, Component); }

void TFormLoading::Loaded() {
  // The components made from here on (by a Loaded step) are no longer part of the building.
  CurrentLoading = FOuter;
  std::vector<TComponent*> components = std::move(FComponents);
  FComponents.clear();
  for (TComponent* component : components) component->FScope = nullptr;
  for (TComponent* component : components) component->Loaded();
}

}  // namespace QNSkin
