#include "QNShellHelper/UFilters.h"

#include <gtest/gtest.h>

#include "QNUtils/ULogger.h"

using namespace QNShellHelper;
using QNUtils::TDateTime;

namespace {

// A file as the filters see it: a name and a last-write date.
class TFakeFile final : public IShellFile {
 public:
  TFakeFile(std::string Name, TDateTime LastWrite) : FName(std::move(Name)), FLastWrite(LastWrite) {}
  std::string Get_DisplayName() override { return FName; }
  std::string Get_Path() override { return "/data/" + FName; }
  int Icon(bool) override { return NO_ICON; }
  TDateTime Get_CreationDate() override { return FLastWrite; }
  TDateTime Get_LastWriteDate() override { return FLastWrite; }
  TDateTime Get_LastAccessDate() override { return FLastWrite; }
  std::uint32_t Get_Attributes() override { return 0; }
  IShellDirectoryPtr Get_Directory() override { return nullptr; }
  std::string Get_DisplayType() override { return {}; }
  bool Refresh() override { return true; }
  std::string Get_FileName() override { return FName; }
  std::int64_t Get_Size() override { return 0; }
  TDateTime Get_LocalCreationDate() override { return FLastWrite; }
  TDateTime Get_LocalLastWriteDate() override { return FLastWrite; }
  TDateTime Get_LocalLastAccessDate() override { return FLastWrite; }
  bool Get_Filtered() override { return false; }

 private:
  std::string FName;
  TDateTime FLastWrite;
};

TDateTime Date(int Year, int Month, int Day, int Hour = 0) { return QNUtils::EncodeDateTime(Year, Month, Day, Hour); }

}  // namespace

TEST(MatchesMask, Table) {
  struct TRow {
    const char* Name;
    const char* Mask;
    bool Matches;
  };
  const TRow rows[] = {
      {"Report.TMP", "*.tmp", true},
      {"report.tmp", "*.TMP", true},
      {"report.tmp.bak", "*.tmp", false},
      {"~$budget.xlsx", "~*", true},
      {"budget~.xlsx", "~*", false},
      {"", "*", true},
      {"", "?", false},
      {"a", "?", true},
      {"ab", "?", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "a*c", true},
      {"ac", "a*c", true},
      {"abcd", "a*c", false},
      {"file1.log", "file[0-9].log", true},
      {"fileX.log", "file[0-9].log", false},
      {"fileX.log", "file[!0-9].log", true},
      {"file5.log", "file[!0-9].log", false},
      {"b.txt", "[abc].txt", true},
      {"B.txt", "[abc].txt", true},
      {"d.txt", "[abc].txt", false},
      {"é.txt", "?.txt", true},
      {"été.doc", "*t?.doc", true},
      // Every letter ignores case, not only A-Z.
      {"PHOTO.ÉTÉ", "*.été", true},
      {"äpfel.txt", "Ä*", true},
      {"ΑΛΦΑ", "αλφα", true},
      {"Жук", "жУК", true},
      {"ü.txt", "[Ü].txt", true},
      {"é.txt", "e.txt", false},
      {"straße", "STRASSE", false},
      {"name", "name", true},
      {"NAME", "name", true},
      {"names", "name", false},
      {"a*b", "a*b", true},
      {"mississippi", "*sip*", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*x*", false},
  };
  for (const TRow& row : rows) EXPECT_EQ(MatchesMask(row.Name, row.Mask), row.Matches) << row.Name << " / " << row.Mask;
}

TEST(MatchesMask, PathologicalMaskStaysFast) {
  // Backtracking over every star would take exponential time here; the walk is bounded by
  // name length times mask length. No time is asserted: a slow matcher never finishes.
  std::string mask;
  for (int i = 0; i < 40; ++i) mask += "*a";
  mask += "*b";
  const std::string name(5000, 'a');
  EXPECT_FALSE(MatchesMask(name, mask));
  EXPECT_TRUE(MatchesMask(name + "b", mask));
  EXPECT_FALSE(MatchesMask(std::string(20, 'a') + "b", mask));
}

TEST(MatchesMask, UnclosedSetRaises) { EXPECT_THROW(MatchesMask("a", "[abc"), EMaskException); }

TEST(Filters, FilterTextEntries) {
  struct TRow {
    const char* Text;
    std::vector<std::string> Patterns;  // "DMIN yyyy-mm-dd" for a date filter
  };
  const TRow rows[] = {
      {"*.tmp|~*|:DMIN:20200115", {"*.tmp", "~*", "DMIN 2020-01-15"}},
      {"*.tmp||*.bak", {"*.tmp", "*.bak"}},
      {"", {}},
      {"|", {}},
      {":DMIN:20201315", {}},
      {":DMIN:2020AB15", {}},
      {":DMIN:20200230", {}},
      {":DMIN:2020011", {"DMIN 2020-01-01"}},  // a short day field reads as it is
      {":DMIN:20200115trailing", {"DMIN 2020-01-15"}},
      {":dmin:20200115", {":dmin:20200115"}},
      {"a|:DMIN:19991231|b", {"a", "DMIN 1999-12-31", "b"}},
  };
  for (const TRow& row : rows) {
    TFilters filters;
    filters.AddPatternFilters(row.Text);
    std::vector<std::string> found;
    for (int i = 0; i < filters.Get_FiltersCount(); ++i) {
      const IFileFilterPtr filter = filters.Get_Filters(i);
      if (const auto pattern = std::dynamic_pointer_cast<IPatternFilter>(filter)) {
        found.push_back(pattern->Get_Pattern());
      } else if (const auto date = std::dynamic_pointer_cast<IDateMinFilter>(filter)) {
        found.push_back("DMIN " + QNUtils::FormatDateTime("yyyy-mm-dd", date->Get_Date()));
        EXPECT_EQ(QNUtils::FormatDateTime("hh:nn:ss", date->Get_Date()), "00:00:00");
      }
    }
    EXPECT_EQ(found, row.Patterns) << row.Text;
  }
}

TEST(Filters, FilesByMaskAndDate) {
  TFilters filters;
  filters.AddPatternFilters("*.tmp|~*|:DMIN:20200115");
  struct TRow {
    const char* Name;
    TDateTime LastWrite;
    bool Filtered;
  };
  const TRow rows[] = {
      {"Report.TMP", Date(2021, 1, 1), true},
      {"~lock.docx", Date(2021, 1, 1), true},
      {"plan.docx", Date(2020, 1, 14, 23), true},  // before the pivot (UTC, no conversion)
      {"plan.docx", Date(2020, 1, 15), false},     // the pivot itself is kept
      {"plan.docx", TDateTime(), false},           // no date: kept
      {"plan.docx", TDateTime(25569.0), true},     // 1970-01-01 is a date like any other
      {"plan.docx", Date(2024, 6, 1), false},
  };
  for (const TRow& row : rows) {
    TFakeFile file(row.Name, row.LastWrite);
    EXPECT_EQ(IsFiltered(filters, file), row.Filtered) << row.Name << " " << row.LastWrite.Value;
  }
  TFilters none;
  none.AddPatternFilters("");
  TFakeFile file("anything.tmp", Date(2000, 1, 1));
  EXPECT_FALSE(IsFiltered(none, file));
}

TEST(Filters, BrokenFilterKeepsTheFile) {
  TFilters filters;
  filters.AddPatternFilters("[broken|*.tmp");
  TFakeFile file("a.tmp", Date(2021, 1, 1));
  // The first filter raises: the file is kept, the later filters are not asked.
  EXPECT_FALSE(IsFiltered(filters, file));
}

TEST(Filters, ListOperations) {
  TFilters filters;
  filters.AddPatternFilters("a|b|c");
  filters.DeleteFilter(1);
  ASSERT_EQ(filters.Get_FiltersCount(), 2);
  EXPECT_EQ(std::dynamic_pointer_cast<IPatternFilter>(filters.Get_Filters(1))->Get_Pattern(), "c");
  EXPECT_THROW(filters.Get_Filters(2), QNUtils::EArgumentOutOfRangeException);
  EXPECT_THROW(filters.DeleteFilter(-1), QNUtils::EArgumentOutOfRangeException);
  filters.ClearFilters();
  EXPECT_EQ(filters.Get_FiltersCount(), 0);
  EXPECT_THROW(TDateMinFilter{TDateTime()}, QNUtils::EAssertionFailed);
  TDateMinFilter date(Date(2020, 1, 1));
  EXPECT_THROW(date.Set_Date(TDateTime()), QNUtils::EAssertionFailed);
}

TEST(Filters, PatternChangesTakeEffect) {
  TPatternFilter filter("*.tmp");
  TFakeFile file("a.tmp", Date(2021, 1, 1));
  EXPECT_FALSE(filter.Accept(file));
  filter.Set_Pattern("*.bak");
  EXPECT_TRUE(filter.Accept(file));
  // A bad mask raises on every use, not only the first.
  TPatternFilter bad("[x");
  EXPECT_THROW(bad.Accept(file), EMaskException);
  EXPECT_THROW(bad.Accept(file), EMaskException);
}
