/*
 * Chooses between a plain and a gzip reply and makes the compressed bytes. accepts_gzip feeds
 * every Accept-Encoding header into one Wanted, then weighs gzip against identity.
 * SharedBody::Send asks it for each request and gives the reply a shared pointer to the plain or
 * the compressed string. The compressed string is written once, under a once_flag, so Send may run
 * on many threads at the same time.
 */
#include "core/httpd/encoding.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <zlib.h>

#include "core/httpd/internal.h"

namespace rilo::httpd {
namespace {

using internal::iequals;
using internal::trim_ows;

// A qvalue ("0", "0.5", "1.000") in thousandths; nullopt when malformed.
std::optional<int> qvalue(std::string_view s) {
  // Five characters are the longest form, "0.123", which also keeps scale from running past the
  // third decimal. "0.5" becomes 0 + 5 * 100 = 500.
  if (s.empty() || s.size() > 5 || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int q = (s[0] - '0') * 1000;
  if (s.size() > 1) {
    if (s[1] != '.') return std::nullopt;
    int scale = 100;
    for (char c : s.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      q += (c - '0') * scale;
      scale /= 10;
    }
  }
  // The first digit may be 1 with decimals after it: "1.000" passes as 1000, "1.001" adds up to
  // 1001 and is refused.
  if (q > 1000) return std::nullopt;
  return q;
}

// The q-values an Accept-Encoding list gives gzip, identity and "*"; an
// element with a malformed q-value counts for nothing.
struct Wanted {
  std::optional<int> gzip, identity, any;

  void add(std::string_view list) {
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view element = list.substr(0, comma);
      // The list moves on before the element is parsed, so the continue below cannot loop on the
      // same element.
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      auto semi = element.find(';');
      std::string_view coding = trim_ows(element.substr(0, semi));
      // An element without a q parameter has full weight, 1000.
      std::optional<int> q = 1000;
      while (semi != std::string_view::npos) {
        element.remove_prefix(semi + 1);
        semi = element.find(';');
        std::string_view param = trim_ows(element.substr(0, semi));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
          q = qvalue(trim_ows(param.substr(2)));
      }
      if (!q) continue;
      std::optional<int>* slot = iequals(coding, "gzip") || iequals(coding, "x-gzip") ? &gzip
                                 : iequals(coding, "identity")                      ? &identity
                                 : coding == "*"                                    ? &any
                                                                                    : nullptr;
      // A coding named more than once keeps its highest weight, so "gzip" followed by "gzip;q=0"
      // stays at 1000.
      if (slot) *slot = std::max(slot->value_or(0), *q);
    }
  }
};

}  // namespace

bool accepts_gzip(const Request& req) {
  Wanted w;
  for (const auto& [name, value] : req.headers)
    if (iequals(name, "Accept-Encoding")) w.add(value);
  // A coding's own value beats "*", even when it is 0. For "gzip;q=0.5, *" gzip has 500 while
  // identity takes 1000 from "*", so the answer is no.
  int want_gzip = w.gzip.value_or(w.any.value_or(0));
  // Identity is always acceptable; it wins only when it is asked for more.
  int want_identity = w.identity.value_or(w.any.value_or(0));
  return want_gzip > 0 && want_gzip >= want_identity;
}

Result<std::string> gzip(std::string_view data) {
  // zlib counts in 32 bits; replies are far smaller.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) return fail("gzip: the data is too large");
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("gzip: cannot start the compressor");
  // deflateBound needs the initialised stream, since the bound depends on its settings. With that
  // much room a single deflate call with Z_FINISH can complete, so any result but Z_STREAM_END is
  // a failure.
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // The stream is released before rc is looked at, so the failure path frees it too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return failf("gzip: compressing failed ({})", rc);
  out.shrink_to_fit();
  return out;
}

SharedBody::SharedBody(std::string content_type, std::string bytes)
    : content_type_(std::move(content_type)),
      plain_(std::make_shared<const std::string>(std::move(bytes))) {}

std::shared_ptr<const std::string> SharedBody::compressed() const {
  // When gzip returns an error, bytes stays null and the flag is still spent: compression is not
  // tried again and later replies go out plain.
  std::call_once(gzip_->once, [this] {
    if (auto z = gzip(*plain_)) gzip_->bytes = std::make_shared<const std::string>(std::move(*z));
  });
  return gzip_->bytes;
}

void SharedBody::Send(const Request& req, Response& res, int status) const {
  res.status = status;
  res.set_header("Content-Type", content_type_);
  // Set for the plain reply as well, because a cache must keep the two forms apart whichever it
  // sees first.
  res.set_header("Vary", "Accept-Encoding");
  if (accepts_gzip(req)) {
    // A body that could not be compressed goes out as it is.
    if (auto z = compressed()) {
      res.set_header("Content-Encoding", "gzip");
      res.shared_body = std::move(z);
      return;
    }
  }
  res.shared_body = plain_;
}

}  // namespace rilo::httpd
