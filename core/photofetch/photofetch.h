// Product photographs fetched from links in price lists, from the public
// internet only: the server sits in the shop's network beside tills and the
// back-office PC, and a link typed into a spreadsheet must never reach them.
// Every host is looked up once, within the connection time-out, every
// address it gives must be public, and the connection goes to exactly those
// addresses (each checked again as its socket opens), so neither a name
// that changes its answer nor a redirect gets inside. At most two redirects
// are followed, each checked like the link; 20 s and 12 MiB per picture;
// only JPEG, PNG and WebP, recognised by their bytes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/httpclient/httpclient.h"

namespace rilo::photofetch {

inline constexpr std::size_t kMaxBytes = 12'582'912;
// Requests per picture: the link and two redirects.
inline constexpr int kMaxRequests = 3;

// Kinds of Fetch's refusals, beside httpclient's kStopped, kTimedOut,
// kCannotConnect and kTLS.
inline constexpr std::string_view kNotLink = "not_link";          // no http or https link with a host
inline constexpr std::string_view kUnknownHost = "unknown_host";  // the name resolves to no address
inline constexpr std::string_view kInside = "inside";             // an address in the shop's network
inline constexpr std::string_view kRedirects = "redirects";       // too many, or to no link
inline constexpr std::string_view kStatus = "status";             // an answer other than 200; ends in the status
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kNotPicture = "not_picture";

// All addresses of a host ("198.51.100.7", "2001:db8::1"), within the
// cancel's stop and deadline.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host,
                                                                const httpclient::Cancel& cancel)>;

struct Options {
  // Admits loopback addresses as well: for tests with a stand-in server.
  bool allowLoopback = false;
  std::chrono::milliseconds timeout{20000};          // one picture, redirects included
  std::chrono::milliseconds connect_timeout{10000};  // each lookup and connection
  Resolver resolve;                                  // empty: the system's resolver
};

// Whether an address may be connected to: public addresses only (loopback,
// private, link-local, multicast, shared, documentation, benchmarking and
// reserved ranges are not; IPv4-mapped IPv6 is judged by its IPv4 part).
// Text that is no address is not permitted.
bool is_public(std::string_view address);

// The system resolver on a helper thread, given up on at the cancel's
// deadline or stop (the lookup itself cannot be interrupted).
Result<std::vector<std::string>> system_resolve(const std::string& host, const httpclient::Cancel& cancel);

// What staff are told, in Russian, about a link that Fetch refused: what
// went wrong and what to do about it. The English error goes to the log.
std::string staff_reason(const Error& err, std::string_view link);

class Fetcher {
 public:
  explicit Fetcher(Options options = {});
  // The picture's bytes, or an error beginning "photofetch: ".
  Result<std::string> Fetch(const httpclient::Cancel& cancel, std::string_view link) const;

 private:
  bool permitted(std::string_view address) const;

  Options options_;
};

}  // namespace rilo::photofetch
