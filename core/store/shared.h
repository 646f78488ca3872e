// The shop configuration document row with its revision, and the service's
// view of it: the decoded document, the shop's name and its time zone, each
// read fresh from the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/errors/errors.h"
#include "core/store/store.h"

namespace date {
class time_zone;
}

namespace rilo::store {

// The stored shop configuration document.
struct SharedDocument {
  std::string Document;  // JSON text as saved, without "revision"
  std::string Revision;
};

struct Seeded {
  std::string Revision;
  bool Created = false;  // this call inserted the row
};

// The revision of a configuration document text: SHA-256 of its bytes in
// lower-case hexadecimal.
std::string Revision(std::string_view document);

// The stored document, or nullopt when none is stored yet.
Result<std::optional<SharedDocument>> SharedConfiguration(DB& db);
// Stores the text (inserting or replacing) and returns its revision.
Result<std::string> SaveSharedConfiguration(DB& db, std::string_view document);
// Stores the text only when no document is stored; of concurrent seeders
// exactly one is told it created the row.
Result<Seeded> SeedSharedConfiguration(DB& db, std::string_view document);
// The stored document's revision (nullopt when none is stored), served
// from memory until the row is written again: cheap enough to read on
// every request.
Result<std::optional<std::string>> shared_revision(DB& db);

// Error kind of loadShared when no document has been stored yet.
inline constexpr std::string_view kNotConfigured = "not_configured";

// The stored document with its Revision filled in. Errors: the store's, the
// JSON reader's, or (kind kNotConfigured) "центральная конфигурация ещё не
// получена от первой кассы".
Result<config::SharedConfig> loadShared(DB& db);

// The document's shop name when it loads and is not blank, else fallback
// ("storeName" of server.json).
std::string storeName(DB& db, std::string_view fallback);

// The zone named by the document (an empty name is UTC); the machine's own
// zone when the document does not load or names no known zone. Never null.
const date::time_zone* location(DB& db);

}  // namespace rilo::store
