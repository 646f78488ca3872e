/*
 * Holds the shop's mail account and the hook that stores it, both guarded by one shared mutex.
 * Readers get copies, so no lock is held while a letter is sent or the hook runs.
 */
#include "apps/shop/internal/hubserver/mailbox.h"

#include <mutex>

namespace rilo::hubserver {

void Mailbox::UseMail(mail::Config config) {
  std::unique_lock lock(mu_);
  config_ = std::move(config);
}

void Mailbox::OnMailSave(SaveHook hook) {
  std::unique_lock lock(mu_);
  save_ = std::move(hook);
}

mail::Config Mailbox::mailAccount() const {
  std::shared_lock lock(mu_);
  return config_;
}

json::object Mailbox::mailStatus() const {
  bool editable = false;
  mail::Config c;
  {
    // Both values are read under one lock so they belong to the same moment; the JSON is built
    // after it is released.
    std::shared_lock lock(mu_);
    editable = static_cast<bool>(save_);
    c = config_;
  }
  return json::sorted(json::object{{"configured", c.Configured()},
                                   {"editable", editable},
                                   {"host", c.Host},
                                   {"port", c.Port},
                                   {"username", c.Username},
                                   {"from", c.From},
                                   {"fromName", c.FromName},
                                   {"security", c.Security},
                                   {"hasPassword", !c.Password.empty()}});
}

// An empty hook in the pair means that saving is not available.
std::pair<Mailbox::SaveHook, mail::Config> Mailbox::for_saving() const {
  std::shared_lock lock(mu_);
  return {save_, config_};
}

}  // namespace rilo::hubserver
