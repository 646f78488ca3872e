/*
 * Gets the manifest and the builds it names over HTTP. Manifest decodes the document without
 * verifying the signature, which the returned value still carries. Download passes the artifact's
 * address through Resolve before any request is made, then lets httpclient feed the body to the
 * caller's sink.
 */
#include "core/update/web.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/httpclient/httpclient.h"
#include "core/json/record.h"

namespace rilo::update {

namespace {

constexpr std::size_t kManifestLimit = 1 << 20;     // 1 MiB
constexpr std::size_t kBuildLimit = 100u << 20;     // 100 MiB
constexpr long kRedirects = 10;

std::string status_line(const httpclient::Reply& r) {
  // The reason phrase may be empty; then the number stands alone, as "404" instead of "404 Not
  // Found".
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

}  // namespace

WebSource::WebSource(std::string manifest_url, std::chrono::milliseconds timeout)
    : url_(std::move(manifest_url)), timeout_(timeout) {}

Result<release::Signed> WebSource::Manifest(std::stop_token stop) {
  httpclient::Request req{.url = url_, .timeout = timeout_, .body_limit = kManifestLimit, .max_redirects = kRedirects};
  auto reply = httpclient::Do(req, {.stop = stop});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return failf("update: {} answered {}", url_, status_line(*reply));
  auto doc = json::decode<release::Signed>(reply->body);
  if (!doc) return failf("update: the manifest is not a signed document: {}", doc.error().message);
  return *doc;
}

Result<std::string> WebSource::Resolve(std::string_view ref) const {
  auto base = boost::urls::parse_uri(url_);
  if (!base) return fail(base.error().message());
  auto target = boost::urls::parse_uri_reference(ref);
  if (!target) return failf("update: the manifest names an unreadable address \"{}\": {}", ref, target.error().message());
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base, *target, out); !r)
    return failf("update: the manifest names an unreadable address \"{}\": {}", ref, r.error().message());
  // Taken from the resolved address, so a relative name has the manifest's scheme.
  const std::string scheme(out.scheme());
  if (scheme != "http" && scheme != "https") return failf("update: refusing to download over \"{}\"", scheme);
  // Compared as text with the port included: a host without a port does not match the same host
  // with one, not even the scheme's default port.
  const std::string host(out.encoded_host_and_port()), manifest_host(base->encoded_host_and_port());
  if (host != manifest_host) return failf("update: the manifest points at {}, which is not {}", host, manifest_host);
  return std::string(out.buffer());
}

Result<void> WebSource::Download(std::stop_token stop, const release::Artifact& a, const Sink& sink) {
  auto url = Resolve(a.url);
  if (!url) return std::unexpected(url.error());
  httpclient::Request req{.url = *url, .timeout = timeout_, .body_limit = kBuildLimit, .max_redirects = kRedirects,
                          .sink = sink};
  auto reply = httpclient::Do(req, {.stop = stop});
  if (!reply) return std::unexpected(reply.error());
  // The status is tested after the transfer has ended, so what the sink received counts only when
  // this function returns success.
  if (reply->status != 200) return failf("update: {} answered {}", *url, status_line(*reply));
  return {};
}

}  // namespace rilo::update
