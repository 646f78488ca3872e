/*
 * Downloads one picture from a link and words each refusal for staff. Fetch runs one loop pass per
 * request: it checks the link, resolves the host, judges the addresses through permitted, limits
 * the connection to them, and then either takes a redirect back to the top or judges the body.
 * Errors carry a kind, and staff_reason picks its Russian text by that kind. In two cases it reads
 * the message as well, so the wording of Fetch's messages is part of the contract between them. A
 * Fetcher changes nothing in itself during a fetch.
 */
#include "core/photofetch/photofetch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/photos/image.h"
#include "core/platform/platform.h"
#include "core/text/text.h"

namespace rilo::photofetch {
namespace {

using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

// A refusal of the given kind, worded "photofetch: …" for the log.
template <class... Args>
std::unexpected<Error> refuse(std::string_view kind, fmt::format_string<Args...> format, Args&&... args) {
  return fail("photofetch: " + fmt::format(format, std::forward<Args>(args)...), std::string(kind));
}

// The status at the end of a kStatus refusal ("… answered 404"); 0 when none.
int status_of(std::string_view message) {
  int status = 0;
  const auto space = message.rfind(' ');
  const std::string_view digits = message.substr(space == std::string_view::npos ? 0 : space + 1);
  // For "photofetch: x.kz answered 404" digits is "404". Text that is no number leaves status at
  // its initial 0.
  std::from_chars(digits.data(), digits.data() + digits.size(), status);
  return status;
}

// The link's host as staff typed it, for the texts they read.
std::string host_named(std::string_view link) {
  // Parsed from the original link, so after a redirect staff still read the site they typed, not
  // the one it led to.
  auto parsed = boost::urls::parse_uri(text::trim_space(link));
  if (!parsed || parsed->host().empty()) return "";
  return std::string(parsed->host());
}

// The cases run from particular answers to the catch-all, which takes statuses such as 204 or 429.
std::string status_reason(int status, const std::string& site) {
  if (status == 404 || status == 410)
    return fmt::format("по ссылке снимка нет ({} ответил {}) — проверьте адрес или скопируйте ссылку на снимок заново",
                       site, status);
  if (status == 401 || status == 403)
    return fmt::format("{} не даёт скачать снимок без входа (ответ {}) — выложите снимок туда, откуда его можно "
                       "открыть без пароля, и укажите новую ссылку",
                       site, status);
  if (status >= 500)
    return fmt::format("{} сейчас не работает (ответ {}) — загрузите прайс-лист ещё раз позже", site, status);
  return fmt::format("{} не отдал снимок (ответ {}) — проверьте ссылку", site, status);
}

struct Range {
  std::uint8_t a, b, c;
  int bits;  // prefix length over the first three bytes
};

bool v4_public(const ip::address_v4::bytes_type& bytes) {
  static constexpr Range kRefused[] = {
      {127, 0, 0, 8},    {0, 0, 0, 32},      {169, 254, 0, 16}, {224, 0, 0, 4},   {10, 0, 0, 8},
      {172, 16, 0, 12},  {192, 168, 0, 16},  {100, 64, 0, 10},  {192, 0, 2, 24},  {198, 51, 100, 24},
      {203, 0, 113, 24}, {198, 18, 0, 15},   {240, 0, 0, 4},
  };
  const std::uint32_t v =
      std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
  for (const auto& r : kRefused) {
    const std::uint32_t net = std::uint32_t(r.a) << 24 | std::uint32_t(r.b) << 16 | std::uint32_t(r.c) << 8;
    const std::uint32_t mask = r.bits == 32 ? ~0u : ~(~0u >> r.bits);
    if ((v & mask) == (net & mask)) return false;
  }
  return true;
}

// The IPv4 address an IPv6 one carries and that a translator or tunnel on
// the way may deliver to: IPv4-compatible ::a.b.c.d, SIIT ::ffff:0:a.b.c.d,
// NAT64 64:ff9b::/96 and 64:ff9b:1::/48, and 6to4 2002::/16.
std::optional<ip::address_v4::bytes_type> embedded_v4(const ip::address_v6::bytes_type& b) {
  auto zero = [&](size_t from, size_t to) {
    return std::all_of(b.begin() + long(from), b.begin() + long(to), [](unsigned char c) { return c == 0; });
  };
  auto tail = [&] { return ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}; };
  if (zero(0, 12)) return tail();
  if (zero(0, 8) && b[8] == 0xFF && b[9] == 0xFF && zero(10, 12)) return tail();
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
    if (zero(4, 12)) return tail();
    if (b[4] == 0x00 && b[5] == 0x01) return tail();
  }
  // 6to4 keeps the IPv4 address right behind the prefix: 2002:c0a8:101::1 holds c0 a8 01 01, which
  // is 192.168.1.1.
  if (b[0] == 0x20 && b[1] == 0x02) return ip::address_v4::bytes_type{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

// The address written in text, an IPv4 address written as IPv6
// ("::ffff:127.0.0.1") in its IPv4 form; nothing for text that is no address.
// A zone ("fe80::1%eth0") makes no address here: a link is no public place.
std::optional<ip::address> read_address(std::string_view text) {
  // Tested first because make_address would accept a zone on an IPv6 address.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool loopback(std::string_view address) {
  auto a = read_address(address);
  return a && a->is_loopback();
}

std::string host_of(const boost::urls::url_view& u) {
  // An IPv6 host comes without its brackets, as the resolver and the messages use it; other hosts
  // come percent-decoded.
  return u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                       : std::string(u.host());
}

// "host:port:address,…" for curl, IPv6 addresses in brackets.
std::string pin(const std::string& host, std::string_view port, const std::vector<std::string>& addresses) {
  std::string entry = host + ":" + std::string(port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

}  // namespace

bool is_public(std::string_view address) {
  auto a = read_address(address);
  if (!a) return false;
  if (a->is_v4()) return v4_public(a->to_v4().to_bytes());
  const ip::address_v6 v6 = a->to_v6();
  // Unspecified, loopback, fe80::/10 link-local, and multicast of every scope.
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_multicast()) return false;
  if ((v6.to_bytes()[0] & 0xFE) == 0xFC) return false;  // fc00::/7 unique local
  if (auto v4 = embedded_v4(v6.to_bytes())) return v4_public(*v4);
  return true;
}

std::string staff_reason(const Error& err, std::string_view link) {
  const std::string host = host_named(link);
  const std::string site = host.empty() ? std::string("сайт") : fmt::format("сайт «{}»", host);
  if (err.is(kNotLink))
    return "в ячейке не ссылка на снимок — укажите адрес, который начинается с http:// или https://";
  if (err.is(kUnknownHost))
    return fmt::format("{} не найден — проверьте, нет ли ошибки в адресе ссылки", site);
  if (err.is(kInside))
    return "ссылка ведёт во внутреннюю сеть магазина, а снимки берутся только из интернета — выложите снимок на "
           "сайт и укажите его адрес";
  if (err.is(kRedirects))
    return fmt::format("{} отсылает на другие адреса вместо снимка — откройте снимок в браузере и укажите адрес "
                       "самой картинки",
                       site);
  if (err.is(kStatus)) return status_reason(status_of(err.message), site);
  if (err.is(kTooLarge))
    return fmt::format("снимок больше {} МБ — уменьшите его и выложите снова", kMaxBytes >> 20);
  if (err.is(kEmpty)) return "по ссылке пустой файл — проверьте ссылку";
  if (err.is(kNotPicture)) {
    // Relies on Fetch putting the sniffed type in its message, as in "returned text/html;
    // charset=utf-8".
    if (err.message.find("text/html") != std::string::npos)
      return "по ссылке веб-страница, а не снимок — откройте снимок в браузере и укажите адрес самой картинки "
             "(JPEG, PNG или WebP)";
    return "по ссылке файл, который не является снимком JPEG, PNG или WebP — сохраните снимок в одном из этих "
           "форматов";
  }
  if (err.is(httpclient::kTimedOut))
    return fmt::format("{} не ответил вовремя — загрузите прайс-лист ещё раз позже или укажите другую ссылку", site);
  if (err.is(httpclient::kCannotConnect))
    return fmt::format("{} не принимает соединение — проверьте адрес или загрузите прайс-лист позже", site);
  if (err.is(httpclient::kTLS))
    return fmt::format("у сайта{} не прошла проверка защищённого соединения — укажите ссылку на снимок с другого "
                       "сайта",
                       host.empty() ? "" : " «" + host + "»");
  return "снимок по ссылке не скачан — проверьте ссылку или загрузите прайс-лист позже";
}

Result<std::vector<std::string>> system_resolve(const std::string& host, const httpclient::Cancel& cancel) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    Result<std::vector<std::string>> addresses;
  };
  // A stopped job starts no lookup: a fast answer must not win over the stop.
  if (cancel.stop.stop_requested()) return fail("the lookup was stopped", std::string(httpclient::kStopped));
  // Shared by the caller and the thread, so a thread that ends after the caller has left still
  // writes to live memory. For the same reason host is copied into the thread.
  auto lookup = std::make_shared<Lookup>();
  // The system's resolver cannot be interrupted: the thread finishes on its
  // own, and a late answer is dropped.
  std::thread([lookup, host] {
    // Resolves before taking the lock; holding it here would keep the waiting caller from seeing a
    // stop or the deadline.
    auto addresses = platform::resolve(host);
    std::lock_guard lock(lookup->mu);
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // The answer is looked at first, so one that is already in wins over a stop or deadline reached
  // during the wait. The loop also covers wake-ups without an answer.
  while (!lookup->done) {
    if (cancel.stop.stop_requested()) return fail("the lookup was stopped", std::string(httpclient::kStopped));
    const auto now = Clock::now();
    if (now >= cancel.deadline) return fail("the lookup took too long", std::string(httpclient::kTimedOut));
    // Woken by the answer; looks at the stop request every 100 ms.
    lookup->done_cv.wait_until(lock, std::min(cancel.deadline, now + std::chrono::milliseconds(100)));
  }
  return lookup->addresses;
}

Fetcher::Fetcher(Options options) : options_(std::move(options)) {
  // From here on resolve is never empty, so Fetch can call it without a test.
  if (!options_.resolve) options_.resolve = system_resolve;
}

bool Fetcher::permitted(std::string_view address) const {
  return is_public(address) || (options_.allowLoopback && loopback(address));
}

Result<std::string> Fetcher::Fetch(const httpclient::Cancel& cancel, std::string_view link) const {
  auto parsed = boost::urls::parse_uri(text::trim_space(link));
  if (!parsed) return refuse(kNotLink, "{} is not a link", quote(link));
  // An owning copy: parsed only points into the caller's text, and u is replaced on each redirect.
  boost::urls::url u(*parsed);
  // The caller's stop, and this picture's own time.
  httpclient::Cancel bounded{cancel.stop, std::min(cancel.deadline, Clock::now() + options_.timeout)};

  for (int request = 1;; ++request) {
    // The link checks, for the link and each redirect target.
    std::string scheme(u.scheme());
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string host = host_of(u);
    if (scheme != "http" && scheme != "https")
      return refuse(kNotLink, "{} is not an http or https link", quote(scheme + "://" + host));
    if (host.empty()) return refuse(kNotLink, "the link has no host");
    // With the defaults a lookup gets 10 s, or less when under 10 s of the picture's 20 s remain.
    httpclient::Cancel lookup{bounded.stop, std::min(bounded.deadline, Clock::now() + options_.connect_timeout)};
    // Hosts written as numbers go through the resolver as well, so a spelling such as 2130706433
    // is judged by the address it resolves to.
    auto addresses = options_.resolve(host, lookup);
    if (!addresses) {
      if (addresses.error().is(httpclient::kStopped)) return fail_wrap(addresses.error(), "photofetch");
      if (addresses.error().is(httpclient::kTimedOut))
        return refuse(httpclient::kTimedOut, "looking up {} took too long", host);
      return refuse(kUnknownHost, "cannot resolve {}", host);
    }
    if (addresses->empty()) return refuse(kUnknownHost, "{} resolves to nothing", host);
    // One inside address refuses the host outright. The list is not filtered, so a name that mixes
    // public and inside addresses gets no connection.
    for (const auto& a : *addresses) {
      if (!permitted(a))
        return refuse(kInside,
                      "{} points inside the shop's own network ({}), and product photographs are only fetched from "
                      "the public internet",
                      host, a);
    }

    httpclient::Request req;
    req.url = std::string(u.buffer());
    req.timeout = options_.timeout;
    req.connect_timeout = options_.connect_timeout;
    req.body_limit = kMaxBytes;  // one byte more is "truncated"
    req.direct = true;
    // Connections go to the addresses just checked, and only to permitted ones.
    if (u.host_type() == boost::urls::host_type::name) {
      const std::string port = u.has_port() ? std::string(u.port()) : scheme == "https" ? "443" : "80";
      req.pinned = {pin(host, port, *addresses)};
    }
    // A second check by the same rule, which also covers links with a literal address, for which
    // nothing is pinned.
    req.admit = [this, host](std::string_view address) -> Result<void> {
      if (permitted(address)) return {};
      return refuse(kInside, "{} points inside the shop's own network ({})", host, address);
    };
    auto reply = httpclient::Do(req, bounded);
    if (!reply) {
      // A refusal made by admit already has the prefix; wrapping it would put the prefix there
      // twice.
      if (reply.error().message.starts_with("photofetch: ")) return std::unexpected(reply.error());
      return fail_wrap(reply.error(), "photofetch: " + host);
    }
    // A 3xx without a location falls through and is refused by its status.
    if (reply->status >= 300 && reply->status < 400 && !reply->location.empty()) {
      // On request 3 another redirect ends the fetch: the link and two targets have been used up.
      if (request >= kMaxRequests) return refuse(kRedirects, "more than {} redirects", kMaxRequests);
      // parse_uri takes absolute URIs alone, so reply->location must already be absolute here; a
      // bare "/p.jpg" would be refused.
      auto next = boost::urls::parse_uri(reply->location);
      if (!next) return refuse(kRedirects, "{} redirected to {}, which is not a link", host, quote(reply->location));
      // Copies the text out of reply before reply is destroyed at the end of the pass.
      u = *next;
      continue;
    }
    if (reply->status != 200) return refuse(kStatus, "{} answered {}", host, reply->status);
    // Checked before the format, since a cut-off picture still begins with the right bytes.
    if (reply->truncated) return refuse(kTooLarge, "the picture is larger than {} bytes", kMaxBytes);
    if (reply->body.empty()) return refuse(kEmpty, "{} returned an empty file", host);
    if (photos::image_format(reply->body) == photos::Format::Unknown)
      return refuse(kNotPicture, "{} returned {}, not a JPEG, PNG or WebP", host,
                    photos::sniff_content_type(reply->body));
    // The move is needed because the body is a member of reply; a plain return would copy up to 12
    // MiB.
    return std::move(reply->body);
  }
}

}  // namespace rilo::photofetch
