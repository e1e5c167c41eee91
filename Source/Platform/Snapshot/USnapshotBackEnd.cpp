#include "Platform/Snapshot/USnapshotBackEnd.h"

namespace QNPlatform {

bool TGUID::IsNull() const { return *this == TGUID{}; }

namespace {

class TNoSnapshotBackEnd final : public TSnapshotBackEnd {
 public:
  bool IsAvailable() const override { return false; }
  HRESULT Initialize() override { return E_NOTIMPL; }
  HRESULT StartSnapshotSet(TGUID&) override { return E_NOTIMPL; }
  HRESULT AddToSnapshotSet(const std::string&, TGUID&) override { return E_NOTIMPL; }
  HRESULT IsVolumeSupported(const std::string&, bool& Supported) override {
    Supported = false;
    return E_NOTIMPL;
  }
  HRESULT DoSnapshotSet() override { return E_NOTIMPL; }
  HRESULT QuerySnapshotStatus(HRESULT&) override { return E_NOTIMPL; }
  HRESULT GetSnapshotDevice(const TGUID&, std::string&) override { return E_NOTIMPL; }
  HRESULT IsVolumeSnapshotted(const std::string&, bool& Snapshotted) override {
    Snapshotted = false;
    return E_NOTIMPL;
  }
  HRESULT BackupComplete() override { return E_NOTIMPL; }
  HRESULT DeleteSnapshots(const TGUID&) override { return E_NOTIMPL; }
};

}  // namespace

std::unique_ptr<TSnapshotBackEnd> CreateNoSnapshotBackEnd() { return std::make_unique<TNoSnapshotBackEnd>(); }

}  // namespace QNPlatform
