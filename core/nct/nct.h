// The national catalogue of goods: a barcode searched in the public
// register, answered as a prefilled article with the register's own
// identifiers and, when it has one, the first picture as a data URL.
// Nothing is stored by a lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/record.h"
#include "core/products/products.h"

namespace rilo::nct {

// The register's product search; "nctUrl" of server.json replaces it.
inline constexpr std::string_view kSearchURL = "https://nct.gov.kz/api/core/products/search/?limit=48&offset=0";

inline constexpr std::string_view kBadCode = "введите 8–14 цифр штрихкода";

// Bounds of one lookup.
inline constexpr auto kExchangeTimeout = std::chrono::seconds(12);
inline constexpr auto kLookupTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kReplyLimit = 8u << 20;
inline constexpr std::size_t kPictureLimit = 12u << 20;

// What the console gets back.
struct LookupResult {
  bool found = false;
  std::string code;  // as searched, trimmed
  std::int64_t count = 0;
  products::Product product;
  std::int64_t nct_id = 0;
  std::string nct_category;
  bool domestic = false;
  bool social = false;
  std::string photo_data;     // "data:image/jpeg;base64,…"
  std::string photo_warning;  // why the picture was not taken
};

template <json::FieldsOf<LookupResult> R, class V>
void fields(R& r, V& v) {
  v("found", r.found);
  v("code", r.code);
  v.omit("count", r.count);
  v("product", r.product);
  v.omit("nctId", r.nct_id);
  v.omit("nctCategory", r.nct_category);
  v.omit("domestic", r.domestic);
  v.omit("social", r.social);
  v.omit("photoData", r.photo_data);
  v.omit("photoWarning", r.photo_warning);
}

// The code trimmed of blanks when it is 8 to 14 ASCII digits; kBadCode
// otherwise. The check digit is not verified.
Result<std::string> ValidCode(std::string_view code);

// How long the register may take.
struct Limits {
  std::chrono::milliseconds exchange = kExchangeTimeout;  // each HTTP exchange
  std::chrono::milliseconds lookup = kLookupTimeout;      // the search and the picture together
};

class Client {
 public:
  // An empty address: the register's own (kSearchURL).
  explicit Client(std::string search_url = {}, Limits limits = {});

  const std::string& search_url() const { return search_url_; }

  // Searches the code; a failure of the register is an error in Russian,
  // a picture that cannot be had only a photo_warning.
  Result<LookupResult> Lookup(std::stop_token stop, std::string_view code) const;

 private:
  std::string search_url_;
  Limits limits_;
};

}  // namespace rilo::nct
