// Compressed replies: gzip chosen by the request's Accept-Encoding, and a
// body shared by every reply that sends it, compressed once on first demand.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/httpd/httpd.h"

namespace rilo::httpd {

// Whether Accept-Encoding (every such header of the request, in order) lets
// the reply be gzip-compressed, by its q-values: "gzip" (or "x-gzip"), else
// "*", must be above 0 and not below what an explicit "identity" (else "*")
// gets. No header: no.
bool accepts_gzip(const Request& req);

// data in the gzip format (RFC 1952).
Result<std::string> gzip(std::string_view data);

// An immutable reply body that any number of replies send without copying;
// its gzip form is made by the first reply that wants it.
class SharedBody {
 public:
  SharedBody(std::string content_type, std::string bytes);

  // Fills res with the status, the body (gzip-compressed when req accepts
  // it), its Content-Type, Content-Encoding and "Vary: Accept-Encoding".
  void Send(const Request& req, Response& res, int status = 200) const;
  const std::string& bytes() const { return *plain_; }

 private:
  // The compressed bytes; null when compression failed.
  std::shared_ptr<const std::string> compressed() const;

  std::string content_type_;
  std::shared_ptr<const std::string> plain_;
  struct Gzip {
    std::once_flag once;
    std::shared_ptr<const std::string> bytes;
  };
  std::unique_ptr<Gzip> gzip_ = std::make_unique<Gzip>();
};

}  // namespace rilo::httpd
