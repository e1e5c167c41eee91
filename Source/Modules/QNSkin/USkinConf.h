// The loaded form of one skin file for one language: named fonts, named images and one ordered
// property list per owner section (form, frame or other object), and the applying of a section
// onto an object and what it owns (Push). Skin files are INI files beside the programs; their
// format, the language variants ("Main.fr" before "Main") and the entry values ("#font:",
// "#image:", "#msg:" or plain text) are those of the skin file description.
// UI thread only: pictures are Qt pixmaps, loaded on first use.
#pragma once

#include <QPixmap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "RTTI/clRTTI.h"

namespace QNUtils {
class TIniFile;
}

namespace QNSkin {

// The screen's colour depth in bits per pixel, which chooses between the Hi and Lo pictures.
// By default the primary screen's; a test sets its own (and null restores the default).
using TColorBitsSource = std::function<int()>;
void SetScreenColorBitsSource(TColorBitsSource Source);
int ScreenColorBits();

class TSkinFont {
 public:
  explicit TSkinFont(std::string Name) : FName(std::move(Name)) {}
  const std::string& GetName() const { return FName; }
  TFont& GetFont() { return FFont; }
  const TFont& GetFont() const { return FFont; }

 private:
  std::string FName;
  TFont FFont;
};

class TSkinImage {
 public:
  TSkinImage(std::string Name, std::string HiFileName, std::string LoFileName)
      : FName(std::move(Name)), FHiFileName(std::move(HiFileName)), FLoFileName(std::move(LoFileName)) {}
  const std::string& GetName() const { return FName; }
  // Full paths, or "".
  const std::string& GetHiFileName() const { return FHiFileName; }
  const std::string& GetLoFileName() const { return FLoFileName; }
  // The picture to show, or null: on a display of more than 256 colours the Hi picture when it
  // loads, else the Lo one. Loaded on first use; when neither loads, the next call tries again.
  // A file that cannot be read or decoded, or whose extension has no reader (".wmf" and ".emf"
  // among them), gives no picture and no error.
  const QPixmap* GetGraphic() const;

 private:
  std::string FName, FHiFileName, FLoFileName;
  mutable std::optional<QPixmap> FHi, FLo;
};

// One entry of an owner section: exactly one of a text value, a skin font and a skin image.
struct TSkinProperty {
  std::string Name;
  std::optional<std::string> Value;  // null when the entry refers to a font or an image
  const TSkinFont* Font = nullptr;
  const TSkinImage* Image = nullptr;
};

// Pictures of tool bars and trees: the size of the first picture added, and the pictures, each
// masked by the colour of its bottom-left pixel.
struct TSkinImageList {
  int Width = 0;
  int Height = 0;
  std::vector<QPixmap> Images;
};

class TSkinConf {
 public:
  // Loads FileName for the language Lang. A missing file gives an empty configuration; a file
  // that cannot be read or is too large raises QNUtils::EInOutError; a font qualifier whose
  // value does not convert (Charset, Color, Pitch, Style) raises QNUtils::EConvertError.
  TSkinConf(const std::string& FileName, const std::string& Lang);
  TSkinConf(const TSkinConf&) = delete;
  TSkinConf& operator=(const TSkinConf&) = delete;
  ~TSkinConf();

  const std::string& GetLang() const { return FLang; }
  // The skin file's folder (absolute) with its trailing "/": relative picture names are joined to it.
  const std::string& GetBaseDir() const { return FBaseDir; }

  // Lookups of owner sections; none (or "") for a missing section or entry.
  const TSkinProperty* GetProperty(std::string_view Section, std::string_view Name) const;
  const TSkinFont* GetFont(std::string_view Section, std::string_view Name) const;
  const TSkinImage* GetImage(std::string_view Section, std::string_view Name) const;
  // The entry's text; "" for a font or image entry.
  std::string GetValue(std::string_view Section, std::string_view Name) const;
  const QPixmap* GetGraphic(std::string_view Section, std::string_view Name) const;
  // Appends the pictures of the entries Images of Section, skipping those without one; the
  // first one found sets the list's size. The list is not cleared first.
  void FillImageList(TSkinImageList& List, std::string_view Section, std::span<const std::string_view> Images) const;
  // Applies the owner section Name onto Obj and the components it owns: each entry's dotted
  // path walks published properties (names without case) and owned components; unknown names
  // are skipped. A value that does not convert for its property raises QNUtils::EConvertError
  // (naming the section and entry); the entries before it stay applied.
  void Push(QObject* Obj, std::string_view Name) const;

 private:
  struct TSection {
    std::vector<std::unique_ptr<TSkinProperty>> Entries;  // in the order of the skin file description
    std::map<std::string, const TSkinProperty*, TrtTextLess> ByName;
  };

  void LoadFonts(const QNUtils::TIniFile& File, const std::string& Section);
  void DoLoadFonts(const QNUtils::TIniFile& File, const std::string& Section);
  void LoadImages(const QNUtils::TIniFile& File, const std::string& Section);
  void DoLoadImages(const QNUtils::TIniFile& File, const std::string& Section);
  void LoadSection(const QNUtils::TIniFile& File, const std::string& Section);
  void DoLoadSection(const QNUtils::TIniFile& File, const std::string& Section, TSection& Entries);
  std::string FullPath(const std::string& FileName) const;
  void DoPush(QObject* Obj, const TSkinProperty& Entry, const std::vector<std::string_view>& Segments,
              std::size_t Level) const;
  void Assign(TrtProperty& Property, const TSkinProperty& Entry, const std::vector<std::string_view>& Segments,
              std::size_t Level) const;

  std::string FLang;
  std::string FBaseDir;
  std::map<std::string, std::unique_ptr<TSkinFont>, TrtTextLess> FFonts;
  std::map<std::string, std::unique_ptr<TSkinImage>, TrtTextLess> FImages;
  std::map<std::string, TSection, TrtTextLess> FSections;
};

}  // namespace QNSkin
