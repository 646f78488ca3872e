// The shop's mailbox as the service holds it: the settings in use and the
// hook that writes them into server.json, under one reader-writer lock.
// Lanes take a copy and send without holding the lock, so a save meanwhile
// leaves a send in progress with the settings it started with.
#pragma once

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <utility>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/mail/mail.h"

namespace rilo::hubserver {

class Mailbox {
 public:
  using SaveHook = std::function<Result<void>(const mail::Config&)>;

  // Replaces the settings in use.
  void UseMail(mail::Config config);
  // Installs the hook that keeps the settings across restarts.
  void OnMailSave(SaveHook hook);

  // A copy of the settings in use.
  mail::Config mailAccount() const;
  // Whether lanes may offer receipts by e-mail.
  bool mailReady() const { return mailAccount().Configured(); }
  // The console's view of the settings: whether the password is set, never
  // the password itself.
  json::object mailStatus() const;
  // The hook (empty when none) and the settings in use, read together.
  std::pair<SaveHook, mail::Config> for_saving() const;

  // How long one send may take, the whole exchange; tests shorten it.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};

 private:
  mutable std::shared_mutex mu_;
  mail::Config config_;
  SaveHook save_;
};

}  // namespace rilo::hubserver
