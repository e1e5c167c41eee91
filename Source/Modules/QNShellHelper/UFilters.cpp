#include "QNShellHelper/UFilters.h"

#include <locale.h>
#include <wctype.h>

#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UTextCodec.h"

namespace QNShellHelper {
namespace {

constexpr std::string_view DateEntryPrefix = ":DMIN:";

// Every letter compares without case in a mask, not only A-Z ("*.été" matches "PHOTO.ÉTÉ"): the
// simple upper case of the Unicode tables; a character of a surrogate pair stays as it is.
char16_t UpCase(char16_t C) {
  if (C < 0x80) return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 32) : C;
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!unicode || (C >= 0xD800 && C <= 0xDFFF)) return C;
  const wint_t upper = towupper_l(C, unicode);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : C;
}

// Strict decimal digits, 0 otherwise: a date entry with letters is no date.
int DecimalOrZero(std::string_view Text) {
  if (Text.empty()) return 0;
  int value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

bool TFileMask::TToken::Matches(char16_t C) const {
  switch (Kind) {
    case TKind::Literal:
      return UpCase(C) == Char;
    case TKind::AnyChar:
      return true;
    case TKind::Set: {
      const char16_t c = UpCase(C);
      bool inSet = false;
      for (const auto& [low, high] : Ranges) inSet = inSet || (c >= low && c <= high);
      return inSet != Negated;
    }
    case TKind::AnyRun:
      break;
  }
  return false;
}

TFileMask::TFileMask(std::string_view Mask) {
  const std::u16string mask = QNUtils::Utf8ToUtf16(Mask);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const char16_t c = mask[i];
    if (c == u'*') {
      // Consecutive stars are one.
      if (FTokens.empty() || FTokens.back().Kind != TToken::TKind::AnyRun) FTokens.emplace_back(TToken::TKind::AnyRun);
    } else if (c == u'?') {
      FTokens.emplace_back(TToken::TKind::AnyChar);
    } else if (c == u'[') {
      TToken set(TToken::TKind::Set);
      std::size_t j = i + 1;
      if (j < mask.size() && mask[j] == u'!') {
        set.Negated = true;
        ++j;
      }
      while (j < mask.size() && mask[j] != u']') {
        const char16_t low = UpCase(mask[j]);
        char16_t high = low;
        if (j + 2 < mask.size() && mask[j + 1] == u'-' && mask[j + 2] != u']') {
          high = UpCase(mask[j + 2]);
          j += 2;
        }
        set.Ranges.emplace_back(low, high);
        ++j;
      }
      if (j >= mask.size()) {
        throw EMaskException(QNUtils::Format("'%s' is an invalid mask at (%d)", Mask, static_cast<int>(i) + 1));
      }
      FTokens.push_back(std::move(set));
      i = j;
    } else {
      FTokens.emplace_back(TToken::TKind::Literal, UpCase(c));
    }
  }
}

bool TFileMask::Matches(std::string_view Name) const {
  const std::u16string name = QNUtils::Utf8ToUtf16(Name);
  // Greedy walk that only ever returns to the last star: what the earlier stars matched can be
  // kept, since any later placement of them is covered by the last one.
  std::size_t n = 0, t = 0;
  std::size_t starToken = std::string::npos, starName = 0;
  while (n < name.size()) {
    if (t < FTokens.size() && FTokens[t].Kind == TToken::TKind::AnyRun) {
      starToken = t++;
      starName = n;
    } else if (t < FTokens.size() && FTokens[t].Matches(name[n])) {
      ++t;
      ++n;
    } else if (starToken != std::string::npos) {
      t = starToken + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (t < FTokens.size() && FTokens[t].Kind == TToken::TKind::AnyRun) ++t;
  return t == FTokens.size();
}

bool MatchesMask(std::string_view Name, std::string_view Mask) { return TFileMask(Mask).Matches(Name); }

bool TPatternFilter::Accept(IShellFile& File) {
  if (!FMask) FMask = std::make_shared<const TFileMask>(FPattern);
  return !FMask->Matches(File.Get_FileName());
}

TDateMinFilter::TDateMinFilter(TDateTime PivotDate) : FPivotDate() { Set_Date(PivotDate); }

void TDateMinFilter::Set_Date(TDateTime Value) {
  QNUtils::QNAssert(Value.Value != 0, "UFilters: the minimum date of a date filter must be set");
  FPivotDate = Value;
}

bool TDateMinFilter::Accept(IShellFile& File) {
  const TDateTime lastWrite = File.Get_LastWriteDate();
  if (lastWrite.Value == 0) return true;
  return QNUtils::DateTimeToMSecs(lastWrite) >= QNUtils::DateTimeToMSecs(FPivotDate);
}

IFileFilterPtr TFilters::Get_Filters(int Index) {
  if (Index < 0 || Index >= Get_FiltersCount()) {
    throw QNUtils::EArgumentOutOfRangeException(QNUtils::Format("List index out of bounds (%d)", Index));
  }
  return FFilters[static_cast<std::size_t>(Index)];
}

void TFilters::AddFilter(const IFileFilterPtr& Filter) { FFilters.push_back(Filter); }

void TFilters::DeleteFilter(int Index) {
  Get_Filters(Index);
  FFilters.erase(FFilters.begin() + Index);
}

void TFilters::AddPatternFilters(const std::string& Patterns) {
  std::string_view rest = Patterns;
  while (true) {
    const std::size_t bar = rest.find('|');
    const std::string_view entry = rest.substr(0, bar);
    if (entry.starts_with(DateEntryPrefix)) {
      const std::string_view date = entry.substr(DateEntryPrefix.size(), 8);
      const auto part = [&](std::size_t Start, std::size_t Count) {
        return DecimalOrZero(Start < date.size() ? date.substr(Start, Count) : std::string_view());
      };
      TDateTime pivot;
      if (QNUtils::TryEncodeDateTime(part(0, 4), part(4, 2), part(6, 2), 0, 0, 0, 0, pivot)) {
        AddFilter(std::make_shared<TDateMinFilter>(pivot));
      }
    } else if (!entry.empty()) {
      AddFilter(std::make_shared<TPatternFilter>(std::string(entry)));
    }
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
}

bool IsFiltered(IFilters& Filters, IShellFile& File) {
  for (int i = 0; i < Filters.Get_FiltersCount(); ++i) {
    try {
      if (!Filters.Get_Filters(i)->Accept(File)) return true;
    } catch (const std::exception& E) {
      // A broken filter must not drop files from the backup.
      QNUtils::TLogger::Error("Filtering error for file '%s' (%s) : file accepted file by safety measure",
                              File.Get_Path(), std::string(E.what()));
      return false;
    }
  }
  return false;
}

}  // namespace QNShellHelper
