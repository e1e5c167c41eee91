// File filters: name masks and a minimum last-write date, built from the profile's filter text
// (entries separated by "|"; ":DMIN:YYYYMMDD" is a date entry, any other non-empty entry a mask).
// One list is shared by every node of a shell view. Not thread-safe, as the view.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNUtils/UExceptions.h"

namespace QNShellHelper {

using QNUtils::Exception;
QN_DECLARE_EXCEPTION(EMaskException, Exception);

// A file mask, compiled once. The rules: the whole name must match; letters compare without case
// (any letter, by its Unicode upper case); "*" is any run of characters, "?" one character (a
// UTF-16 unit), "[a-c]" one of a set, "[!a-c]" one not in it. Matching time grows with name
// length times mask length, never more (no backtracking over several stars).
class TFileMask {
 public:
  // Raises EMaskException for an unclosed set.
  explicit TFileMask(std::string_view Mask);
  bool Matches(std::string_view Name) const;

 private:
  // One position of the mask; letters kept in upper case.
  struct TToken {
    enum class TKind { Literal, AnyChar, AnyRun, Set };
    explicit TToken(TKind AKind, char16_t AChar = 0) : Kind(AKind), Char(AChar) {}
    bool Matches(char16_t C) const;

    TKind Kind;
    char16_t Char;
    std::vector<std::pair<char16_t, char16_t>> Ranges;
    bool Negated = false;
  };
  std::vector<TToken> FTokens;
};

bool MatchesMask(std::string_view Name, std::string_view Mask);

// Rejects the files whose name matches the mask. A bad mask raises from Accept.
class TPatternFilter final : public IPatternFilter {
 public:
  explicit TPatternFilter(std::string Pattern) : FPattern(std::move(Pattern)) {}
  bool Accept(IShellFile& File) override;
  std::string Get_Pattern() override { return FPattern; }
  void Set_Pattern(const std::string& Value) override {
    FPattern = Value;
    FMask.reset();
  }

 private:
  std::string FPattern;
  std::shared_ptr<const TFileMask> FMask;  // compiled on first use
};

// Rejects the files last written (UTC) before the pivot date; a file without date is kept.
class TDateMinFilter final : public IDateMinFilter {
 public:
  explicit TDateMinFilter(TDateTime PivotDate);
  bool Accept(IShellFile& File) override;
  TDateTime Get_Date() override { return FPivotDate; }
  void Set_Date(TDateTime Value) override;

 private:
  TDateTime FPivotDate;
};

class IFilters {
 public:
  virtual ~IFilters() = default;
  // Raises EArgumentOutOfRangeException for an index outside the list.
  virtual IFileFilterPtr Get_Filters(int Index) = 0;
  virtual void AddFilter(const IFileFilterPtr& Filter) = 0;
  virtual void DeleteFilter(int Index) = 0;
  virtual int Get_FiltersCount() = 0;
  // Appends the filters of the filter text; a date entry that is no calendar date adds nothing.
  virtual void AddPatternFilters(const std::string& Patterns) = 0;
  virtual void ClearFilters() = 0;
};

class TFilters final : public IFilters {
 public:
  IFileFilterPtr Get_Filters(int Index) override;
  void AddFilter(const IFileFilterPtr& Filter) override;
  void DeleteFilter(int Index) override;
  int Get_FiltersCount() override { return static_cast<int>(FFilters.size()); }
  void AddPatternFilters(const std::string& Patterns) override;
  void ClearFilters() override { FFilters.clear(); }

 private:
  std::vector<IFileFilterPtr> FFilters;
};

// The filter decision of one file: the first filter that does not accept it rejects it; a filter
// that raises keeps the file (logged at Error).
bool IsFiltered(IFilters& Filters, IShellFile& File);

}  // namespace QNShellHelper
