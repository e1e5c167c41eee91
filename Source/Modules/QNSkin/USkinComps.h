// The skin manager (one per GUI program, on its data module or main form: owns the loaded skin)
// and the skin moderator (one per skinned form or frame: finds the manager and applies its
// owner's section whenever the skin is loaded or changed). UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QNSkin/USkinConf.h"
#include "RTTI/clRTTI.h"

namespace QNSkin {

class TSkinModeratorBase;

using TNotifyEvent = std::function<void(QObject* Sender)>;

class TSkinManagerBase : public TComponent {
  Q_OBJECT
 public:
  explicit TSkinManagerBase(QObject* AOwner);
  // Leaves every registered moderator without a manager.
  ~TSkinManagerBase() override;

  const std::string& GetFileName() const { return FFileName; }
  // While active and not loading: loads Value (none for "") and, when that succeeds, replaces
  // the configuration (Changing first when there was one) and skins every registered owner
  // (Changed). A file that does not load raises and keeps the old configuration and name.
  // Otherwise only the name is kept.
  void SetFileName(const std::string& Value);
  bool GetActive() const { return FActive; }
  // On: loads FileName (see SetFileName); when that raises, Active goes back to false and the
  // error goes on. Off only clears Active: the configuration stays and nothing is applied.
  void SetActive(bool Value);
  const std::string& GetLang() const { return FLang; }
  void SetLang(const std::string& Value) { FLang = Value; }
  const TSkinConf* GetConfiguration() const { return FConfiguration.get(); }
  void SetOnChanging(TNotifyEvent Value) { FOnChanging = std::move(Value); }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }
  // The registered moderators, in registration order.
  const std::vector<TSkinModeratorBase*>& GetModerators() const { return FModerators; }

  // The manager's event, then every registered moderator's own, in registration order.
  void Changing();
  void Changed();
  // Applies FileName again when it is not empty.
  void Loaded() override;

 private:
  friend class TSkinModeratorBase;

  std::string FFileName;
  bool FActive = false;
  std::string FLang = "en";
  std::unique_ptr<TSkinConf> FConfiguration;
  TNotifyEvent FOnChanging, FOnChange;
  std::vector<TSkinModeratorBase*> FModerators;
};

// The manager with its settings published.
class TSkinManager final : public TSkinManagerBase {
  Q_OBJECT
  Q_PROPERTY(QString FileName READ GetFileNameText WRITE SetFileNameText)
  Q_PROPERTY(bool Active READ GetActive WRITE SetActive)
  Q_PROPERTY(QString Lang READ GetLangText WRITE SetLangText)
 public:
  using TSkinManagerBase::TSkinManagerBase;

 private:
  QString GetFileNameText() const { return QString::fromStdString(GetFileName()); }
  void SetFileNameText(const QString& Value) { SetFileName(Value.toStdString()); }
  QString GetLangText() const { return QString::fromStdString(GetLang()); }
  void SetLangText(const QString& Value) { SetLang(Value.toStdString()); }
};

// Owned by the form or frame it skins (its owner: the nearest owner above it).
class TSkinModeratorBase : public TComponent {
  Q_OBJECT
 public:
  explicit TSkinModeratorBase(QObject* AOwner);
  // Unregisters from its manager.
  ~TSkinModeratorBase() override;

  TSkinManagerBase* GetManager() const { return FManager; }
  // Leaves the previous manager (Changing first), registers with Value (at the end of its list)
  // and, when Value is another manager, active, and this moderator is not loading, skins the owner.
  void SetManager(TSkinManagerBase* Value);
  // The manager's configuration, or none.
  const TSkinConf* GetConfiguration() const;
  void SetOnChanging(TNotifyEvent Value) { FOnChanging = std::move(Value); }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }

  void Changing();
  // Pushes the owner's section (named after the owner) when there is a configuration, then
  // fires OnChange.
  void Changed();
  // Without a manager: the first skin manager that one of the application's components owns.
  void Loaded() override;

 private:
  friend class TSkinManagerBase;
  TSkinManagerBase* FManager = nullptr;
  TNotifyEvent FOnChanging, FOnChange;
};

// The moderator with its manager published.
class TSkinModerator final : public TSkinModeratorBase {
  Q_OBJECT
  Q_PROPERTY(QNSkin::TSkinManagerBase* Manager READ GetManager WRITE SetManager)
 public:
  using TSkinModeratorBase::TSkinModeratorBase;
};

}  // namespace QNSkin
