// The catalog cache file: its bytes against a file written out by hand, the pages read back
// (16384 records each but the last), files refused at opening, damage met while paging, the
// writer's order and its all-or-nothing replacement of a file, and where the file lies.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "KLXTestSupport.h"
#include "QNCore/UCache.h"
#include "QNCore/UEnvironment.h"

using namespace QNCore;
using QNTest::Hex;
using QNTest::TByteVector;
using QNTest::ToHex;

namespace {

// A catalog entry as WriteEntryTree walks it.
struct TFakeEntry {
  TCacheCatalogRec Rec;
  bool IsDeleted = false;
  std::vector<std::unique_ptr<TFakeEntry>> Children;

  bool Deleted() const { return IsDeleted; }
  int ChildrenCount() const { return static_cast<int>(Children.size()); }
  const TFakeEntry* GetChildren(int Index) const {
    return Children.at(static_cast<std::size_t>(Index)).get();
  }
  TFakeEntry& Add(TCacheCatalogRec Child, bool Deleted = false) {
    Child.Parent = Rec.Id;
    Children.push_back(std::make_unique<TFakeEntry>(TFakeEntry{std::move(Child), Deleted, {}}));
    return *Children.back();
  }
};

struct TFakeCatalog final : ICacheCatalog {
  TFakeEntry Root;
  TBackupSetRecs Sets;
  TBackupSetEntryRecs SetEntries;
  // The catalog's own failure in the middle of a write.
  bool FailAfterEntries = false;

  void WriteCache(TCacheWriter& Writer) const override {
    WriteEntryTree(Writer, Root, [](const TFakeEntry& Entry) { return Entry.Rec; });
    if (FailAfterEntries) throw QNUtils::EInOutError("catalog gone");
    for (const TBackupSetRec& set : Sets) Writer.AddBackupSet(set);
    for (const TBackupSetEntryRec& entry : SetEntries) Writer.AddBackupSetEntry(entry);
  }
};

TCacheCatalogRec Directory(std::int64_t Id, std::string Name) {
  TCacheCatalogRec rec;
  rec.Id = Id;
  rec.EntryType = TCacheEntryType::cetDirectory;
  rec.Name = std::move(Name);
  return rec;
}

TCacheCatalogRec File(std::int64_t Id, std::string Name, std::int16_t MaxVersionCount) {
  TCacheCatalogRec rec = Directory(Id, std::move(Name));
  rec.EntryType = TCacheEntryType::cetFile;
  rec.MaxVersionCount = MaxVersionCount;
  return rec;
}

TCacheCatalogRec Version(std::int64_t Id, std::int64_t Size, std::int64_t Order,
                         std::int32_t Attributes, std::string Hash, std::int64_t Creation,
                         std::int64_t Access, std::int64_t Write, std::int32_t ChunkerId) {
  TCacheCatalogRec rec;
  rec.Id = Id;
  rec.EntryType = TCacheEntryType::cetVersion;
  rec.Size = Size;
  rec.Order = Order;
  rec.Win32Attributes = Attributes;
  rec.UTF3MD5HexPassPhrase = std::move(Hash);
  rec.CreationDate = Creation;
  rec.LastAccessDate = Access;
  rec.LastWriteDate = Write;
  rec.ChunkerId = ChunkerId;
  return rec;
}

const std::string HASH = "0123456789ABCDEF0123456789ABCDEF";

// One drive directory, one file and two versions (the second encrypted), one set, one set entry.
TFakeCatalog SmallCatalog() {
  TFakeCatalog catalog;
  catalog.Root.Rec.Id = 1;
  catalog.Root.Rec.FSType = 1;
  TFakeEntry& file = catalog.Root.Add(Directory(2, "/")).Add(File(3, "caf\xC3\xA9.txt", 3));
  file.Add(Version(4, 1000, 1, 0x20, "", 1600000000, 1600000000, 1600000001, 4194304));
  file.Add(Version(5, 200, 2, 0x21, HASH, 1700000000, 0, 1700000000, -102));
  catalog.Sets = {{7, "Docs"}};
  catalog.SetEntries = {{7, 2, true}};
  return catalog;
}

// SmallCatalog with the hash -2, worked out by hand from the format. Each entry record: true,
// Id (8), EntryType, FSType, Parent (8), Name, MaxVersionCount (2), Size (8), Order (8),
// Win32Attributes (4), pass-phrase hash, three dates (8 each), ChunkerId (4).
// clang-format off
const TByteVector SMALL_CATALOG_FILE = Hex(
    // header: magic, hash -2 extended to 64 bits, 432 bytes after the header
    "56 79 72 43 32 35  FE FF FF FF FF FF FF FF  B0 01 00 00 00 00 00 00"
    // the root: file system 1 of type 1
    "01  01 00 00 00 00 00 00 00  00  01  00 00 00 00 00 00 00 00  00  00 00"
    "    00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00  00"
    "    00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"
    // directory 2 "/" under 1
    "01  02 00 00 00 00 00 00 00  01  00  01 00 00 00 00 00 00 00  01 2F  00 00"
    "    00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00  00"
    "    00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"
    // file 3 "café.txt" (9 UTF-8 bytes) under 2, at most 3 versions
    "01  03 00 00 00 00 00 00 00  02  00  02 00 00 00 00 00 00 00"
    "    09 63 61 66 C3 A9 2E 74 78 74  03 00"
    "    00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00  00"
    "    00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"
    // version 4 of 3: 1000 bytes, order 1, archive bit, no hash, 1600000000 twice and 1600000001,
    // chunk type id 4194304
    "01  04 00 00 00 00 00 00 00  03  00  03 00 00 00 00 00 00 00  00  00 00"
    "    E8 03 00 00 00 00 00 00  01 00 00 00 00 00 00 00  20 00 00 00  00"
    "    00 10 5E 5F 00 00 00 00  00 10 5E 5F 00 00 00 00  01 10 5E 5F 00 00 00 00  00 00 40 00"
    // version 5 of 3: 200 bytes, order 2, attributes 0x21, the 32-byte hash, 1700000000, none,
    // 1700000000, chunk type id -102
    "01  05 00 00 00 00 00 00 00  03  00  03 00 00 00 00 00 00 00  00  00 00"
    "    C8 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  21 00 00 00"
    "    20 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46"
    "       30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46"
    "    00 F1 53 65 00 00 00 00  00 00 00 00 00 00 00 00  00 F1 53 65 00 00 00 00  9A FF FF FF"
    "00"
    // backup set 7 "Docs"
    "01  07 00 00 00 00 00 00 00  04 44 6F 63 73"
    "00"
    // set 7 holds entry 2, encrypted
    "01  07 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  01"
    "00");
// clang-format on

// One page as text, record by record, so that a difference names the record.
struct TPage {
  TFileSystemRecs FileSystems;
  TDirectoryRecs Directories;
  TFileRecs Files;
  TVersionRecs Versions;
  TBackupSetRecs Sets;
  TBackupSetEntryRecs SetEntries;
  bool More = false;

  std::size_t Count() const {
    return FileSystems.size() + Directories.size() + Files.size() + Versions.size() + Sets.size() +
           SetEntries.size();
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    const auto n = [](auto Value) { return std::to_string(Value); };
    for (const auto& r : FileSystems) texts.push_back("fs " + n(r.Id) + " " + n(r.FileSystemType));
    for (const auto& r : Directories)
      texts.push_back("dir " + n(r.Id) + " " + n(r.Parent) + " " + r.Name);
    for (const auto& r : Files) {
      texts.push_back("file " + n(r.Id) + " " + n(r.Directory) + " " + r.Name + " " +
                      n(r.MaxVersionCount));
    }
    for (const auto& r : Versions) {
      texts.push_back("version " + n(r.Id) + " " + n(r.File_) + " " + n(r.Size) + " " + n(r.Order) +
                      " " + n(r.Win32Attributes) + " " + r.UTF3MD5HexPassPhrase + " " +
                      n(r.CreationDate) + " " + n(r.LastAccessDate) + " " + n(r.LastWriteDate) +
                      " " + n(r.ChunkerId));
    }
    for (const auto& r : Sets) texts.push_back("set " + n(r.Id) + " " + r.Name);
    for (const auto& r : SetEntries) {
      texts.push_back("set entry " + n(r.BackupSetId) + " " + n(r.EntryId) + " " + n(r.Encrypted));
    }
    return texts;
  }
};

TPage NextPage(TCacheFile& Cache) {
  TPage page;
  // Arrays that still hold a record from before are cleared first.
  page.Sets.push_back({99, "left over"});
  page.More = Cache.GetRecs(page.FileSystems, page.Directories, page.Files, page.Versions,
                            page.Sets, page.SetEntries);
  return page;
}

class CacheFileTest : public ::testing::Test {
 protected:
  std::string CacheName() const { return FFolder / "Cache/3DA30356CC17E3EEF628D9142689711A"; }
  void Save(const ICacheCatalog& Catalog, std::int32_t Hash) const {
    TCacheFile cache;
    cache.SetCatalogHash(Hash);
    cache.Save(CacheName(), Catalog);
  }
  QNTests::TTestFolder FFolder;
};

TEST_F(CacheFileTest, SmallCatalogIsWrittenAsWorkedOutByHand) {
  Save(SmallCatalog(), -2);
  EXPECT_EQ(ToHex(QNTests::ReadBytes(CacheName())), ToHex(SMALL_CATALOG_FILE));
}

TEST_F(CacheFileTest, SmallCatalogReadsBackAsOnePage) {
  QNTests::WriteFile(CacheName(), SMALL_CATALOG_FILE);
  const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
  ASSERT_TRUE(cache->GetIsValid());
  EXPECT_EQ(cache->GetCatalogHash(), -2);
  const TPage page = NextPage(*cache);
  EXPECT_FALSE(page.More);
  EXPECT_EQ(page.Texts(), (std::vector<std::string>{
                              "fs 1 1",
                              "dir 2 1 /",
                              "file 3 2 caf\xC3\xA9.txt 3",
                              "version 4 3 1000 1 32  1600000000 1600000000 1600000001 4194304",
                              "version 5 3 200 2 33 " + HASH + " 1700000000 0 1700000000 -102",
                              "set 7 Docs",
                              "set entry 7 2 1",
                          }));
  try {
    NextPage(*cache);
    ADD_FAILURE() << "a page after the last";
  } catch (const QNUtils::EAssertionFailed& E) {
    EXPECT_STREQ(E.what(), "End of catalog reached.");
  }
}

TEST_F(CacheFileTest, DeletedEntriesAndAnUnsavedRootAreLeftOut) {
  TFakeCatalog catalog;  // the root has id 0: not backed up
  catalog.Root.Rec.FSType = 1;
  TFakeEntry& drive = catalog.Root.Add(Directory(2, "/"));
  TFakeEntry& gone = drive.Add(Directory(3, "gone"), true);
  gone.Add(File(4, "below a deleted folder", 3)).Add(Version(5, 1, 1, 0, "", 0, 0, 1, 0));
  TFakeEntry& kept = drive.Add(File(6, "kept", 2));
  kept.Add(Version(7, 1, 1, 0, "", 0, 0, 1, 0), true);
  kept.Add(Version(8, 2, 2, 0, "", 0, 0, 2, 0));
  drive.Add(Directory(9, "last"));
  Save(catalog, 5);

  const TByteVector bytes = QNTests::ReadBytes(CacheName());
  ASSERT_GT(bytes.size(), 22u + 71u);
  EXPECT_EQ(ToHex(TByteVector(bytes.begin() + 22, bytes.begin() + 22 + 71)),
            ToHex(Hex("01" + std::string(140, '0'))))
      << "the unsaved root is a record of zeros";
  const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
  ASSERT_TRUE(cache->GetIsValid());
  EXPECT_EQ(cache->GetCatalogHash(), 5);
  const TPage page = NextPage(*cache);
  EXPECT_FALSE(page.More);
  EXPECT_EQ(page.Texts(),
            (std::vector<std::string>{"fs 0 0", "dir 2 0 /", "dir 9 2 last", "file 6 2 kept 2",
                                      "version 8 6 2 2 0  0 0 2 0"}));
}

// Entries in pre-order and several pages: 1 + 20 directories + 4000 files + 32000 versions, then
// 50 sets and 500 set entries.
TEST_F(CacheFileTest, LargeCatalogIsReadInFullPagesButTheLast) {
  TFakeCatalog catalog;
  catalog.Root.Rec.Id = 1;
  catalog.Root.Rec.FSType = 1;
  std::vector<std::string> expected{"fs 1 1"};
  std::vector<std::string> directories, files, versions;
  std::int64_t id = 1;
  for (int d = 0; d < 20; ++d) {
    TFakeEntry& dir = catalog.Root.Add(Directory(++id, "dir " + std::to_string(d)));
    directories.push_back("dir " + std::to_string(id) + " 1 dir " + std::to_string(d));
    for (int f = 0; f < 200; ++f) {
      const std::int64_t fileId = ++id;
      TFakeEntry& file = dir.Add(File(fileId, "file " + std::to_string(f) + ".bin", 8));
      files.push_back("file " + std::to_string(fileId) + " " + std::to_string(dir.Rec.Id) +
                      " file " + std::to_string(f) + ".bin 8");
      for (int v = 0; v < 8; ++v) {
        const std::string hash = v % 2 ? HASH : "";
        ++id;
        file.Add(Version(id, id * 3, v + 1, 0x20, hash, 1600000000 + id, 0, 1600000000 + id, -102));
        versions.push_back("version " + std::to_string(id) + " " + std::to_string(fileId) + " " +
                           std::to_string(id * 3) + " " + std::to_string(v + 1) + " 32 " + hash +
                           " " + std::to_string(1600000000 + id) + " 0 " +
                           std::to_string(1600000000 + id) + " -102");
      }
    }
  }
  std::vector<std::string> sets, setEntries;
  for (int s = 0; s < 50; ++s) {
    catalog.Sets.push_back(
        {1000000 + s, "{\"name\":\"set " + std::to_string(s) + "\",\"target\":\"LocalOnly\"}"});
    sets.push_back("set " + std::to_string(1000000 + s) + " " + catalog.Sets.back().Name);
    for (int e = 0; e < 10; ++e) {
      catalog.SetEntries.push_back({1000000 + s, 2 + s * 10 + e, e % 3 == 0});
      setEntries.push_back("set entry " + std::to_string(1000000 + s) + " " +
                           std::to_string(2 + s * 10 + e) + " " + std::to_string(e % 3 == 0));
    }
  }
  Save(catalog, 123456789);

  const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
  ASSERT_TRUE(cache->GetIsValid());
  EXPECT_EQ(cache->GetCatalogHash(), 123456789);
  std::vector<TPage> pages;
  do {
    pages.push_back(NextPage(*cache));
  } while (pages.back().More && pages.size() < 10);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].Count(), 16384u);
  EXPECT_EQ(pages[1].Count(), 16384u);
  EXPECT_EQ(pages[2].Count(), 36021u + 50 + 500 - 2 * 16384);
  EXPECT_FALSE(pages[2].Versions.empty() || pages[2].Sets.empty() || pages[2].SetEntries.empty())
      << "the last page holds entries, sets and set entries together";

  // Each page sorts its records by kind; in the file the kinds came in pre-order.
  std::vector<std::string> read, readDirectories, readFiles, readVersions, readSets, readSetEntries;
  for (const TPage& page : pages) {
    for (const std::string& text : page.Texts()) {
      const std::string kind = text.substr(0, text.find(' '));
      auto& into = kind == "fs"                    ? read
                   : kind == "dir"                 ? readDirectories
                   : kind == "file"                ? readFiles
                   : kind == "version"             ? readVersions
                   : text.starts_with("set entry") ? readSetEntries
                                                   : readSets;
      into.push_back(text);
    }
  }
  EXPECT_EQ(read, expected);
  EXPECT_EQ(readDirectories, directories);
  EXPECT_EQ(readFiles, files);
  EXPECT_EQ(readVersions, versions);
  EXPECT_EQ(readSets, sets);
  EXPECT_EQ(readSetEntries, setEntries);
}

// The pre-order across pages: a version on the first page whose file comes on the second would
// be dropped by the loader. With 16384 records a page, the first page ends inside the entries.
TEST_F(CacheFileTest, EveryRecordComesAfterItsParent) {
  TFakeCatalog catalog;
  catalog.Root.Rec.Id = 1;
  catalog.Root.Rec.FSType = 1;
  std::int64_t id = 1;
  TFakeEntry* dir = &catalog.Root;
  for (int depth = 0; depth < 40; ++depth) dir = &dir->Add(Directory(++id, "d"));
  for (int f = 0; f < 6000; ++f) {
    TFakeEntry& file = dir->Add(File(++id, "f", 2));
    file.Add(Version(++id, 1, 1, 0, "", 0, 0, 1, 0));
    file.Add(Version(++id, 1, 2, 0, "", 0, 0, 1, 0));
  }
  Save(catalog, 1);
  const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
  ASSERT_TRUE(cache->GetIsValid());
  std::set<std::int64_t> known{1};
  bool more = true;
  while (more) {
    const TPage page = NextPage(*cache);
    more = page.More;
    for (const auto& r : page.Directories)
      EXPECT_TRUE(known.insert(r.Id).second && known.count(r.Parent)) << r.Id;
    for (const auto& r : page.Files)
      EXPECT_TRUE(known.insert(r.Id).second && known.count(r.Directory)) << r.Id;
    for (const auto& r : page.Versions)
      EXPECT_TRUE(known.insert(r.Id).second && known.count(r.File_)) << r.Id;
  }
  EXPECT_EQ(known.size(), 1u + 40 + 18000);
}

TEST_F(CacheFileTest, FilesThatCannotBeACacheAreInvalid) {
  const auto bytes = [](std::size_t Cut, const char* Tail = "") {
    TByteVector file(SMALL_CATALOG_FILE.begin(),
                     SMALL_CATALOG_FILE.end() - static_cast<std::ptrdiff_t>(Cut));
    const TByteVector tail = Hex(Tail);
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
  };
  TByteVector foreign = SMALL_CATALOG_FILE;
  foreign[5] = '4';  // "VyrC24"
  TByteVector unfinished = SMALL_CATALOG_FILE;
  std::fill(unfinished.begin(), unfinished.begin() + 22, 0);  // a write stopped before the header
  TByteVector negative = SMALL_CATALOG_FILE;
  negative[21] = 0x80;
  const struct {
    const char* Name;
    std::optional<TByteVector> Bytes;  // none: no file
    const char* Logged;                // an error line, or "" when the exception is logged
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", TByteVector{}, ""},
      {"short header", TByteVector(SMALL_CATALOG_FILE.begin(), SMALL_CATALOG_FILE.begin() + 21),
       ""},
      {"foreign magic", foreign, "Unexpected CACHE_FILE_MAGIC found in catalog cache file"},
      {"unfinished", unfinished, "Unexpected CACHE_FILE_MAGIC found in catalog cache file"},
      {"one byte short", bytes(1), "Catalog cache file truncated"},
      {"header alone", bytes(432), "Catalog cache file truncated"},
      {"negative size", negative, "Catalog cache file corrupted: a negative catalog size"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(CacheName());
    if (c.Bytes) QNTests::WriteFile(CacheName(), *c.Bytes);
    const QNTests::TLogWatch watch;
    const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
    EXPECT_FALSE(cache->GetIsValid()) << c.Name;
    if (*c.Logged) {
      EXPECT_EQ(watch.Lines("ERRO", c.Logged).size(), 1u) << c.Name;
    } else {
      EXPECT_FALSE(watch.Lines("ERRO", "**** Exception ***************************").empty())
          << c.Name;
    }
    EXPECT_THROW(NextPage(*cache), QNUtils::EAssertionFailed) << c.Name;
  }

  // Bytes after the catalog are not the catalog's.
  QNTests::WriteFile(CacheName(), bytes(0, "01 02 03 FF"));
  const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
  ASSERT_TRUE(cache->GetIsValid());
  const TPage page = NextPage(*cache);
  EXPECT_FALSE(page.More);
  EXPECT_EQ(page.Count(), 7u);
}

// Damage inside a section is found only while paging: the page raises ECacheFileError and the
// object turns invalid, so the loader knows to drop the file and read the server.
TEST_F(CacheFileTest, DamageMetWhilePagingRaisesAndInvalidates) {
  constexpr std::size_t Root = 22, Directory = Root + 71, File = Directory + 72;
  const auto damaged = [](std::size_t At, const char* Bytes, std::size_t Replaced,
                          std::int64_t SizeChange = 0) {
    TByteVector file = SMALL_CATALOG_FILE;
    const TByteVector bytes = Hex(Bytes);
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(At),
               file.begin() + static_cast<std::ptrdiff_t>(At + Replaced));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(At), bytes.begin(), bytes.end());
    const std::int64_t size = 432 + static_cast<std::int64_t>(bytes.size()) -
                              static_cast<std::int64_t>(Replaced) + SizeChange;
    for (int i = 0; i < 8; ++i) file[14 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return file;
  };
  const struct {
    const char* Name;
    TByteVector Bytes;
    const char* Reason;
  } cases[] = {
      {"entry type 4", damaged(Root + 9, "04", 1), "an unknown entry type at offset 32"},
      {"record flag 2", damaged(Directory, "02", 1),
       "a Boolean that is neither 0 nor 1 at offset 94"},
      {"name past the end", damaged(Directory + 19, "FF 03", 1),
       "a string longer than the bytes left at offset 114"},
      {"name past any name", damaged(File + 19, "81 80 40", 1),
       "a string longer than any name at offset 187"},
      {"length of 6 bytes", damaged(File + 19, "80 80 80 80 80 01", 1),
       "a string length of more than 32 bits at offset 189"},
      {"catalog size cuts a record", damaged(0, "", 0, -2),
       "a record cut short by the end of the catalog at offset 452"},
      {"bytes after the sections", damaged(SMALL_CATALOG_FILE.size(), "00", 0),
       "bytes after the last section at offset 454"},
  };
  for (const auto& c : cases) {
    QNTests::WriteFile(CacheName(), c.Bytes);
    const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
    ASSERT_TRUE(cache->GetIsValid()) << c.Name;
    try {
      NextPage(*cache);
      ADD_FAILURE() << c.Name << ": read";
    } catch (const ECacheFileError& E) {
      EXPECT_EQ(std::string(E.what()), std::string("Catalog cache file corrupted: ") + c.Reason)
          << c.Name;
    }
    EXPECT_FALSE(cache->GetIsValid()) << c.Name;
    EXPECT_THROW(NextPage(*cache), QNUtils::EAssertionFailed) << c.Name;
  }
}

TEST_F(CacheFileTest, WriterTakesRecordsInTheFilesOrder) {
  {
    TCacheWriter writer(CacheName());
    writer.AddEntry(Directory(2, "a"));
    EXPECT_THROW(writer.AddEntry(Directory(3, std::string(CACHE_MAX_STRING_BYTES + 1, 'x'))),
                 QNUtils::EArgumentException)
        << "no reader would take it";
    writer.AddBackupSetEntry({1, 2, false});
    EXPECT_THROW(writer.AddBackupSet({1, "late"}), QNUtils::EAssertionFailed);
    EXPECT_THROW(writer.AddEntry(Directory(3, "late")), QNUtils::EAssertionFailed);
    writer.Commit(0);
    EXPECT_THROW(writer.AddBackupSetEntry({1, 2, false}), QNUtils::EAssertionFailed);
  }
  const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
  ASSERT_TRUE(cache->GetIsValid());
  EXPECT_EQ(NextPage(*cache).Texts(), (std::vector<std::string>{"dir 2 0 a", "set entry 1 2 0"}));
}

// The cache is replaced whole or not at all: a write that fails leaves the earlier file and no
// temporary file, and a reader of the earlier file keeps reading it.
TEST_F(CacheFileTest, FailedWriteKeepsTheEarlierFile) {
  Save(SmallCatalog(), -2);
  const std::shared_ptr<TCacheFile> reader = TCacheFile::Load(CacheName());
  ASSERT_TRUE(reader->GetIsValid());

  TFakeCatalog failing = SmallCatalog();
  failing.FailAfterEntries = true;
  {
    const QNTests::TLogWatch watch;
    Save(failing, 1);
    EXPECT_EQ(watch.Lines("ERRO", "Can not save local cache: [EInOutError] catalog gone").size(),
              1u);
  }
  EXPECT_EQ(ToHex(QNTests::ReadBytes(CacheName())), ToHex(SMALL_CATALOG_FILE));
  TFakeCatalog other;
  other.Root.Rec.Id = 10;
  Save(other, 3);
  EXPECT_EQ(TCacheFile::Load(CacheName())->GetCatalogHash(), 3);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FFolder / "Cache")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"3DA30356CC17E3EEF628D9142689711A"});
  EXPECT_EQ(NextPage(*reader).Count(), 7u) << "the earlier file, read on";
}

TEST_F(CacheFileTest, FolderIsMadePrivateAndMustStayPrivate) {
  const std::string folder = FFolder / "a/b/Cache";
  TCacheFile cache;
  cache.Save(folder + "/cache", SmallCatalog());
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((folder + "/cache").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  chmod(folder.c_str(), 0770);
  const QNTests::TLogWatch watch;
  std::filesystem::remove(folder + "/cache");
  cache.Save(folder + "/cache", SmallCatalog());
  EXPECT_EQ(watch.Lines("ERRO", "may be written by other users").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder + "/cache"));
}

// The user's own process of the test below.
TEST(DISABLED_CacheFileChild, NamesAndWritesInTheUsersCacheFolder) {
  ASSERT_TRUE(QNTests::BecomeChildUser());
  const std::string home = QNTests::ChildParameter("QN_TEST_HOME");
  const std::string id = TEnvironment::GetProfileName("bob", "backup.example.com", 9055);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/xdg").c_str(), 1);
  EXPECT_EQ(TEnvironment::GetCacheFileName("bob", "backup.example.com", 9055),
            home + "/xdg/quenlar/Cache/" + id);
  unsetenv("XDG_CACHE_HOME");
  const std::string name = TEnvironment::GetCacheFileName("bob", "backup.example.com", 9055);
  EXPECT_EQ(name, home + "/.cache/quenlar/Cache/" + id);
  TCacheFile cache;
  cache.Save(name, SmallCatalog());
  EXPECT_TRUE(TCacheFile::Load(name)->GetIsValid());
  struct stat info {};
  ASSERT_EQ(stat((home + "/.cache/quenlar/Cache").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(CacheFileTest, CacheFileLiesInAFolderOfTheUsersOwn) {
  const std::string id = TEnvironment::GetProfileName("bob", "backup.example.com", 9055);
  if (geteuid() != 0) {
    EXPECT_EQ(TEnvironment::GetCacheFileName("bob", "backup.example.com", 9055),
              FFolder.Folder("XDG_CACHE_HOME") + "/quenlar/Cache/" + id);
    GTEST_SKIP() << "only root runs the user's side as another user";
  }
  // Root (the service's sessions) keeps its caches in the machine's folder.
  EXPECT_EQ(TEnvironment::GetCacheFileName("bob", "backup.example.com", 9055),
            FFolder.Folder("QUENLAR_MACHINE_DIR") + "/Cache/" + id);
  constexpr uid_t User = 65534;  // "nobody" on Debian; any uid without a session will do
  const passwd* entry = getpwuid(User);
  if (!entry) GTEST_SKIP() << "no account " << User;
  const std::string home = FFolder.HomeOf(User, entry->pw_gid);
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(QNTests::TTestChild("DISABLED_CacheFileChild.NamesAndWritesInTheUsersCacheFolder",
                                {"QN_TEST_UID=" + std::to_string(User), "QN_TEST_HOME=" + home})
                .Wait(),
            0);
}

}  // namespace
