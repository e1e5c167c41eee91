// An iterator over the entries of one directory, and the entry it yields: the local-folder
// engine's view of a folder, whatever lists it. An iterator and its entries are used by one
// thread at a time; entries are shared (reference counted) and may outlive their iterator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QNUtils/UDateUtils.h"

namespace QNCore {

using QNUtils::TDateTime;

enum class TFileType : std::uint8_t {
  FILE_TYPE_DIRECTORY,
  FILE_TYPE_REGULAR,
  FILE_TYPE_POSIX_BLOCK_DEVICE,
  FILE_TYPE_POSIX_CHARACTER_DEVICE,
  FILE_TYPE_POSIX_FIFO,
  FILE_TYPE_POSIX_SYMLINK,
  FILE_TYPE_POSIX_SOCKET
};

// One entry of a listing. Times are UTC date-times, 0 when unknown; Size is in bytes.
class IDirEntry {
 public:
  virtual ~IDirEntry() = default;
  virtual std::uint32_t GetAttributes() const = 0;
  virtual TDateTime GetCreationTime() const = 0;
  virtual TFileType GetFileType() const = 0;
  virtual TDateTime GetLastAccessTime() const = 0;
  virtual TDateTime GetLastWriteTime() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual std::uint32_t GetReparseTagWin32() const = 0;
  virtual std::int64_t GetSize() const = 0;
  virtual void SetAttributes(std::uint32_t Value) = 0;
  virtual void SetCreationTime(TDateTime Value) = 0;
  virtual void SetFileType(TFileType Value) = 0;
  virtual void SetLastAccessTime(TDateTime Value) = 0;
  virtual void SetLastWriteTime(TDateTime Value) = 0;
  virtual void SetName(const std::string& Value) = 0;
  virtual void SetReparseTagWin32(std::uint32_t Value) = 0;
  virtual void SetSize(std::int64_t Value) = 0;
};
using IDirEntryPtr = std::shared_ptr<IDirEntry>;

class TDirEntry final : public IDirEntry {
 public:
  std::uint32_t GetAttributes() const override { return FAttributes; }
  TDateTime GetCreationTime() const override { return FCreationTime; }
  TFileType GetFileType() const override { return FFileType; }
  TDateTime GetLastAccessTime() const override { return FLastAccessTime; }
  TDateTime GetLastWriteTime() const override { return FLastWriteTime; }
  const std::string& GetName() const override { return FName; }
  std::uint32_t GetReparseTagWin32() const override { return FReparseTagWin32; }
  std::int64_t GetSize() const override { return FSize; }
  void SetAttributes(std::uint32_t Value) override { FAttributes = Value; }
  void SetCreationTime(TDateTime Value) override { FCreationTime = Value; }
  void SetFileType(TFileType Value) override { FFileType = Value; }
  void SetLastAccessTime(TDateTime Value) override { FLastAccessTime = Value; }
  void SetLastWriteTime(TDateTime Value) override { FLastWriteTime = Value; }
  void SetName(const std::string& Value) override { FName = Value; }
  void SetReparseTagWin32(std::uint32_t Value) override { FReparseTagWin32 = Value; }
  void SetSize(std::int64_t Value) override { FSize = Value; }

 private:
  std::string FName;
  std::int64_t FSize = 0;
  TDateTime FCreationTime;
  TDateTime FLastAccessTime;
  TDateTime FLastWriteTime;
  TFileType FFileType = TFileType::FILE_TYPE_REGULAR;
  std::uint32_t FReparseTagWin32 = 0;
  std::uint32_t FAttributes = 0;
};

// An iterator over one directory. Not copyable.
class TDirTraverse {
 public:
  TDirTraverse() = default;
  TDirTraverse(const TDirTraverse&) = delete;
  TDirTraverse& operator=(const TDirTraverse&) = delete;
  virtual ~TDirTraverse() = default;

  // Releases what the listing holds; Next then answers false once the listing was read to its
  // end, and is an internal error before that.
  virtual void Close() = 0;
  // Starts the listing again from its first entry.
  virtual void Reset() = 0;
  // The next entry (a new object each time), or false at the end of the listing.
  virtual bool Next(IDirEntryPtr& DirEntry) = 0;
};

}  // namespace QNCore
