// Published-property access over Qt's meta-object system, as skin files and forms need it:
// property names found without regard to case (one lower-cased index per class, Qt's own lookup
// respects case), the VCL names of skin files mapped to Qt's (Caption, Hint, Glyph, Width ...),
// Qt value types that stand for VCL persistent objects (fonts, pictures, string lists, size
// limits) seen as sub-objects through adapters, strict text conversions (QVariant's are lenient:
// "12x" is no integer there either), and the owner-scoped component lookup of forms and frames.
// Everything here runs on the UI thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QMetaProperty>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QNCore/UEnumSet.h"

namespace QNSkin {

using QNCore::EnumSet;

// The kinds of published properties, in the platform's order; a Qt property gets the kind that
// its VCL counterpart would have (bool is an enumeration of False and True, QColor an integer
// of type TColor, QFont, pictures and string lists classes, other value types records).
enum class TTypeKind {
  tkUnknown, tkInteger, tkChar, tkEnumeration, tkFloat, tkString, tkSet, tkClass, tkMethod, tkWChar,
  tkLString, tkWString, tkVariant, tkArray, tkRecord, tkInterface, tkInt64, tkDynArray, tkUString,
  tkClassRef, tkPointer, tkProcedure, tkMRecord
};
using TTypeKinds = EnumSet<TTypeKind>;

// Orders texts the way QNUtils::SameText compares them (A-Z folded), for lists by name.
struct TrtTextLess {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const;
};

// The kind's name from tkUnknown to tkDynArray; "" for the later kinds.
std::string TypeKindToStr(TTypeKind Kind);

// --- strict conversions (each raises QNUtils::EConvertError for a text it does not accept) ---

// A VCL colour: $00BBGGRR, or a system colour ($FF0000nn, nn the colour's index) resolved
// against the application's palette.
using TColor = std::int32_t;
// A standard colour identifier (clRed, clBtnFace ..., case ignored) or an integer: decimal, or
// hexadecimal after "$" in $BBGGRR order.
TColor StringToColor(std::string_view Text);
// The identifier of a standard colour, else "$" and eight hexadecimal digits.
std::string ColorToString(TColor Color);
QColor ColorToQColor(TColor Color);
TColor QColorToColor(const QColor& Color);
// A decimal integer literal (sign allowed) or a hexadecimal one after "$" or "0x"; nothing else,
// not even blanks.
std::int64_t StrToInt64Strict(std::string_view Text);
// A decimal number with "." as its separator and an optional exponent.
double StrToFloatStrict(std::string_view Text);

// --- sub-object adapters ---

// A font as VCL has it: the face and its metrics, styles, pitch, colour and character set. It
// is the font of a skin and, through TrtFontAdapter, the font of a widget. Qt fonts are
// Unicode: the character set is kept and given back, but chooses no glyphs.
class TFont : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Name READ GetName WRITE SetName)
  Q_PROPERTY(int Size READ GetSize WRITE SetSize)
  Q_PROPERTY(int Height READ GetHeight WRITE SetHeight)
  Q_PROPERTY(QColor Color READ GetColor WRITE SetColor)
  Q_PROPERTY(TFontStyles Style READ GetStyle WRITE SetStyle)
  Q_PROPERTY(TFontPitch Pitch READ GetPitch WRITE SetPitch)
  Q_PROPERTY(uchar Charset READ GetCharset WRITE SetCharset)

 public:
  enum TFontStyle { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
  Q_DECLARE_FLAGS(TFontStyles, TFontStyle)
  Q_FLAG(TFontStyles)
  enum TFontPitch { fpDefault, fpVariable, fpFixed };
  Q_ENUM(TFontPitch)

  // The application's font in the window-text colour, DEFAULT_CHARSET (1).
  TFont();

  QString GetName() const { return FFont.family(); }
  void SetName(const QString& Value);
  // Points. A size of 0 or below keeps the current size: Qt has no such font.
  int GetSize() const;
  void SetSize(int Value);
  // A negative height is a pixel size; a positive one the cell height in pixels, which Qt cannot
  // tell from the character height and takes as the pixel size; 0 keeps the current height.
  int GetHeight() const;
  void SetHeight(int Value);
  QColor GetColor() const { return FColor; }
  void SetColor(const QColor& Value);
  TFontStyles GetStyle() const;
  void SetStyle(TFontStyles Value);
  TFontPitch GetPitch() const { return FPitch; }
  void SetPitch(TFontPitch Value);
  uchar GetCharset() const { return FCharset; }
  void SetCharset(uchar Value);

  const QFont& GetFont() const { return FFont; }
  // Copies Source's face, metrics, styles, pitch, colour and character set.
  void Assign(const TFont& Source);

 protected:
  // Run after every change; an adapter writes the font back to its object here.
  virtual void Changed() {}
  QFont FFont;
  QColor FColor;
  TFontPitch FPitch = fpDefault;
  uchar FCharset = 1;
};

// The QFont property Property of Instance seen as a TFont, read at creation and written back
// after every change; for a widget the colour is the palette's text colour.
class TrtFontAdapter final : public TFont {
  Q_OBJECT
 public:
  TrtFontAdapter(QObject* Instance, const QMetaProperty& Property);

 protected:
  void Changed() override;

 private:
  QPointer<QObject> FInstance;
  QMetaProperty FProperty;
};

// A string list (Lines of a text editor, Items of a combo box or list, a QStringList property):
// its whole text, lines separated by CR, LF or CR LF.
class TrtStrings final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Text READ GetText WRITE SetText)
 public:
  // Over a QStringList or QString property of Instance, or (Property invalid) over the items
  // of a QComboBox or QListWidget.
  TrtStrings(QObject* Instance, const QMetaProperty& Property);
  QString GetText() const;
  void SetText(const QString& Value);

 private:
  QPointer<QObject> FInstance;
  QMetaProperty FProperty;
};

// A picture (Glyph, Picture, or any QPixmap, QIcon or QImage property).
class TrtGraphic final : public QObject {
  Q_OBJECT
 public:
  TrtGraphic(QObject* Instance, const QMetaProperty& Property);
  void SetGraphic(const QPixmap& Value);

 private:
  QPointer<QObject> FInstance;
  QMetaProperty FProperty;
};

// A widget's size limits as VCL's Constraints: 0 means no limit.
class TrtSizeConstraints final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int MinWidth READ GetMinWidth WRITE SetMinWidth)
  Q_PROPERTY(int MinHeight READ GetMinHeight WRITE SetMinHeight)
  Q_PROPERTY(int MaxWidth READ GetMaxWidth WRITE SetMaxWidth)
  Q_PROPERTY(int MaxHeight READ GetMaxHeight WRITE SetMaxHeight)
 public:
  explicit TrtSizeConstraints(QWidget* Instance) : FInstance(Instance) {}
  int GetMinWidth() const;
  void SetMinWidth(int Value);
  int GetMinHeight() const;
  void SetMinHeight(int Value);
  int GetMaxWidth() const;
  void SetMaxWidth(int Value);
  int GetMaxHeight() const;
  void SetMaxHeight(int Value);

 private:
  QPointer<QWidget> FInstance;
};

// --- the property view ---

// One published property of a class: a Qt property (found under its own name or under the VCL
// name that stands for it) or a VCL property that Qt keeps elsewhere (Width, Items, Constraints
// ...), read and written through an accessor.
struct TrtPropInfo {
  std::string Name;       // as published (the VCL name where it maps one)
  int MetaIndex = -1;     // index in the class's QMetaObject, or -1 for an accessor
  TTypeKind Kind = TTypeKind::tkUnknown;
  std::string TypeName;   // "TColor" for colours, else Qt's type name
  // Accessor properties: Read and Write of scalar ones, or the adapter of class ones.
  QVariant (*Read)(QObject*) = nullptr;
  void (*Write)(QObject*, const QVariant&) = nullptr;
  std::unique_ptr<QObject> (*Adapter)(QObject*) = nullptr;
  QMetaType Type;                         // the value's type (none for accessor classes)
  const QMetaObject* ClassType = nullptr;  // the class of a tkClass property's object
};

class TrtProperty {
 public:
  // The property Info of Instance, or of the class only (Instance null).
  TrtProperty(const QMetaObject& Class, const TrtPropInfo& Info, QObject* Instance);
  // The property PropName (case ignored) of AObject; raises EConvertError when it publishes none.
  TrtProperty(QObject* AObject, std::string_view PropName);
  TrtProperty(const QMetaObject& AClass, std::string_view PropName);
  TrtProperty(const TrtProperty&) = delete;
  TrtProperty& operator=(const TrtProperty&) = delete;
  ~TrtProperty();

  QObject* GetInstance() const { return FInstance; }
  const QMetaObject& GetObjClassType() const { return *FClass; }
  const TrtPropInfo& GetPropInfo() const { return *FInfo; }
  const std::string& GetName() const { return FInfo->Name; }
  TTypeKind GetKind() const { return FInfo->Kind; }
  const std::string& GetTypeName() const { return FInfo->TypeName; }
  bool GetReadOnly() const;
  bool GetIsStored() const;
  // The class of the object a tkClass property holds (an adapter's for Qt value types).
  const QMetaObject* GetPropClassType() const;
  // True for the sub-objects that are no components of their own (the adapters).
  bool GetIsDelegate() const;
  // Value names of an enumeration from its lowest value up; a set's member names with their values.
  std::vector<std::string> GetEnumNames() const;
  std::vector<std::pair<std::string, int>> GetSetNames() const;
  int GetMaxStringLen() const;

  std::int64_t GetAsInt64() const;
  void SetAsInt64(std::int64_t Value);
  int GetAsInteger() const { return static_cast<int>(GetAsInt64()); }
  void SetAsInteger(int Value) { SetAsInt64(Value); }
  double GetAsFloat() const;
  void SetAsFloat(double Value);
  // Enumerations by value name, sets as "[a,b]", colours by ColorToString, numbers in decimal.
  std::string GetAsString() const;
  // The reverse, strictly: an enumeration's value name (case ignored), a set's member names
  // separated by commas, optionally in square brackets, a colour text, an integer or number
  // literal, a single character.
  void SetAsString(std::string_view Value);
  QVariant GetAsVariant() const;
  // A value of the property's own type is written as it is; a text goes through SetAsString;
  // a null value or one that Qt cannot convert exactly raises EConvertError.
  void SetAsVariant(const QVariant& Value);
  // The object of a tkClass property: the QObject it holds, or its adapter (owned by this
  // property object); null when unassigned.
  QObject* GetAsObject();
  // Raises EConvertError for an unknown member name; asserts for a property that is no set.
  bool SetHasMember(std::string_view MemberStr) const;
  void VerifyWritable() const;

 private:
  QObject* Object() const;
  QMetaProperty Meta() const;
  std::int64_t ParseEnumValue(std::string_view Value) const;
  void Write(const QVariant& Value);

  const QMetaObject* FClass;
  const TrtPropInfo* FInfo;  // in its class's index, which lives as long as the process
  QObject* FInstance;
  std::unique_ptr<QObject> FAdapter;
};

struct TrtClassIndex;

// The published properties of one object (or of a class without instance), sorted by name; the
// visible ones are those of the kinds in VisiblePropKinds (all when empty) whose lower-cased
// name is no stop name. Property objects are made on first access and kept until the view is
// rebuilt.
class TrtWrapper {
 public:
  explicit TrtWrapper(QObject* AObject, TTypeKinds PropKinds = {}, std::vector<std::string> StopNames = {});
  explicit TrtWrapper(const QMetaObject& AClass, TTypeKinds PropKinds = {}, std::vector<std::string> StopNames = {});
  TrtWrapper(const TrtWrapper&) = delete;
  TrtWrapper& operator=(const TrtWrapper&) = delete;
  ~TrtWrapper();

  QObject* GetObjInstance() const { return FInstance; }
  void SetObjInstance(QObject* Value);
  TTypeKinds GetVisiblePropKinds() const { return FKinds; }
  void SetVisiblePropKinds(TTypeKinds Value);
  const std::vector<std::string>& GetStopNames() const { return FStopNames; }
  void SetStopNames(std::vector<std::string> Value);

  int GetAllCount() const;
  int GetCount() const { return static_cast<int>(FVisible.size()); }
  TrtProperty& GetItemByIndex(int Index);
  // The visible property Name (case ignored), or null.
  TrtProperty* GetItemByName(std::string_view Name);
  // Whether the class publishes Name, whatever the kinds and stop names.
  bool HasProperty(std::string_view Name) const;

 private:
  void Initialize();
  TrtProperty& Item(std::size_t AllIndex);

  const QMetaObject* FClass;
  QObject* FInstance;
  TTypeKinds FKinds;
  std::vector<std::string> FStopNames;
  const TrtClassIndex* FIndex = nullptr;
  std::vector<std::size_t> FVisible;  // positions in the class index
  std::map<std::size_t, std::unique_ptr<TrtProperty>> FItems;
};

// The property's GetAsString / SetAsString; the object must publish Name.
std::string GetPropertyString(QObject* AObject, std::string_view Name);
void SetPropertyString(QObject* AObject, std::string_view Name, std::string_view Value);
// For every visible property of Source that Dest shows under the same name (case ignored) and
// can write, Dest's value := Source's value (kinds and stop names apply to both views).
void AssignPublishedProps(QObject* Source, QObject* Dest, TTypeKinds PropKinds);
void AssignSomePublishedProps(QObject* Source, QObject* Dest, TTypeKinds PropKinds,
                              const std::vector<std::string>& StopNames);

// --- components and owners ---

// Owners are the forms (top-level widgets), the frames and the data modules: the classes that
// declare Q_CLASSINFO("rtOwner", "true"). An owner owns the named objects below it down to, and
// including, the next owners; so the wizard's seven frames may each own a LabTitle.
bool rtIsOwner(const QObject* AObject);
// The nearest owner above AObject, or null.
QObject* rtOwnerOf(const QObject* AObject);
// The named objects that Owner owns directly, level by level below it, each level in creation
// order.
std::vector<QObject*> rtOwnedComponents(const QObject* Owner);
// Those of them named Name (case ignored); none for an object that is no owner.
std::vector<QObject*> rtFindOwnedComponents(const QObject* Owner, std::string_view Name);

// Data modules (owners without a window) make themselves known to the application's component
// lookup; one unregisters itself when it is destroyed.
void rtRegisterDataModule(QObject* DataModule);
// The application's components: the top-level windows, then the registered data modules.
std::vector<QObject*> rtApplicationComponents();
// The form named Name (case ignored; not an embedded frame), else the component of that name
// that a form owns; then the data modules the same way; null when nothing matches.
QObject* rtFindGlobalComponent(std::string_view Name);
// Every form and data module and every component each of them owns directly, each once.
std::vector<QObject*> rtGlobalComponentList();

class TFormLoading;

// What reading a form definition gave VCL components: a component made while its owner is
// being built is loading until the building ends; then its Loaded step runs.
class TComponent : public QObject {
  Q_OBJECT
 public:
  // A child of AOwner; loading when made inside a TFormLoading scope.
  explicit TComponent(QObject* AOwner);
  ~TComponent() override;
  bool GetLoading() const { return FLoading; }
  // Ends loading; overrides call this first.
  virtual void Loaded() { FLoading = false; }

 private:
  friend class TFormLoading;
  bool FLoading = false;
  TFormLoading* FScope = nullptr;
};

// The building of one form or frame in its constructor: the components made while it lives are
// loading, and Loaded() ends the building with their Loaded steps, in creation order. A scope
// left without Loaded (the constructor raised) ends their loading without them.
class TFormLoading {
 public:
  TFormLoading();
  TFormLoading(const TFormLoading&) = delete;
  TFormLoading& operator=(const TFormLoading&) = delete;
  ~TFormLoading();
  void Loaded();

 private:
  friend class TComponent;
  void Forget(TComponent* Component);
  std::vector<TComponent*> FComponents;
  TFormLoading* FOuter;
};

}  // namespace QNSkin

Q_DECLARE_OPERATORS_FOR_FLAGS(QNSkin::TFont::TFontStyles)
