// The catalog's tree of one account as the transfer engines see it: entries with their server
// ids, files, and the versions of a file (dates, chunk type, size, order, attributes, pass-phrase
// verifier). The catalog itself (the id map that owns every entry, directories, backup sets and
// the server calls that change them) builds on these shapes.
// No lock: a tree is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QNCore/UQNChunkConfig.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

class TCatalog;
class TVersion;

// A node of the catalog tree. A deleted entry stays in the tree, marked.
class TEntry {
 public:
  // Joins Parent's children (when given). Catalog may be null until the catalog owns the tree;
  // neither is owned.
  TEntry(TCatalog* Catalog, TEntry* Parent, std::int64_t Id);
  TEntry(const TEntry&) = delete;
  TEntry& operator=(const TEntry&) = delete;
  virtual ~TEntry() = default;

  std::int64_t Id() const noexcept { return FId; }
  TCatalog* Catalog() const noexcept { return FCatalog; }
  // The parent as it is, null for the root.
  TEntry* InternalParent() const noexcept { return FParent; }
  bool Deleted() const noexcept { return FDeleted; }
  void SetDeleted(bool Value) noexcept { FDeleted = Value; }
  // Deleted children included.
  int ChildrenCount() const noexcept { return static_cast<int>(FChildren.size()); }
  TEntry* GetChildren(int Index) const { return FChildren.at(static_cast<std::size_t>(Index)); }
  int ValidChildrenCount() const noexcept;
  // The entry's path: "" for the root; a version gives its file's; a directory or a file its
  // parent's path, "/" and its name (the name alone under the root, no second "/" after one).
  virtual std::string Get_Path() const;

 private:
  TCatalog* FCatalog;
  TEntry* FParent;
  std::int64_t FId;
  bool FDeleted = false;
  std::vector<TEntry*> FChildren;  // not owned
};

// A folder of the tree; a drive is a folder under the root named by the drive.
class TDirectory final : public TEntry {
 public:
  TDirectory(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name);
  const std::string& Name() const noexcept { return FName; }
  std::string Get_Path() const override;

 private:
  std::string FName;
};

class TFile final : public TEntry {
 public:
  TFile(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name, std::int16_t MaxVersionCount);

  const std::string& Name() const noexcept { return FName; }
  std::string Get_Path() const override;
  std::int16_t MaxVersionCount() const noexcept { return FMaxVersionCount; }
  // The live version with the greatest order (the first of equal ones); null when none.
  TVersion* LatestVersion() const;
  // The live version with the smallest order (the first of equal ones); null when none.
  TVersion* OldestVersion() const;
  // Live versions.
  int VersionsCount() const;

 private:
  std::string FName;
  std::int16_t FMaxVersionCount;
};

class TVersion final : public TEntry {
 public:
  // Dates are Unix seconds (UTC), 0 for none; an empty hash marks a version stored without pass phrase.
  TVersion(TCatalog* Catalog, TFile* Parent, std::int64_t Id, std::int64_t CreationDate, std::int64_t LastAccessDate,
           std::int64_t LastWriteDate, TQNChunkType Chunker, std::int64_t Size, std::int64_t Order,
           std::uint32_t Attributes, std::string UTF3MD5HexPassPhraseHash);

  TFile* File() const noexcept { return FFile; }
  std::int64_t GetCreationDate() const noexcept { return FCreationDate; }
  std::int64_t GetLastAccessDate() const noexcept { return FLastAccessDate; }
  std::int64_t GetLastWriteDate() const noexcept { return FLastWriteDate; }
  // The same as date-times (UTC), 0 for none.
  QNUtils::TDateTime CreationDate() const;
  QNUtils::TDateTime LastAccessDate() const;
  QNUtils::TDateTime LastWriteDate() const;
  TQNChunkType Chunker() const noexcept { return FChunker; }
  std::int64_t Size() const noexcept { return FSize; }
  std::int64_t Order() const noexcept { return FOrder; }
  std::uint32_t Attributes() const noexcept { return FAttributes; }
  // The level-3 pass-phrase hash the version was stored under, empty when not encrypted.
  const std::string& Get_PassPhraseHash() const noexcept { return FUTF3MD5HexPassPhraseHash; }
  bool Encrypted() const noexcept { return !FUTF3MD5HexPassPhraseHash.empty(); }

 private:
  TFile* FFile;
  std::int64_t FCreationDate, FLastAccessDate, FLastWriteDate;
  TQNChunkType FChunker;
  std::int64_t FSize, FOrder;
  std::uint32_t FAttributes;
  std::string FUTF3MD5HexPassPhraseHash;
};

}  // namespace QNCore
