// A stored shop document with a manager and an attendant whose PIN hashes are
// made once per test process (Argon2 is slow on purpose), and helpers to sign
// them in.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/testing.h"
#include "core/config/config.h"
#include "core/config/pin.h"
#include "core/store/store.h"
#include "core/store/shared.h"

namespace rilo::hubserver::testing {

inline constexpr std::string_view kManagerPIN = "2468";
inline constexpr std::string_view kAttendantPIN = "1357";

inline const std::string& hash_of(std::string_view pin) {
  static const std::string manager = *config::HashPIN(kManagerPIN);
  static const std::string attendant = *config::HashPIN(kAttendantPIN);
  return pin == kManagerPIN ? manager : attendant;
}

inline config::Staff manager() {
  return {.ID = "m1", .UID = "MNGRKA", .Name = "Алма", .Barcode = "STAFF-M1", .Role = "manager",
          .PINHash = hash_of(kManagerPIN)};
}

inline config::Staff attendant() {
  return {.ID = "a1", .UID = "ATTNDA", .Name = "Ерлан", .Barcode = "STAFF-A1", .Role = "attendant",
          .PINHash = hash_of(kAttendantPIN)};
}

// The defaults of a new shop with the two members above.
inline config::SharedConfig shop_doc() {
  config::Config cfg = config::Default();
  cfg.Store.Name = "Ромашка";
  cfg.Staff = {manager(), attendant()};
  return cfg.Document();
}

inline std::string seed(Service& svc, const config::SharedConfig& doc = shop_doc()) {
  auto r = store::SaveSharedConfiguration(*svc.db, config::encode_shared(doc));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : "";
}

// "rilo_shop=<id>" from a reply's Set-Cookie, for a Cookie header.
inline std::string cookie_of(const httpd::testing::Reply& r) {
  std::string c = r.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// A session started directly (no Argon2), as a Cookie header.
inline httpd::testing::Headers session_for(Service& svc, const config::Staff& s) {
  auto id = svc.server->sessions().Start(s);
  EXPECT_TRUE(id);
  return {{"Cookie", "rilo_shop=" + id.value_or("")}};
}

}  // namespace rilo::hubserver::testing
