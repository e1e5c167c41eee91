#include "QNCore/UBackEnd.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "QNCore/UError.h"
#include "QNCore/UMd5.h"
#include "QNCore/UQNJson.h"
#include "QNUtils/UEnvInfo.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

using QNUtils::ResMsg;
namespace K = KLX;

namespace {

constexpr int A = KLX::ARRAY;

[[noreturn]] void InvalidArray() { throw ERuntime(ResMsg("InvalidArray")); }

bool Positive(std::int64_t Value) { return Value > 0; }
bool ValidFileSystemType(TFileSystemType Type) {
  return Type == TFileSystemType::fstUnknown || Type == TFileSystemType::fstWin32;
}
bool HasItems(const TKLXVariant& Blocks) { return Blocks.IsArray() && Blocks.AsArray().Count() > 0; }

TKLXVariant OptionalId(std::int64_t Id) { return Id == 0 ? TKLXVariant() : TKLXVariant(Id); }
TKLXVariant OptionalText(const std::string& Text) { return Text.empty() ? TKLXVariant() : TKLXVariant(Text); }
TKLXVariant FileSystemTypeValue(TFileSystemType Type) { return static_cast<std::int16_t>(Type); }
// Unix seconds to timestamp milliseconds; 0 as null where the time may be missing.
TKLXVariant Timestamp(std::int64_t UnixSeconds, bool ZeroAsNull) {
  if (UnixSeconds == 0 && ZeroAsNull) return TKLXVariant::Null();
  return TKLXVariant(UnixSeconds * 1000);
}

TKLXVariant StringArray(const TStringList& Texts, bool EmptyAsNull) {
  std::vector<TKLXVariant> items;
  items.reserve(Texts.size());
  for (const std::string& t : Texts) items.push_back(t.empty() && EmptyAsNull ? TKLXVariant::Null() : TKLXVariant(t));
  return TKLXArray::OfVector(std::move(items));
}

TKLXVariant HashArray(THashCollection& Hashes) {
  std::vector<TKLXVariant> items;
  items.reserve(static_cast<std::size_t>(Hashes.GetCount()));
  auto it = Hashes.GetIterator();
  while (it->Next()) items.emplace_back(MD5HashToAnsiHex(it->Get()->MD5));
  return TKLXArray::OfVector(std::move(items));
}

// A received one-dimensional array from index 0; null gives none.
const TKLXArray* Elements(const TKLXVariant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) return nullptr;
  if (!Value.IsArray()) InvalidArray();
  const TKLXArray& array = Value.AsArray();
  if (array.DimCount() != 1 || array.Bound(0).Low != 0) InvalidArray();
  return &array;
}

TIdList IdList(const TKLXVariant& Value) {
  TIdList ids;
  if (const auto* items = Elements(Value)) {
    ids.reserve(items->Count());
    for (const TKLXVariant& v : *items) ids.push_back(v.AsInt64());
  }
  return ids;
}

bool IsHashText(const std::string& Text) {
  return Text.size() == 32 && std::all_of(Text.begin(), Text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

void AddHashes(const TKLXVariant& Value, THashCollection& Hashes) {
  const auto* items = Elements(Value);
  if (!items) return;
  const int needed = Hashes.GetCount() + static_cast<int>(items->Count());
  if (Hashes.GetCapacity() < needed) Hashes.SetCapacity(needed);
  for (const TKLXVariant& v : *items) {
    const std::string text = v.AsString();
    // The collection checks the form as an internal rule; from the server it is outside data.
    if (!IsHashText(text)) InvalidArray();
    Hashes.Add(text);
  }
}

// A received two-dimensional array: rows from index 0, at least Columns columns from index 0.
class TTable {
 public:
  TTable(const TKLXVariant& Value, int Columns) {
    if (Value.IsNull() || Value.IsEmpty()) return;
    if (!Value.IsArray()) InvalidArray();
    const TKLXArray& array = Value.AsArray();
    if (array.DimCount() != 2 || array.Bound(0).Low != 0 || array.Bound(1).Low != 0 ||
        (array.Bound(0).Length() > 0 && array.Bound(1).Length() < Columns)) {
      InvalidArray();
    }
    FArray = &array;
  }
  bool IsNull() const { return FArray == nullptr; }
  std::int64_t Rows() const { return FArray ? FArray->Bound(0).Length() : 0; }
  TKLXVariant At(std::int64_t Row, int Column) const {
    return FArray->At({static_cast<std::int32_t>(Row), Column});
  }

 private:
  const TKLXArray* FArray = nullptr;
};

TDeletedEntryRecs DeletedEntryRecs(const TKLXVariant& Value) {
  const TTable table(Value, 2);
  TDeletedEntryRecs recs;
  for (std::int64_t i = 0; i < table.Rows(); ++i) recs.push_back({table.At(i, 0).AsInt64(), table.At(i, 1).AsInt64()});
  return recs;
}

// Negative ids travel as unsigned 32-bit values; the bits are the signed id.
std::int32_t SignedId(const TKLXVariant& Value) {
  const std::int64_t raw = Value.AsInt64();
  if (raw < INT32_MIN || raw > static_cast<std::int64_t>(UINT32_MAX)) InvalidArray();
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
}

// Milliseconds to whole seconds, rounded half to even; null gives 0.
std::int64_t Seconds(const TKLXVariant& Value) {
  if (Value.IsNull() || Value.IsEmpty()) return 0;
  return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(Value.AsInt64()) / 1000.0));
}

}  // namespace

void CheckArgument(bool Condition) {
  if (!Condition) throw EIllegalArgument(ResMsg("IllegalArgument"));
}

TClientInfo TClientInfo::OfThisProcess() {
  using QNUtils::TEnvInfo;
  return {TEnvInfo::Application(), TEnvInfo::Architecture(), TEnvInfo::Path(), TEnvInfo::Version(),
          TEnvInfo::Host(),        TEnvInfo::OS(),           TEnvInfo::User()};
}

TBackEnd::TBackEnd(TCommFacade& CommFacade, const TKLXLibrary& Tarn2BaseLib, TClientInfo ClientInfo)
    : FCommFacade(CommFacade), FLib(Tarn2BaseLib), FClientInfo(std::move(ClientInfo)) {}

TKLXVariant TBackEnd::Invoke(const char* Name, std::initializer_list<int> Types,
                             std::initializer_list<TKLXVariant*> Arguments, bool AllowKLXCompression) {
  const TKLXProcedure& proc = FLib.GetProcedure(Name, ToKLXTypes(Types), false);
  const std::vector<TKLXVariant*> arguments(Arguments);
  return FCommFacade.Call(&proc, arguments, AllowKLXCompression);
}

// ---- Account ----

TKLXVariant TBackEnd::Logout() { return Invoke("Logout", {}, {}); }

bool TBackEnd::IsPassPhraseUniform(const std::string& PassPhraseHash) {
  CheckArgument(!PassPhraseHash.empty());
  TKLXVariant hash(PassPhraseHash);
  return Invoke("IsPassPhraseUniform", {K::STRING}, {&hash}).AsBool();
}

void TBackEnd::SetPassword(const std::string& UTFMD5HexPassword) {
  CheckArgument(!UTFMD5HexPassword.empty());
  TKLXVariant hash(UTFMD5HexPassword);
  Invoke("SetPassword", {K::STRING}, {&hash});
}

void TBackEnd::GetAccountInfo(std::string& FirstName, std::string& LastName, std::string& Email,
                              QNUtils::TDateTime& Expiration, std::int64_t& TotalSpace, std::int64_t& UsedSpace,
                              int& DefaultVersionCount) {
  TKLXVariant first, last, mail, expiration, total, used, count;
  Invoke("GetAccountInfo", {K::STRING, K::STRING, K::STRING, K::DATE, K::ULONG, K::ULONG, K::SHORT},
         {&first, &last, &mail, &expiration, &total, &used, &count});
  FirstName = first.AsString();
  LastName = last.AsString();
  Email = mail.AsString();
  Expiration = expiration.IsNull() || expiration.IsEmpty() ? QNUtils::TDateTime(0) : expiration.AsDateTime();
  TotalSpace = total.AsInt64();
  UsedSpace = used.AsInt64();
  DefaultVersionCount = count.AsInteger();
}

void TBackEnd::SetAccountInfo(const TKLXVariant& FirstName, const TKLXVariant& LastName, const TKLXVariant& Email,
                              const TKLXVariant& DefaultVersionCount) {
  auto given = [](const TKLXVariant& V) {
    return !V.IsNull() && !V.IsEmpty() && !(V.VarType() == TKLXVarType::String && V.AsString().empty());
  };
  CheckArgument(given(FirstName) || given(LastName) || given(Email) || given(DefaultVersionCount));
  for (const TKLXVariant* text : {&FirstName, &LastName, &Email}) {
    if (given(*text)) CheckArgument(text->VarType() == TKLXVarType::String);
  }
  if (given(DefaultVersionCount)) {
    const TKLXVarType type = DefaultVersionCount.VarType();
    CheckArgument(type >= TKLXVarType::Int8 && type <= TKLXVarType::UInt64);
    CheckArgument(DefaultVersionCount.AsInt64() > 0 && DefaultVersionCount.AsInt64() <= INT16_MAX);
  }
  TKLXVariant first = given(FirstName) ? FirstName : TKLXVariant();
  TKLXVariant last = given(LastName) ? LastName : TKLXVariant();
  TKLXVariant mail = given(Email) ? Email : TKLXVariant();
  TKLXVariant count = given(DefaultVersionCount) ? TKLXVariant(static_cast<std::int16_t>(DefaultVersionCount.AsInt64()))
                                                 : TKLXVariant();
  Invoke("SetAccountInfo", {K::STRING, K::STRING, K::STRING, K::SHORT}, {&first, &last, &mail, &count});
}

void TBackEnd::SetMaxVersionCount(std::int64_t EntryId, std::int16_t Value, TIdList& DeletedVersions,
                                  TKLXVariant& UsedSpace) {
  CheckArgument(Positive(EntryId) && Value > 0);
  TKLXVariant entry(EntryId), count(Value), deleted, used;
  Invoke("SetMaxVersionCount", {K::ULONG, K::SHORT, K::ULONG | A, K::ULONG}, {&entry, &count, &deleted, &used});
  DeletedVersions = IdList(deleted);
  UsedSpace = used;
}

// ---- Backup sets and catalog entries ----

void TBackEnd::RenameBackupSet(std::int64_t BackupSetId, const std::string& NewName) {
  CheckArgument(Positive(BackupSetId) && !NewName.empty());
  TKLXVariant id(BackupSetId), name(NewName);
  Invoke("RenameSaveSet", {K::ULONG, K::STRING}, {&id, &name});
}

std::int64_t TBackEnd::CreateBackupSet(const std::string& Name) {
  CheckArgument(!Name.empty());
  TKLXVariant name(Name);
  return Invoke("CreateSaveSet", {K::STRING}, {&name}).AsInt64();
}

void TBackEnd::DeleteBackupSet(std::int64_t BackupSetId) {
  CheckArgument(Positive(BackupSetId));
  TKLXVariant id(BackupSetId);
  Invoke("DeleteSaveSet", {K::ULONG}, {&id});
}

void TBackEnd::Add(std::int64_t Parent, TFileSystemType FileSystemType, TKLXVariant& NewFileSystemId, bool IsFile,
                   const TStringList* Path, TIdList& PathIds) {
  CheckArgument(Parent >= 0 && ValidFileSystemType(FileSystemType) && Path && !Path->empty());
  TKLXVariant parent = OptionalId(Parent), type = FileSystemTypeValue(FileSystemType), newId, isFile(IsFile),
              path = StringArray(*Path, false);
  const TKLXVariant result = Invoke("Add", {K::ULONG, K::SHORT, K::ULONG, K::BOOL, K::STRING | A},
                                    {&parent, &type, &newId, &isFile, &path});
  NewFileSystemId = newId;
  PathIds = IdList(result);
  if (PathIds.empty()) InvalidArray();
}

void TBackEnd::Delete(std::int64_t Id, TDeletedEntryRecs& DeletedEntries, std::int64_t& UsedSpace) {
  CheckArgument(Positive(Id));
  TKLXVariant id(Id), deleted, used;
  Invoke("Delete", {K::ULONG, K::ULONG | A, K::ULONG}, {&id, &deleted, &used});
  DeletedEntries = DeletedEntryRecs(deleted);
  UsedSpace = used.AsInt64();
}

void TBackEnd::Rename(std::int64_t Id, const std::string& Name) {
  CheckArgument(Positive(Id) && !Name.empty());
  TKLXVariant id(Id), name(Name);
  Invoke("Rename", {K::ULONG, K::STRING}, {&id, &name});
}

void TBackEnd::Move(std::int64_t Id, std::int64_t Parent, TFileSystemType FileSystemType, TKLXVariant& NewFileSystemId,
                    TDeletedEntryRecs& DeletedEntries) {
  CheckArgument(Positive(Id) && Parent >= 0 && ValidFileSystemType(FileSystemType));
  TKLXVariant id(Id), parent = OptionalId(Parent), type = FileSystemTypeValue(FileSystemType), newId, deleted;
  Invoke("Move", {K::ULONG, K::ULONG, K::SHORT, K::ULONG, K::ULONG | A}, {&id, &parent, &type, &newId, &deleted});
  NewFileSystemId = newId;
  DeletedEntries = DeletedEntryRecs(deleted);
}

void TBackEnd::AddToBackupSet(std::int64_t BackupSetId, std::int64_t EntryId, bool Encrypted, TIdList& DeletedEntries) {
  CheckArgument(Positive(BackupSetId));
  CheckArgument(Positive(EntryId));
  TKLXVariant set(BackupSetId), entry(EntryId), encrypted(Encrypted), deleted;
  Invoke("AddToSaveSet", {K::ULONG, K::ULONG, K::BOOL, K::ULONG | A}, {&set, &entry, &encrypted, &deleted});
  DeletedEntries = IdList(deleted);
}

void TBackEnd::AddToBackupSetEx(std::int64_t BackupSetId, std::int64_t EntryId, bool Encrypted,
                                TIdList& DeletedEntries) {
  CheckArgument(Positive(BackupSetId));
  CheckArgument(Positive(EntryId));
  TKLXVariant set(BackupSetId), entry(EntryId), encrypted(Encrypted), deleted;
  Invoke("AddToBackupSetEx", {K::ULONG, K::ULONG, K::BOOL, K::ULONG | A}, {&set, &entry, &encrypted, &deleted});
  DeletedEntries = IdList(deleted);
}

void TBackEnd::RemoveFromBackupSet(std::int64_t BackupSetId, std::int64_t EntryId) {
  CheckArgument(Positive(BackupSetId) && Positive(EntryId));
  TKLXVariant set(BackupSetId), entry(EntryId);
  Invoke("RemoveFromSaveSet", {K::ULONG, K::ULONG}, {&set, &entry});
}

void TBackEnd::RemoveFromBackupSetEx(std::int64_t BackupSetId, std::int64_t EntryId, TIdList& DeletedEntries) {
  CheckArgument(Positive(BackupSetId) && Positive(EntryId));
  TKLXVariant set(BackupSetId), entry(EntryId), deleted;
  Invoke("RemoveFromBackupSetEx", {K::ULONG, K::ULONG, K::ULONG | A}, {&set, &entry, &deleted});
  DeletedEntries = IdList(deleted);
}

void TBackEnd::SetBackupSetEntryEncrypted(std::int64_t BackupSetId, std::int64_t EntryId, bool Encrypted) {
  CheckArgument(Positive(BackupSetId) && Positive(EntryId));
  TKLXVariant set(BackupSetId), entry(EntryId), encrypted(Encrypted);
  Invoke("SetSaveSetEntryEncrypted", {K::ULONG, K::ULONG, K::BOOL}, {&set, &entry, &encrypted});
}

// ---- Legacy fixed-block transfer ----

bool TBackEnd::PrepareFirst(std::int64_t VersionId, int& BlockSize, TBlockHashBuffer* Hashes) {
  CheckArgument(Positive(VersionId) && Hashes);
  TKLXVariant version(VersionId), blockSize, hashes;
  const bool more = Invoke("PrepareFirst", {K::ULONG, K::UINTEGER, K::STRING | A}, {&version, &blockSize, &hashes}).AsBool();
  BlockSize = static_cast<int>(blockSize.AsInt64());
  AddHashes(hashes, *Hashes);
  return more;
}

bool TBackEnd::PrepareNext(TBlockHashBuffer* Hashes) {
  CheckArgument(Hashes != nullptr);
  TKLXVariant hashes;
  const bool more = Invoke("PrepareNext", {K::STRING | A}, {&hashes}).AsBool();
  AddHashes(hashes, *Hashes);
  return more;
}

void TBackEnd::FinishFixedBlockSave(std::int64_t Size, TKLXVariant& VersionId, TKLXVariant& Order,
                                    TKLXVariant& Deleted, TKLXVariant& UsedSpace, std::int64_t& OutVersionId,
                                    std::int64_t& OutOrder, TIdList& DeletedVersions, std::int64_t& OutUsedSpace) {
  if (Size < 0) {
    // More packets of this version follow: whatever the server answered means nothing yet.
    OutVersionId = OutOrder = OutUsedSpace = -1;
    DeletedVersions.clear();
    return;
  }
  OutVersionId = VersionId.AsInt64();
  OutOrder = Order.AsInt64();
  OutUsedSpace = UsedSpace.AsInt64();
  DeletedVersions.clear();
  if (!Deleted.IsNull() && !Deleted.IsEmpty()) DeletedVersions.push_back(Deleted.AsInt64());
}

void TBackEnd::SendData(const std::string& UTF3MD5HexPassPhraseHash, const TKLXVariant& Blocks,
                        const TStringList* Hashes, std::int64_t Size, std::int64_t& VersionId, std::int64_t& Order,
                        TIdList& DeletedVersions, std::int64_t& UsedSpace) {
  CheckArgument(HasItems(Blocks) && Hashes);
  TKLXVariant blocks = Blocks, hashes = StringArray(*Hashes, false), size = Size < 0 ? TKLXVariant() : TKLXVariant(Size),
              version, order, deleted, used;
  Invoke("SendData", {K::BINARY | A, K::STRING | A, K::ULONG, K::ULONG, K::ULONG, K::ULONG, K::ULONG},
         {&blocks, &hashes, &size, &version, &order, &deleted, &used}, UTF3MD5HexPassPhraseHash.empty());
  FinishFixedBlockSave(Size, version, order, deleted, used, VersionId, Order, DeletedVersions, UsedSpace);
}

void TBackEnd::SaveEx(std::int64_t FileId, std::int64_t CreationDate, std::int64_t LastAccessDate,
                      std::int64_t LastWriteDate, std::uint32_t Win32Attributes, int BlockSize,
                      const TKLXVariant& Blocks, const TStringList* Hashes, const std::string& UTF3MD5HexPassPhraseHash,
                      std::int64_t Size, std::int64_t& VersionId, std::int64_t& Order, TIdList& DeletedVersions,
                      std::int64_t& UsedSpace) {
  CheckArgument(Positive(FileId) && BlockSize > 0 && HasItems(Blocks) && Hashes);
  TKLXVariant file(FileId), created = Timestamp(CreationDate, true), accessed = Timestamp(LastAccessDate, true),
              written = Timestamp(LastWriteDate, false), attributes(Win32Attributes), blockSize(BlockSize),
              blocks = Blocks, hashes = StringArray(*Hashes, true), passPhrase = OptionalText(UTF3MD5HexPassPhraseHash),
              size = Size < 0 ? TKLXVariant() : TKLXVariant(Size), version, order, deleted, used;
  Invoke("SaveEx",
         {K::ULONG, K::TIMESTAMP, K::TIMESTAMP, K::TIMESTAMP, K::UINTEGER, K::UINTEGER, K::BINARY | A, K::STRING | A,
          K::STRING, K::ULONG, K::ULONG, K::ULONG, K::ULONG, K::ULONG},
         {&file, &created, &accessed, &written, &attributes, &blockSize, &blocks, &hashes, &passPhrase, &size, &version,
          &order, &deleted, &used},
         UTF3MD5HexPassPhraseHash.empty());
  FinishFixedBlockSave(Size, version, order, deleted, used, VersionId, Order, DeletedVersions, UsedSpace);
}

void TBackEnd::SaveNewFileEx(std::int64_t Parent, TFileSystemType FileSystemType, TKLXVariant& NewFileSystemId,
                             const TStringList* Path, TIdList& PathIds, std::int64_t CreationDate,
                             std::int64_t LastAccessDate, std::int64_t LastWriteDate, std::uint32_t Win32Attributes,
                             int BlockSize, const TKLXVariant& Blocks, const TStringList* Hashes,
                             const std::string& UTF3MD5HexPassPhraseHash, std::int64_t Size, std::int64_t& VersionId,
                             std::int64_t& Order, TIdList& DeletedVersions, std::int64_t& UsedSpace) {
  CheckArgument(Parent >= 0 && ValidFileSystemType(FileSystemType) && Path && !Path->empty() && BlockSize > 0 &&
                HasItems(Blocks) && Hashes);
  TKLXVariant parent = OptionalId(Parent), type = FileSystemTypeValue(FileSystemType), newId,
              path = StringArray(*Path, false), created = Timestamp(CreationDate, true),
              accessed = Timestamp(LastAccessDate, true), written = Timestamp(LastWriteDate, false),
              attributes(Win32Attributes), blockSize(BlockSize), blocks = Blocks, hashes = StringArray(*Hashes, true),
              passPhrase = OptionalText(UTF3MD5HexPassPhraseHash), size = Size < 0 ? TKLXVariant() : TKLXVariant(Size),
              version, order, deleted, used;
  const TKLXVariant result = Invoke(
      "SaveNewFileEx",
      {K::ULONG, K::SHORT, K::ULONG, K::STRING | A, K::TIMESTAMP, K::TIMESTAMP, K::TIMESTAMP, K::UINTEGER, K::UINTEGER,
       K::BINARY | A, K::STRING | A, K::STRING, K::ULONG, K::ULONG, K::ULONG, K::ULONG, K::ULONG},
      {&parent, &type, &newId, &path, &created, &accessed, &written, &attributes, &blockSize, &blocks, &hashes,
       &passPhrase, &size, &version, &order, &deleted, &used},
      UTF3MD5HexPassPhraseHash.empty());
  NewFileSystemId = newId;
  PathIds = IdList(result);
  if (PathIds.empty()) InvalidArray();
  FinishFixedBlockSave(Size, version, order, deleted, used, VersionId, Order, DeletedVersions, UsedSpace);
}

bool TBackEnd::Restore(std::int64_t VersionId, int MaxSize, TQNChunkType& Chunker, TKLXVariant& Blocks) {
  CheckArgument(Positive(VersionId) && MaxSize > 0);
  TKLXVariant version(VersionId), maxSize(MaxSize), typeId, blocks;
  const bool more =
      Invoke("Restore", {K::ULONG, K::UINTEGER, K::UINTEGER, K::BINARY | A}, {&version, &maxSize, &typeId, &blocks}).AsBool();
  Chunker = TQNChunkTypeHelper::FromTypeId(SignedId(typeId));
  Blocks = blocks;
  return more;
}

bool TBackEnd::ReceiveData(int MaxSize, TKLXVariant& Blocks) {
  CheckArgument(MaxSize > 0);
  TKLXVariant maxSize(MaxSize), blocks;
  const bool more = Invoke("ReceiveData", {K::UINTEGER, K::BINARY | A}, {&maxSize, &blocks}).AsBool();
  Blocks = blocks;
  return more;
}

void TBackEnd::Cancel() { Invoke("Cancel", {}, {}); }

void TBackEnd::CancelAfterError(std::string_view Who) noexcept {
  try {
    Cancel();
  } catch (const std::exception& E) {
    QNUtils::TLogger::Debug("%s: Cancel failed: %s", std::string(Who), std::string(E.what()));
  }
}

// ---- Chunks ----

void TBackEnd::Lookup(int BlockSize, const std::string& UTF3MD5HexPassPhraseHash, THashCollection* RequestedHashes,
                      THashCollection* AvailableHashes) {
  CheckArgument(RequestedHashes && AvailableHashes && AvailableHashes->GetCount() == 0);
  TKLXVariant blockSize(BlockSize), passPhrase = OptionalText(UTF3MD5HexPassPhraseHash),
              requested = HashArray(*RequestedHashes), available;
  Invoke("Lookup", {K::UINTEGER, K::STRING, K::STRING | A, K::STRING | A},
         {&blockSize, &passPhrase, &requested, &available});
  AddHashes(available, *AvailableHashes);
}

int TBackEnd::GetDataByHashes(int MaxSize, std::int64_t VersionId, const std::string& Reserved,
                              THashCollection* RequestedHashes, int& BlockSize, TKLXVariant& Blocks) {
  CheckArgument(Positive(VersionId) && RequestedHashes && Reserved.empty());
  TKLXVariant maxSize(MaxSize), version(VersionId), reserved, requested = HashArray(*RequestedHashes), blockSize, blocks;
  const TKLXVariant result =
      Invoke("GetDataByHashes", {K::UINTEGER, K::ULONG, K::STRING, K::STRING | A, K::UINTEGER, K::BINARY | A},
             {&maxSize, &version, &reserved, &requested, &blockSize, &blocks});
  BlockSize = static_cast<int>(blockSize.AsInt64());
  Blocks = blocks;
  return result.AsInteger();
}

void TBackEnd::DynamicSave(std::int64_t FileId, std::int64_t Parent, TFileSystemType FileSystemType,
                           const TStringList* Path, std::int64_t CreationDate, std::int64_t LastAccessDate,
                           std::int64_t LastWriteDate, std::uint32_t Win32Attributes, int ChunkTypeId,
                           const TKLXVariant& Blocks, const TStringList* Hashes, const std::vector<std::int64_t>& Offsets,
                           const std::vector<std::uint32_t>& Sizes, const std::string& UTF3MD5HexPassPhraseHash,
                           std::int64_t FileSize, bool EOF_, TIdList& PathIds, std::int64_t& NewFileId,
                           std::int64_t& VersionId, std::int64_t& Order, TIdList& DeletedVersions,
                           std::int64_t& UsedSpace) {
  // The last packet of a version may carry no chunk (an empty file, or everything went earlier).
  CheckArgument(Parent >= 0 && ValidFileSystemType(FileSystemType) && ChunkTypeId < 0 && Blocks.IsArray() &&
                (EOF_ || HasItems(Blocks)) && Hashes);
  std::vector<TKLXVariant> offsets(Offsets.begin(), Offsets.end()), sizes(Sizes.begin(), Sizes.end());
  TKLXVariant file = OptionalId(FileId), parent = OptionalId(Parent), type = FileSystemTypeValue(FileSystemType),
              path = Path ? StringArray(*Path, false) : TKLXVariant(), created = Timestamp(CreationDate, true),
              accessed = Timestamp(LastAccessDate, true), written = Timestamp(LastWriteDate, false),
              attributes(Win32Attributes), chunkType(static_cast<std::int32_t>(ChunkTypeId)), blocks = Blocks,
              hashes = StringArray(*Hashes, true), offsetArray = TKLXArray::OfVector(std::move(offsets)),
              sizeArray = TKLXArray::OfVector(std::move(sizes)), passPhrase = OptionalText(UTF3MD5HexPassPhraseHash),
              fileSize(FileSize), eof(EOF_), newFileId, pathIds, version(VersionId), order, deleted, used;
  Invoke("DynamicSave",
         {K::ULONG, K::ULONG, K::SHORT, K::STRING | A, K::TIMESTAMP, K::TIMESTAMP, K::TIMESTAMP, K::UINTEGER, K::INTEGER,
          K::BINARY | A, K::STRING | A, K::ULONG | A, K::UINTEGER | A, K::STRING, K::ULONG, K::BOOL, K::ULONG,
          K::ULONG | A, K::ULONG, K::ULONG, K::ULONG | A, K::ULONG},
         {&file, &parent, &type, &path, &created, &accessed, &written, &attributes, &chunkType, &blocks, &hashes,
          &offsetArray, &sizeArray, &passPhrase, &fileSize, &eof, &newFileId, &pathIds, &version, &order, &deleted,
          &used});
  if (!pathIds.IsNull() && !pathIds.IsEmpty()) PathIds = IdList(pathIds);
  NewFileId = newFileId.AsInt64();
  if (!EOF_) {
    VersionId = Order = UsedSpace = -1;
    DeletedVersions.clear();
    return;
  }
  VersionId = version.AsInt64();
  Order = order.AsInt64();
  DeletedVersions = IdList(deleted);
  UsedSpace = used.AsInt64();
}

// ---- Catalog pages ----

int TBackEnd::GetCatalogPartEx(const TKLXVariant& HashCode, bool Next, int MaxRecs, TFileSystemRecs& FileSystemRecs,
                               TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs, TVersionRecs& VersionRecs,
                               TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs) {
  return CatalogPart("GetCatalogPartEx", true, HashCode, Next, MaxRecs, FileSystemRecs, DirectoryRecs, FileRecs,
                     VersionRecs, BackupSetRecs, BackupSetEntryRecs);
}

int TBackEnd::GetCatalogPart(const TKLXVariant& HashCode, bool Next, int MaxRecs, TFileSystemRecs& FileSystemRecs,
                             TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs, TVersionRecs& VersionRecs,
                             TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs) {
  return CatalogPart("GetCatalogPart", false, HashCode, Next, MaxRecs, FileSystemRecs, DirectoryRecs, FileRecs,
                     VersionRecs, BackupSetRecs, BackupSetEntryRecs);
}

namespace {

// The record count of a kind: the shortest of its arrays; -1 when one of them is null.
std::int64_t RecordCount(std::initializer_list<std::int64_t> Lengths) {
  std::int64_t count = INT64_MAX;
  for (std::int64_t n : Lengths) {
    if (n < 0) return -1;
    count = std::min(count, n);
  }
  return count;
}

std::int64_t LengthOf(const TKLXVariant& Value) {
  const auto* items = Elements(Value);
  return items ? static_cast<std::int64_t>(items->Count()) : -1;
}
std::int64_t LengthOf(const TTable& Table) { return Table.IsNull() ? -1 : Table.Rows(); }

TKLXVariant Item(const TKLXVariant& Value, std::int64_t Index) {
  return (*Elements(Value))[static_cast<std::size_t>(Index)];
}

}  // namespace

int TBackEnd::CatalogPart(const char* Name, bool WithChunkers, const TKLXVariant& HashCode, bool Next, int MaxRecs,
                          TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs,
                          TVersionRecs& VersionRecs, TBackupSetRecs& BackupSetRecs,
                          TBackupSetEntryRecs& BackupSetEntryRecs) {
  TKLXVariant hash = HashCode.IsNull() ? TKLXVariant() : HashCode, next(Next), maxRecs(MaxRecs);
  TKLXVariant fileSystems, directories, directoryNames, files, fileCounts, fileNames, versions, versionAttributes,
      versionHashes, versionTimes, versionChunkers, setIds, setNames, entries, entryFlags;
  TKLXVariant result;
  if (WithChunkers) {
    result = Invoke(Name,
                    {K::INTEGER, K::BOOL, K::INTEGER, K::ULONG | A, K::ULONG | A, K::STRING | A, K::ULONG | A,
                     K::SHORT | A, K::STRING | A, K::ULONG | A, K::UINTEGER | A, K::STRING | A, K::TIMESTAMP | A,
                     K::INTEGER | A, K::ULONG | A, K::STRING | A, K::ULONG | A, K::BOOL | A},
                    {&hash, &next, &maxRecs, &fileSystems, &directories, &directoryNames, &files, &fileCounts,
                     &fileNames, &versions, &versionAttributes, &versionHashes, &versionTimes, &versionChunkers,
                     &setIds, &setNames, &entries, &entryFlags});
  } else {
    result = Invoke(Name,
                    {K::INTEGER, K::BOOL, K::INTEGER, K::ULONG | A, K::ULONG | A, K::STRING | A, K::ULONG | A,
                     K::SHORT | A, K::STRING | A, K::ULONG | A, K::UINTEGER | A, K::STRING | A, K::TIMESTAMP | A,
                     K::ULONG | A, K::STRING | A, K::ULONG | A, K::BOOL | A},
                    {&hash, &next, &maxRecs, &fileSystems, &directories, &directoryNames, &files, &fileCounts,
                     &fileNames, &versions, &versionAttributes, &versionHashes, &versionTimes, &setIds, &setNames,
                     &entries, &entryFlags});
  }
  const int code = result.AsInteger();
  FileSystemRecs.clear();
  DirectoryRecs.clear();
  FileRecs.clear();
  VersionRecs.clear();
  BackupSetRecs.clear();
  BackupSetEntryRecs.clear();
  if (code == GCP_HASH_MATCH) {
    QNUtils::QNAssert(!Next, "TBackEnd.GetCatalogPartEx: hash match on a following page");
    return code;
  }

  const TTable fileSystemTable(fileSystems, 2), directoryTable(directories, 2), fileTable(files, 2),
      versionTable(versions, 4), timeTable(versionTimes, 3), entryTable(entries, 2);

  const std::int64_t nFileSystems = RecordCount({LengthOf(fileSystemTable)});
  for (std::int64_t i = 0; i < nFileSystems; ++i) {
    FileSystemRecs.push_back({fileSystemTable.At(i, 0).AsInt64(), fileSystemTable.At(i, 1).AsInt64()});
  }
  const std::int64_t nDirectories = RecordCount({LengthOf(directoryTable), LengthOf(directoryNames)});
  for (std::int64_t i = 0; i < nDirectories; ++i) {
    DirectoryRecs.push_back(
        {directoryTable.At(i, 0).AsInt64(), directoryTable.At(i, 1).AsInt64(), Item(directoryNames, i).AsString()});
  }
  const std::int64_t nFiles = RecordCount({LengthOf(fileTable), LengthOf(fileCounts), LengthOf(fileNames)});
  for (std::int64_t i = 0; i < nFiles; ++i) {
    FileRecs.push_back({fileTable.At(i, 0).AsInt64(), fileTable.At(i, 1).AsInt64(), Item(fileCounts, i).AsInteger(),
                        Item(fileNames, i).AsString()});
  }
  // The chunker ids count like the other version arrays: a shorter list delivers fewer versions
  // rather than being read past.
  const std::int64_t nVersions =
      RecordCount({LengthOf(versionTable), LengthOf(versionAttributes), LengthOf(versionHashes), LengthOf(timeTable),
                   WithChunkers ? LengthOf(versionChunkers) : INT64_MAX});
  for (std::int64_t i = 0; i < nVersions; ++i) {
    TVersionRec rec;
    rec.Id = versionTable.At(i, 0).AsInt64();
    rec.File_ = versionTable.At(i, 1).AsInt64();
    rec.Size = versionTable.At(i, 2).AsInt64();
    rec.Order = versionTable.At(i, 3).AsInt64();
    rec.Win32Attributes = static_cast<std::uint32_t>(Item(versionAttributes, i).AsInt64());
    rec.UTF3MD5HexPassPhrase = Item(versionHashes, i).AsString();
    rec.CreationDate = Seconds(timeTable.At(i, 0));
    rec.LastAccessDate = Seconds(timeTable.At(i, 1));
    rec.LastWriteDate = Seconds(timeTable.At(i, 2));
    if (WithChunkers) rec.ChunkerId = SignedId(Item(versionChunkers, i));
    VersionRecs.push_back(std::move(rec));
  }
  const std::int64_t nSets = RecordCount({LengthOf(setIds), LengthOf(setNames)});
  for (std::int64_t i = 0; i < nSets; ++i) {
    BackupSetRecs.push_back({Item(setIds, i).AsInt64(), Item(setNames, i).AsString()});
  }
  const std::int64_t nEntries = RecordCount({LengthOf(entryTable), LengthOf(entryFlags)});
  for (std::int64_t i = 0; i < nEntries; ++i) {
    BackupSetEntryRecs.push_back({entryTable.At(i, 0).AsInt64(), entryTable.At(i, 1).AsInt64(), Item(entryFlags, i).AsBool()});
  }
  return code;
}

// ---- JSON procedures ----

std::string TBackEnd::ClientInfoText(const TClientInfo& Info) {
  auto member = [](const char* Name, const std::string& Value) {
    return "\"" + std::string(Name) + "\":" + TQNJson::EncodeString(Value, false);
  };
  return TQNJson::NewObject({member("application", Info.Application), member("architecture", Info.Architecture),
                             member("path", Info.Path), member("version", Info.Version), member("host", Info.Host),
                             member("os", Info.OS), member("user", Info.User)});
}

std::string TBackEnd::GetClientInfo() const { return ClientInfoText(FClientInfo); }

std::string TBackEnd::TryLoginRequest(const std::string& Username, const std::string& UTFMD5HexPassword,
                                      const std::string& ClientInfo) {
  return "{\"authorization\":\"login\",\"login\":" + TQNJson::EncodeString(Username, false) +
         ",\"password\":" + TQNJson::EncodeString(UTFMD5HexPassword, false) + ",\"client\":" + ClientInfo + "}";
}

namespace {
std::string LowerStatus(TBatchStatus Status) {
  std::string text(TBatchStatusHelper::ToString(Status));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

std::string TBackEnd::BatchSessionOpenRequest(const std::string& OldId, std::int64_t BackupSetId,
                                              TBackupTarget Repository, TBatchSessionAction Action,
                                              TBatchStatus Status) {
  // The id is pasted escaped: an id with a quote must not change the request's structure.
  return "{\"id\":" + TQNJson::EncodeString(OldId, false) +
         ",\"save_set_id\":" + TQNJson::EncodeInteger(BackupSetId, true, 0) +
         ",\"action\":" + TQNJson::EncodeString(TBatchSessionActionHelper::ToString(Action), false) +
         ",\"repository\":" + TQNJson::EncodeString(BackupTargetWord(Repository), false) +
         ",\"status\":" + TQNJson::EncodeString(LowerStatus(Status), false) + "}";
}

std::string TBackEnd::BatchSessionSetStatusRequest(const std::string& Id, TBatchStatus Status) {
  return "{\"id\":" + TQNJson::EncodeString(Id, false) + ",\"status\":" + TQNJson::EncodeString(LowerStatus(Status), false) +
         "}";
}

std::string TBackEnd::SeverityWord(int Severity) {
  switch (Severity) {
    case 5000: return "trace";
    case 10000: return "debug";
    case 20000: return "info";
    case 30000: return "warn";
    case INT_MAX: return "off";
    case INT_MIN: return "all";
    default: return "error";
  }
}

std::string TBackEnd::NotifyRequest(const std::vector<TEvent>& Events) {
  std::vector<std::string> objects;
  objects.reserve(Events.size());
  for (const TEvent& e : Events) {
    objects.push_back(TQNJson::NewObject({TQNJson::StringTuple("session_id", e.SessionId),
                                          TQNJson::StringTuple("repository", BackupTargetWord(e.Repository)),
                                          TQNJson::DateTimeToUnixUtcTuple("time", e.Time, false),
                                          TQNJson::StringTuple("severity", SeverityWord(e.Severity)),
                                          TQNJson::StringTuple("msg_str", e.MsgStr),
                                          TQNJson::StringTuple("msg_id", e.MsgId), TQNJson::StringTuple("data", e.Data)}));
  }
  return "[" + TQNJson::MembersOf(objects) + "]";
}

std::string TBackEnd::GetFileRequest(const std::string& url) {
  return TQNJson::NewObject({TQNJson::StringTuple("url", url), TQNJson::IntegerTuple("buffer_size", 1048576)});
}

std::string TBackEnd::GetUpdateInfoRequest(const std::string& ClientInfo) {
  return "{\"client\":" + ClientInfo + ",\"channel\":\"final\"}";
}

std::string TBackEnd::InvokeJson(const char* Name, const std::string& Request, TKLXVariant* Binary) {
  TKLXVariant request(Request), answer;
  if (Binary) {
    Invoke(Name, {K::STRING, K::STRING, K::BINARY | K::OUT}, {&request, &answer, Binary});
  } else {
    Invoke(Name, {K::STRING, K::STRING}, {&request, &answer});
  }
  return answer.AsString();
}

std::shared_ptr<IKLXStatus> TBackEnd::TryLogin(const std::string& Username, const std::string& UTFMD5HexPassword) {
  CheckArgument(!Username.empty() && !UTFMD5HexPassword.empty());
  return TKLXStatus::Create("TryLogin", InvokeJson("TryLogin", TryLoginRequest(Username, UTFMD5HexPassword, GetClientInfo())));
}

std::shared_ptr<IKLXStatusT<TBackEnd::TBatchSessionOpenResult>> TBackEnd::BatchSessionOpen(
    const std::string& OldId, std::int64_t BackupSetId, TBackupTarget Repository, TBatchSessionAction Action,
    TBatchStatus Status) {
  const std::string answer =
      InvokeJson("BatchSessionOpen", BatchSessionOpenRequest(OldId, BackupSetId, Repository, Action, Status));
  return TKLXStatusT<TBatchSessionOpenResult>::Create("BatchSessionOpen", answer);
}

std::shared_ptr<IKLXStatus> TBackEnd::BatchSessionSetStatus(const std::string& Id, TBatchStatus Status) {
  return TKLXStatus::Create("BatchSessionSetStatus",
                            InvokeJson("BatchSessionSetStatus", BatchSessionSetStatusRequest(Id, Status)));
}

std::shared_ptr<IKLXStatus> TBackEnd::Notify(const std::vector<TEvent>& Events) {
  return TKLXStatus::Create("Notify", InvokeJson("Notify", NotifyRequest(Events)));
}

std::shared_ptr<IKLXStatusT<TBackEnd::TGetFileResult>> TBackEnd::GetFile(const std::string& url, TKLXVariant& Data) {
  TKLXVariant data;
  const std::string answer = InvokeJson("GetFile", GetFileRequest(url), &data);
  Data = data;
  return TKLXStatusT<TGetFileResult>::Create("GetFile", answer);
}

std::shared_ptr<IKLXStatusT<TBackEnd::TGetUpdateInfoResult>> TBackEnd::GetUpdateInfo() {
  return TKLXStatusT<TGetUpdateInfoResult>::Create("GetUpdateInfo",
                                                   InvokeJson("GetUpdateInfo", GetUpdateInfoRequest(GetClientInfo())));
}

void TBackEnd::TBatchSessionOpenResult::Parse(const TJsonObject& Value) {
  Id = Value.GetString("id");
  const std::string setId = Value.GetText("save_set_id", "0");
  const auto [end, error] = std::from_chars(setId.data(), setId.data() + setId.size(), BackupSetId);
  if (error != std::errc() || end != setId.data() + setId.size()) {
    throw EJSONError("JSON answer of BatchSessionOpen: \"save_set_id\" is not a number: " + setId);
  }
  Repository = Value.GetString("repository");
  Action = Value.GetString("action");
}

void TBackEnd::TGetFileResult::Parse(const TJsonObject& Value) {
  Eof = Value.GetBoolean("eof");
  ContentLength = Value.GetInteger("content_length");
  ChunkLength = Value.GetInteger("chunk_length");
}

void TBackEnd::TGetUpdateInfoResult::Parse(const TJsonObject& Value) {
  Version = Value.GetString("version");
  ReleaseDate = Value.GetString("date");
  url = Value.GetString("url");
  Notes = Value.GetString("notes");
  Channel = Value.GetString("channel");
  UrgencyStr = Value.GetString("urgency");
  if (UrgencyStr.empty()) {
    Urgency = TUpdateUrgency::UNDEFINED;
  } else {
    Urgency = EnumFromName<TUpdateUrgency>(UrgencyStr).value_or(TUpdateUrgency::HIGHT);
  }
}

}  // namespace QNCore
