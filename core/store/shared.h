// The service's view of the stored shop configuration document: the decoded
// document, the shop's name and its time zone, each read fresh from the
// database.
#pragma once

#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/errors/errors.h"
#include "core/store/store.h"

namespace date {
class time_zone;
}

namespace rilo::store {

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
