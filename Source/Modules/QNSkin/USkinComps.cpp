#include "QNSkin/USkinComps.h"

#include <algorithm>

namespace QNSkin {

TSkinManagerBase::TSkinManagerBase(QObject* AOwner) : TComponent(AOwner) {}

TSkinManagerBase::~TSkinManagerBase() {
  for (TSkinModeratorBase* moderator : FModerators) moderator->FManager = nullptr;
}

void TSkinManagerBase::SetFileName(const std::string& Value) {
  const bool load = FActive && !GetLoading();
  if (load) {
    std::unique_ptr<TSkinConf> configuration = Value.empty() ? nullptr : std::make_unique<TSkinConf>(Value, FLang);
    if (FConfiguration) Changing();
    FConfiguration = std::move(configuration);
  }
  FFileName = Value;
  if (load) Changed();
}

void TSkinManagerBase::SetActive(bool Value) {
  if (!Value) {
    FActive = false;
    return;
  }
  if (FActive) return;
  FActive = true;
  try {
    SetFileName(FFileName);
  } catch (...) {
    FActive = false;
    throw;
  }
}

void TSkinManagerBase::Changing() {
  if (FOnChanging) FOnChanging(this);
  // A handler may register or unregister moderators: the pass goes over the list as it was.
  const std::vector<TSkinModeratorBase*> moderators = FModerators;
  for (TSkinModeratorBase* moderator : moderators) moderator->Changing();
}

void TSkinManagerBase::Changed() {
  if (FOnChange) FOnChange(this);
  const std::vector<TSkinModeratorBase*> moderators = FModerators;
  for (TSkinModeratorBase* moderator : moderators) moderator->Changed();
}

void TSkinManagerBase::Loaded() {
  TComponent::Loaded();
  if (!FFileName.empty()) SetFileName(FFileName);
}

TSkinModeratorBase::TSkinModeratorBase(QObject* AOwner) : TComponent(AOwner) {}

TSkinModeratorBase::~TSkinModeratorBase() {
  if (FManager) std::erase(FManager->FModerators, this);
}

void TSkinModeratorBase::SetManager(TSkinManagerBase* Value) {
  TSkinManagerBase* previous = FManager;
  if (FManager) {
    Changing();
    std::erase(FManager->FModerators, this);
  }
  FManager = Value;
  if (FManager) FManager->FModerators.push_back(this);
  if (FManager != previous && !GetLoading() && FManager && FManager->GetActive()) Changed();
}

const TSkinConf* TSkinModeratorBase::GetConfiguration() const {
  return FManager ? FManager->GetConfiguration() : nullptr;
}

void TSkinModeratorBase::Changing() {
  if (FOnChanging) FOnChanging(this);
}

void TSkinModeratorBase::Changed() {
  QObject* owner = rtOwnerOf(this);
  if (const TSkinConf* configuration = GetConfiguration(); configuration && owner) {
    configuration->Push(owner, owner->objectName().toStdString());
  }
  if (FOnChange) FOnChange(this);
}

void TSkinModeratorBase::Loaded() {
  TComponent::Loaded();
  if (FManager) return;
  // What the application owns directly is no candidate itself, only what that owns.
  for (QObject* component : rtApplicationComponents()) {
    for (QObject* owned : rtOwnedComponents(component)) {
      if (auto* manager = qobject_cast<TSkinManagerBase*>(owned)) {
        SetManager(manager);
        return;
      }
    }
  }
}

}  // namespace QNSkin
