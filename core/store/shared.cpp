// The shop configuration document row and the service's readers of it.
#include "core/store/shared.h"

#include <date/tz.h>

#include "core/crypto/crypto.h"
#include "core/money/money.h"
#include "core/store/conn.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace rilo::store {

std::string Revision(std::string_view document) { return crypto::hex(crypto::sha256(document)); }

Result<std::optional<SharedDocument>> SharedConfiguration(DB& db) {
  std::optional<SharedDocument> out;
  auto r = db.query_one("SELECT document, updated_at FROM shared_configuration WHERE id = 1", {},
                     [&](const Row& row) { out = SharedDocument{row.text(0), row.text(1)}; });
  if (!r) return fail_wrap(r.error(), "store: reading shared configuration");
  return out;
}

Result<std::string> SaveSharedConfiguration(DB& db, std::string_view document) {
  std::string revision = Revision(document);
  auto r = db.exec(
      "INSERT INTO shared_configuration (id, document, updated_at) VALUES (1, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET document = excluded.document, updated_at = excluded.updated_at",
      {document, revision});
  if (!r) return fail_wrap(r.error(), "store: saving shared configuration");
  return revision;
}

Result<Seeded> SeedSharedConfiguration(DB& db, std::string_view document) {
  Seeded out{Revision(document), false};
  // The row count is read under the same hold of the connection as the
  // insert, so it is this statement's own.
  auto r = db.exec(
      "INSERT INTO shared_configuration (id, document, updated_at) VALUES (1, ?, ?) "
      "ON CONFLICT(id) DO NOTHING",
      {document, out.Revision});
  if (!r) return fail_wrap(r.error(), "store: seeding shared configuration");
  out.Created = r->rows == 1;
  return out;
}

Result<std::optional<std::string>> shared_revision(DB& db) {
  detail::Conn& conn = detail::conn_of(db);
  // As CatalogVersion: refused before shared_mu is taken, so a holder of the
  // connection never waits for a reader that waits for the connection.
  if (conn.held_here()) return fail(std::string(detail::kHeldHere));
  std::lock_guard lock(conn.shared_mu);
  // Cleared before reading: a writer that sets it again meanwhile makes the
  // next call read once more.
  if (!conn.shared_dirty.exchange(false)) return conn.shared_revision;
  std::optional<std::string> revision;
  auto r = db.query_one("SELECT updated_at FROM shared_configuration WHERE id = 1", {},
                     [&](const Row& row) { revision = row.text(0); });
  if (!r) {
    conn.shared_dirty.store(true);
    return fail_wrap(r.error(), "store: reading shared configuration");
  }
  conn.shared_revision = revision;
  return revision;
}

Result<config::SharedConfig> loadShared(DB& db) {
  auto row = SharedConfiguration(db);
  if (!row) return std::unexpected(row.error());
  if (!*row)
    return fail("центральная конфигурация ещё не получена от первой кассы", std::string(kNotConfigured));
  auto doc = config::decode_shared((*row)->Document);
  if (!doc) return std::unexpected(doc.error());
  doc->Revision = (*row)->Revision;
  return doc;
}

std::string storeName(DB& db, std::string_view fallback) {
  if (auto doc = loadShared(db); doc && !text::trim_space(doc->Store.Name).empty())
    return doc->Store.Name;
  return std::string(fallback);
}

namespace {

const date::time_zone* machine_zone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    // A machine without a configured zone keeps time in UTC.
    return date::locate_zone("UTC");
  }
}

}  // namespace

const date::time_zone* location(DB& db) {
  auto doc = loadShared(db);
  if (!doc) return machine_zone();
  auto zone = config::load_location(doc->Store.Timezone);
  if (!zone) return machine_zone();
  return *zone;
}

}  // namespace rilo::store
