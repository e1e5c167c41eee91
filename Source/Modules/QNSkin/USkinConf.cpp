#include "QNSkin/USkinConf.h"

#include <QBitmap>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>

#include <filesystem>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UIniFile.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNSkin {

using QNUtils::EConvertError;
using QNUtils::SameText;

namespace {

TColorBitsSource& ColorBitsSource() {
  static TColorBitsSource source;
  return source;
}

bool StartsWithText(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// The reader of each picture format, by file extension; the metafile formats have none here.
const char* ReaderFormat(const std::string& FileName) {
  const std::string extension = std::filesystem::path(FileName).extension().string();
  if (SameText(extension, ".bmp")) return "bmp";
  if (SameText(extension, ".jpg") || SameText(extension, ".jpeg")) return "jpeg";
  if (SameText(extension, ".ico")) return "ico";
  if (SameText(extension, ".png")) return "png";
  return nullptr;
}

std::optional<QPixmap> LoadGraphic(const std::string& FileName) {
  const char* format = ReaderFormat(FileName);
  if (!format) return std::nullopt;
  QFile file(QString::fromStdString(FileName));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&file, format);
  // The extension decides, as it chooses the graphic class: a ".png" holding a JPEG is damaged.
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return QPixmap::fromImage(image);
}

// Key/value pairs of one section, looked up without case.
class TSectionValues {
 public:
  TSectionValues(const QNUtils::TIniFile& File, const std::string& Section)
      : FValues(File.ReadSectionValues(Section)) {
    for (const auto& [key, value] : FValues) FByKey.emplace(key, &value);
  }
  const std::vector<QNUtils::TIniFile::TKeyValue>& All() const { return FValues; }
  const std::string* Find(const std::string& Key) const {
    const auto found = FByKey.find(Key);
    return found == FByKey.end() ? nullptr : found->second;
  }

 private:
  std::vector<QNUtils::TIniFile::TKeyValue> FValues;
  std::map<std::string, const std::string*, TrtTextLess> FByKey;
};

}  // namespace

void SetScreenColorBitsSource(TColorBitsSource Source) { ColorBitsSource() = std::move(Source); }

int ScreenColorBits() {
  if (ColorBitsSource()) return ColorBitsSource()();
  const QScreen* screen = qApp ? QGuiApplication::primaryScreen() : nullptr;
  return screen ? screen->depth() : 32;
}

const QPixmap* TSkinImage::GetGraphic() const {
  if (!FHi && !FLo) {
    if (ScreenColorBits() > 8 && !FHiFileName.empty()) FHi = LoadGraphic(FHiFileName);
    if (!FHi && !FLoFileName.empty()) FLo = LoadGraphic(FLoFileName);
  }
  return FHi ? &*FHi : FLo ? &*FLo : nullptr;
}

TSkinConf::TSkinConf(const std::string& FileName, const std::string& Lang) : FLang(Lang) {
  // Absolute once, so that no later change of the current folder moves the pictures.
  FBaseDir = std::filesystem::absolute(FileName).parent_path().string();
  if (FBaseDir.empty() || FBaseDir.back() != '/') FBaseDir += '/';
  const QNUtils::TIniFile file(FileName);
  std::vector<std::string> sections = file.ReadSections();
  auto take = [&](std::string_view Name) {
    const auto found = std::find_if(sections.begin(), sections.end(),
                                    [&](const std::string& Section) { return SameText(Section, Name); });
    if (found == sections.end()) return false;
    sections.erase(found);
    return true;
  };
  if (take("Fonts")) LoadFonts(file, "Fonts");
  if (take("Images")) LoadImages(file, "Images");
  for (const std::string& section : sections) {
    if (section.find('.') == std::string::npos) LoadSection(file, section);
  }
}

TSkinConf::~TSkinConf() = default;

void TSkinConf::LoadFonts(const QNUtils::TIniFile& File, const std::string& Section) {
  DoLoadFonts(File, Section + "." + FLang);
  DoLoadFonts(File, Section);
}

void TSkinConf::DoLoadFonts(const QNUtils::TIniFile& File, const std::string& Section) {
  const TSectionValues values(File, Section);
  for (const auto& [name, face] : values.All()) {
    if (name.find('.') != std::string::npos || FFonts.count(name)) continue;
    TFont& font = FFonts.emplace(name, std::make_unique<TSkinFont>(name)).first->second->GetFont();
    for (const char* qualifier : {"Charset", "Color", "Pitch", "Style"}) {
      const std::string key = name + "." + qualifier;
      const std::string* value = values.Find(key);
      if (!value) continue;
      try {
        if (SameText(qualifier, "Color")) {
          font.SetColor(ColorToQColor(StringToColor(*value)));
        } else {
          SetPropertyString(&font, qualifier, *value);
        }
      } catch (const EConvertError& E) {
        throw EConvertError(E.Message() + " ([" + Section + "] " + key + ")");
      }
    }
    font.SetName(QString::fromStdString(face));
    // A height or size that is no integer keeps the current one.
    for (const char* metric : {"Height", "Size"}) {
      const std::string* value = values.Find(name + "." + metric);
      if (!value) continue;
      try {
        const std::int64_t number = StrToInt64Strict(*value);
        if (!std::in_range<int>(number)) continue;
        SameText(metric, "Height") ? font.SetHeight(static_cast<int>(number)) : font.SetSize(static_cast<int>(number));
      } catch (const EConvertError&) {
      }
    }
  }
}

void TSkinConf::LoadImages(const QNUtils::TIniFile& File, const std::string& Section) {
  DoLoadImages(File, Section + "." + FLang);
  DoLoadImages(File, Section);
}

std::string TSkinConf::FullPath(const std::string& FileName) const {
  if (FileName.empty()) return FileName;
  return (std::filesystem::path(FBaseDir) / FileName).lexically_normal().string();
}

void TSkinConf::DoLoadImages(const QNUtils::TIniFile& File, const std::string& Section) {
  const TSectionValues values(File, Section);
  auto path = [&](const std::string& Key) {
    const std::string* value = values.Find(Key);
    return value ? FullPath(*value) : std::string();
  };
  for (const auto& [key, value] : values.All()) {
    const std::string name = key.substr(0, key.find('.'));
    if (name.empty() || FImages.count(name)) continue;
    std::string lo = path(name + ".Lo"), hi = path(name + ".Hi");
    if (lo.empty()) {
      lo = path(name);
    } else if (hi.empty()) {
      hi = path(name);
    }
    FImages.emplace(name, std::make_unique<TSkinImage>(name, std::move(hi), std::move(lo)));
  }
}

void TSkinConf::LoadSection(const QNUtils::TIniFile& File, const std::string& Section) {
  TSection& entries = FSections[Section];
  DoLoadSection(File, Section + "." + FLang, entries);
  DoLoadSection(File, Section, entries);
}

void TSkinConf::DoLoadSection(const QNUtils::TIniFile& File, const std::string& Section, TSection& Entries) {
  for (const auto& [key, value] : File.ReadSectionValues(Section)) {
    if (Entries.ByName.count(key)) continue;
    auto entry = std::make_unique<TSkinProperty>();
    entry->Name = key;
    bool bound = false;
    // A blank after a prefix is part of the name: "#image: Logo" names no image "Logo".
    if (StartsWithText(value, "#font:")) {
      const auto font = FFonts.find(std::string_view(value).substr(6));
      if (font != FFonts.end()) entry->Font = font->second.get();
      bound = entry->Font != nullptr;
    } else if (StartsWithText(value, "#image:")) {
      const auto image = FImages.find(std::string_view(value).substr(7));
      if (image != FImages.end()) entry->Image = image->second.get();
      bound = entry->Image != nullptr;
    } else if (StartsWithText(value, "#msg:")) {
      entry->Value = QNUtils::ResMsg(std::string_view(value).substr(5));
      bound = true;
    }
    if (!bound) entry->Value = value;
    Entries.ByName.emplace(key, entry.get());
    Entries.Entries.push_back(std::move(entry));
  }
}

const TSkinProperty* TSkinConf::GetProperty(std::string_view Section, std::string_view Name) const {
  const auto section = FSections.find(Section);
  if (section == FSections.end()) return nullptr;
  const auto entry = section->second.ByName.find(Name);
  return entry == section->second.ByName.end() ? nullptr : entry->second;
}

const TSkinFont* TSkinConf::GetFont(std::string_view Section, std::string_view Name) const {
  const TSkinProperty* entry = GetProperty(Section, Name);
  return entry ? entry->Font : nullptr;
}

const TSkinImage* TSkinConf::GetImage(std::string_view Section, std::string_view Name) const {
  const TSkinProperty* entry = GetProperty(Section, Name);
  return entry ? entry->Image : nullptr;
}

std::string TSkinConf::GetValue(std::string_view Section, std::string_view Name) const {
  const TSkinProperty* entry = GetProperty(Section, Name);
  return entry && entry->Value ? *entry->Value : std::string();
}

const QPixmap* TSkinConf::GetGraphic(std::string_view Section, std::string_view Name) const {
  const TSkinImage* image = GetImage(Section, Name);
  return image ? image->GetGraphic() : nullptr;
}

void TSkinConf::FillImageList(TSkinImageList& List, std::string_view Section,
                              std::span<const std::string_view> Images) const {
  bool first = true;
  for (const std::string_view name : Images) {
    const QPixmap* graphic = GetGraphic(Section, name);
    if (!graphic) continue;
    if (first) {
      List.Width = graphic->width();
      List.Height = graphic->height();
      first = false;
    }
    const QImage bitmap = graphic->toImage().convertToFormat(QImage::Format_RGB32);
    QPixmap masked = QPixmap::fromImage(bitmap);
    masked.setMask(masked.createMaskFromColor(bitmap.pixelColor(0, bitmap.height() - 1), Qt::MaskInColor));
    List.Images.push_back(std::move(masked));
  }
}

void TSkinConf::Push(QObject* Obj, std::string_view Name) const {
  const auto section = FSections.find(Name);
  if (section == FSections.end()) return;
  for (const auto& entry : section->second.Entries) {
    std::vector<std::string_view> segments;
    std::string_view rest = entry->Name;
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      segments.push_back(rest.substr(0, dot));
    }
    segments.push_back(rest);
    try {
      DoPush(Obj, *entry, segments, 0);
    } catch (const EConvertError& E) {
      throw EConvertError(E.Message() + " (skin section [" + std::string(Name) + "], entry " + entry->Name + ")");
    }
  }
}

// Each entry is resolved once along its path, which gives what applying the whole section
// again at every level of descent would give.
void TSkinConf::DoPush(QObject* Obj, const TSkinProperty& Entry, const std::vector<std::string_view>& Segments,
                       std::size_t Level) const {
  if (Level >= Segments.size()) return;
  TrtWrapper view(Obj);
  if (TrtProperty* property = view.GetItemByName(Segments[Level])) {
    Assign(*property, Entry, Segments, Level);
    return;
  }
  for (QObject* owned : rtFindOwnedComponents(Obj, Segments[Level])) DoPush(owned, Entry, Segments, Level + 1);
}

void TSkinConf::Assign(TrtProperty& Property, const TSkinProperty& Entry, const std::vector<std::string_view>& Segments,
                       std::size_t Level) const {
  const std::string text = Entry.Value.value_or(std::string());
  switch (Property.GetKind()) {
    case TTypeKind::tkInteger:  // colours by name or number, other integers strictly
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkSet:
      Property.SetAsString(text);
      break;
    case TTypeKind::tkClass: {
      QObject* object = Property.GetAsObject();
      if (!object) break;
      auto* font = qobject_cast<TFont*>(object);
      auto* graphic = qobject_cast<TrtGraphic*>(object);
      const QPixmap* picture = Entry.Image ? Entry.Image->GetGraphic() : nullptr;
      if (font && Entry.Font) {
        font->Assign(Entry.Font->GetFont());
      } else if (graphic && picture) {
        graphic->SetGraphic(*picture);
      } else if (auto* strings = qobject_cast<TrtStrings*>(object)) {
        strings->SetText(QString::fromStdString(QNUtils::Expand(text)));
      } else {
        DoPush(object, Entry, Segments, Level + 1);
      }
      break;
    }
    case TTypeKind::tkChar: case TTypeKind::tkFloat: case TTypeKind::tkString: case TTypeKind::tkWChar:
    case TTypeKind::tkLString: case TTypeKind::tkWString: case TTypeKind::tkVariant: case TTypeKind::tkInt64:
    case TTypeKind::tkUString:
      Property.SetAsVariant(Entry.Value ? QVariant(QString::fromStdString(*Entry.Value)) : QVariant());
      break;
    default:
      break;
  }
}

}  // namespace QNSkin
