/*
 * Exercises the fetcher end to end against a real HTTP server on loopback, and the address and
 * wording rules on their own. Site serves good, mislabelled, oversized, redirecting and hanging
 * answers; kTesting may reach it because it admits loopback, while a plain Fetcher must refuse the
 * same links. Tests that need invented names or failing lookups pass their own resolver, so they
 * need no outside DNS. Many expected messages are compared in full, so a change of wording in
 * photofetch.cpp must be made here too.
 */
#include "core/photofetch/photofetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/httpd/httpd.h"
#include "core/photos/image.h"
#include "core/photos/testing/testing.h"

namespace rilo::photofetch {
namespace {

using namespace std::chrono_literals;

// A picture site on a free loopback port. /chain/N redirects N more times
// before the picture; /to?u=… redirects there.
class Site {
 public:
  // Binds to port 0 so that the system picks a free one, which port then holds for building links.
  // Throws when it cannot listen, which fails the test rather than leaving it without a server.
  Site() {
    auto router = std::make_shared<httpd::Router>();
    auto serve = [](std::string type, std::string body) {
      return [type, body](httpd::Request&, httpd::Response& res) {
        res.set_header("Content-Type", type);
        res.body = body;
      };
    };
    router->add({"GET", "/p.jpg", serve("application/octet-stream", jpeg)});
    router->add({"GET", "/p.png", serve("image/png", photos::testing::png(photos::testing::solid(4, 4, {1, 2, 3})))});
    router->add({"GET", "/p.webp", serve("image/webp", photos::testing::webp(photos::testing::solid(4, 4, {1, 2, 3}), true))});
    // Labelled as a JPEG but holding HTML, so a fetcher that believed the header would let it
    // through.
    router->add({"GET", "/page", serve("image/jpeg", "<!DOCTYPE html><html><body>no</body></html>")});
    // As a std::string made from a literal the body ends at the first zero byte; the GIF89a
    // signature before it is what gets recognised.
    router->add({"GET", "/gif", serve("image/jpeg", "GIF89a\x01\0\x01\0")});
    router->add({"GET", "/empty", serve("image/jpeg", "")});
    // This route and the next sit on both sides of the limit: 12582912 bytes must pass and
    // 12582913 must be refused.
    router->add({"GET", "/exact", serve("image/jpeg", padded(kMaxBytes))});
    router->add({"GET", "/over", serve("image/jpeg", padded(kMaxBytes + 1))});
    router->add({"GET", "/chain/{n}", [](httpd::Request& req, httpd::Response& res) {
                   // /chain/2 leads to /chain/1, /chain/0 and then /p.jpg, three redirects in all.
                   // The Location is relative, so these routes also depend on redirect targets
                   // being made absolute before Fetch parses them.
                   const int n = std::stoi(std::string(req.param("n")));
                   res.status = 302;
                   res.set_header("Location", n > 0 ? "/chain/" + std::to_string(n - 1) : "/p.jpg");
                 }});
    router->add({"GET", "/to", [](httpd::Request& req, httpd::Response& res) {
                   res.status = 301;
                   res.set_header("Location", req.query("u"));
                 }});
    router->add({"GET", "/slow", [this](httpd::Request&, httpd::Response& res) {
                   // Counted before the wait, so a test can tell that the request has arrived.
                   ++slow_calls;
                   while (!released) std::this_thread::sleep_for(10ms);
                   res.body = jpeg;
                 }});
    server_ = std::make_unique<httpd::Server>(httpd::Options{.shutdown_grace = 2s}, router);
    if (auto r = server_->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
    server_->start();
    port = server_->local_address().substr(server_->local_address().rfind(':') + 1);
  }
  ~Site() {
    // Must come before the shutdown: a /slow handler still waiting would otherwise keep looping
    // while the server tries to stop.
    released = true;
    (void)server_->shutdown();
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + port + std::string(path); }

  static std::string padded(size_t n) {
    // The zero bytes go behind the JPEG, whose signature stays in front, so size alone decides the
    // outcome.
    std::string s = jpeg;
    s.resize(n, '\0');
    return s;
  }

  static inline const std::string jpeg = photos::testing::jpeg(photos::testing::solid(8, 8, {200, 0, 0}));
  std::string port;
  std::atomic<int> slow_calls{0};
  std::atomic<bool> released{false};

 private:
  // Declared last and so destroyed first, while the members its handlers use still exist.
  std::unique_ptr<httpd::Server> server_;
};

// Loopback is admitted and the rest keeps its defaults, the 20 s limit included. Tests can share
// it because Fetch is const and keeps nothing between calls.
const Fetcher kTesting(Options{.allowLoopback = true});

TEST(IsPublic, RefusesEveryInsideRange) {
  for (auto a : {"127.0.0.1", "127.8.9.10", "0.0.0.0", "10.0.0.5", "172.16.0.1", "172.31.255.255", "192.168.1.10",
                 "169.254.169.254", "100.64.0.1", "100.127.255.255", "224.0.0.251", "239.1.2.3", "192.0.2.1",
                 "198.51.100.7", "203.0.113.9", "198.18.0.1", "198.19.255.255", "240.0.0.1", "255.255.255.255",
                 "::1", "::", "fe80::1", "febf::1", "ff02::1", "ff01::2", "ff0e::1", "fc00::1", "fd12:3456::1",
                 "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:169.254.169.254", "not an address", "",
                 // IPv4 carried inside IPv6: compatible, SIIT, NAT64 (both prefixes) and 6to4.
                 "::127.0.0.1", "::10.0.0.1", "::ffff:0:127.0.0.1", "::ffff:0:192.168.1.1", "64:ff9b::127.0.0.1",
                 "64:ff9b::a9fe:a9fe", "64:ff9b:1::10.0.0.1", "2002:7f00:1::", "2002:c0a8:101::1", "2002:a00:1:2::3",
                 // Not addresses here: short and hex spellings, zones.
                 "127.1", "0x7f.0.0.1", "fe80::1%eth0", "2001:4860:4860::8888%1"})
    EXPECT_FALSE(is_public(a)) << a;
  // Neighbours just outside refused ranges, and public IPv4 carried inside IPv6: 808:808 in
  // 2002:808:808::1 is 8.8.8.8. The one text ending in x is no address and is expected to be
  // refused.
  for (auto a : {"8.8.8.8", "1.1.1.1", "172.32.0.1", "172.15.255.255", "100.128.0.1", "11.0.0.1", "198.20.0.1",
                 "239.255.255.255x", "2001:4860:4860::8888", "2a00:1450::1", "::ffff:8.8.8.8", "::8.8.8.8",
                 "::ffff:0:8.8.8.8", "64:ff9b::8.8.8.8", "2002:808:808::1"})
    EXPECT_EQ(is_public(a), std::string_view(a) != "239.255.255.255x") << a;
}

TEST(Fetch, TakesPicturesByTheirBytes) {
  Site site;
  for (auto path : {"/p.jpg", "/p.png", "/p.webp", "/exact", "/chain/1"}) {
    // Puts the scheme in capitals and spaces around the link, both of which Fetch must tolerate.
    // /chain/1 uses the full three requests.
    auto r = kTesting.Fetch({}, "  HTTP" + site.url(path).substr(4) + " ");
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_NE(photos::image_format(*r), photos::Format::Unknown) << path;
  }
  EXPECT_EQ(kTesting.Fetch({}, site.url("/exact"))->size(), kMaxBytes);
}

TEST(Fetch, RefusesWhatIsNoPictureOrTooMuch) {
  Site site;
  // /chain/2 would need a fourth request for the picture and ends at the third answer. The last
  // three links are refused before any lookup or connection.
  const std::pair<std::string, std::string> cases[] = {
      {site.url("/page"), "photofetch: 127.0.0.1 returned text/html; charset=utf-8, not a JPEG, PNG or WebP"},
      {site.url("/gif"), "photofetch: 127.0.0.1 returned image/gif, not a JPEG, PNG or WebP"},
      {site.url("/empty"), "photofetch: 127.0.0.1 returned an empty file"},
      {site.url("/over"), "photofetch: the picture is larger than 12582912 bytes"},
      {site.url("/missing"), "photofetch: 127.0.0.1 answered 404"},
      {site.url("/chain/2"), "photofetch: more than 3 redirects"},
      {"ftp://example.com/a.jpg", "photofetch: \"ftp://example.com\" is not an http or https link"},
      {"http:///a.jpg", "photofetch: the link has no host"},
      {"картинка", "photofetch: \"картинка\" is not a link"},
  };
  for (const auto& [link, message] : cases) {
    auto r = kTesting.Fetch({}, link);
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(r.error().message, message);
  }
}

// Staff read what went wrong with each link and what to do, in Russian; the
// English stays for the log.
TEST(Fetch, EveryRefusalTellsStaffWhatToDo) {
  Site site;
  // Binding and then destroying the probe frees a port that was just usable, so a connection there
  // is refused instead of hanging.
  const std::string closed = [] {
    httpd::Server probe(httpd::Options{}, std::make_shared<httpd::Router>());
    if (auto r = probe.listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
    return probe.local_address();
  }();  // nobody listens there any more
  // 300 ms runs out while /slow is still waiting, which gives the time-out without a 20 s test.
  const Fetcher quick(Options{.allowLoopback = true, .timeout = 300ms});
  const Fetcher unknown(Options{.resolve = [](const std::string&, const httpclient::Cancel&) -> Result<std::vector<std::string>> {
    return fail("Name or service not known");
  }});
  // fetcher is a reference. The temporary Fetcher{} in the list stays alive as long as cases,
  // because binding it in a braced aggregate extends its life.
  const struct {
    const Fetcher& fetcher;
    std::string link, told;
  } cases[] = {
      {kTesting, site.url("/missing"),
       "по ссылке снимка нет (сайт «127.0.0.1» ответил 404) — проверьте адрес или скопируйте ссылку на снимок заново"},
      {unknown, "https://foto.example.kz/a.jpg",
       "сайт «foto.example.kz» не найден — проверьте, нет ли ошибки в адресе ссылки"},
      {kTesting, site.url("/page"),
       "по ссылке веб-страница, а не снимок — откройте снимок в браузере и укажите адрес самой картинки (JPEG, PNG или "
       "WebP)"},
      {kTesting, site.url("/gif"),
       "по ссылке файл, который не является снимком JPEG, PNG или WebP — сохраните снимок в одном из этих форматов"},
      {kTesting, site.url("/over"), "снимок больше 12 МБ — уменьшите его и выложите снова"},
      {kTesting, site.url("/empty"), "по ссылке пустой файл — проверьте ссылку"},
      {quick, site.url("/slow"),
       "сайт «127.0.0.1» не ответил вовремя — загрузите прайс-лист ещё раз позже или укажите другую ссылку"},
      {kTesting, "http://" + closed + "/p.jpg",
       "сайт «127.0.0.1» не принимает соединение — проверьте адрес или загрузите прайс-лист позже"},
      {kTesting, "https://127.0.0.1:" + site.port + "/p.jpg",
       "у сайта «127.0.0.1» не прошла проверка защищённого соединения — укажите ссылку на снимок с другого сайта"},
      {Fetcher{}, "http://192.168.1.10/a.jpg",
       "ссылка ведёт во внутреннюю сеть магазина, а снимки берутся только из интернета — выложите снимок на сайт и "
       "укажите его адрес"},
      {kTesting, site.url("/chain/2"),
       "сайт «127.0.0.1» отсылает на другие адреса вместо снимка — откройте снимок в браузере и укажите адрес самой "
       "картинки"},
      {kTesting, "картинка", "в ячейке не ссылка на снимок — укажите адрес, который начинается с http:// или https://"},
  };
  for (const auto& c : cases) {
    auto r = c.fetcher.Fetch({}, c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(staff_reason(r.error(), c.link), c.told) << c.link << ": " << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("photofetch: ")) << r.error().message;
  }
}

// Feeds hand-made errors to staff_reason, so each group of statuses is covered without a server:
// gone, no access, server failure, and 204 for the catch-all.
TEST(StaffReason, SaysWhatEachAnswerMeans) {
  const std::pair<int, std::string> cases[] = {
      {410, "по ссылке снимка нет (сайт «x.kz» ответил 410) — проверьте адрес или скопируйте ссылку на снимок заново"},
      {403, "сайт «x.kz» не даёт скачать снимок без входа (ответ 403) — выложите снимок туда, откуда его можно открыть "
            "без пароля, и укажите новую ссылку"},
      {503, "сайт «x.kz» сейчас не работает (ответ 503) — загрузите прайс-лист ещё раз позже"},
      {204, "сайт «x.kz» не отдал снимок (ответ 204) — проверьте ссылку"},
  };
  for (const auto& [status, told] : cases) {
    const Error e{fmt::format("photofetch: x.kz answered {}", status), std::string(kStatus)};
    EXPECT_EQ(staff_reason(e, "http://x.kz/a.jpg"), told);
  }
}

// Nothing here leaves the machine: every link names an inside address, and
// is refused before any connection.
TEST(Fetch, NeverReachesTheShopsOwnNetwork) {
  // The site really runs, so a link to its port that slipped past the checks would return a
  // picture and fail the test.
  Site site;
  const Fetcher shop;  // as the server builds it
  auto inside = [](std::string host, std::string address) {
    return "photofetch: " + host + " points inside the shop's own network (" + address +
           "), and product photographs are only fetched from the public internet";
  };
  const std::pair<std::string, std::string> cases[] = {
      {site.url("/p.jpg"), inside("127.0.0.1", "127.0.0.1")},
      {"http://localhost:" + site.port + "/p.jpg", inside("localhost", "127.0.0.1")},
      {"http://10.0.0.5/a.jpg", inside("10.0.0.5", "10.0.0.5")},
      {"http://192.168.1.10/a.jpg", inside("192.168.1.10", "192.168.1.10")},
      {"http://172.20.0.1/a.jpg", inside("172.20.0.1", "172.20.0.1")},
      {"http://169.254.169.254/latest/meta-data/", inside("169.254.169.254", "169.254.169.254")},
      {"http://100.100.100.200/a.jpg", inside("100.100.100.200", "100.100.100.200")},
      {"http://[::1]:" + site.port + "/p.jpg", inside("::1", "::1")},
      {"http://[fe80::1]/a.jpg", inside("fe80::1", "fe80::1")},
      {"http://[fd00::1]/a.jpg", inside("fd00::1", "fd00::1")},
      {"http://[::ffff:127.0.0.1]/a.jpg", inside("::ffff:127.0.0.1", "::ffff:127.0.0.1")},
      {"http://[::ffff:192.168.0.1]/a.jpg", inside("::ffff:192.168.0.1", "::ffff:192.168.0.1")},
      {"http://2130706433:" + site.port + "/p.jpg", inside("2130706433", "127.0.0.1")},
      {"http://0x7f000001:" + site.port + "/p.jpg", inside("0x7f000001", "127.0.0.1")},
      {"http://0177.0.0.1:" + site.port + "/p.jpg", inside("0177.0.0.1", "127.0.0.1")},
      {"http://127.1:" + site.port + "/p.jpg", inside("127.1", "127.0.0.1")},
      {"http://0/a.jpg", inside("0", "0.0.0.0")},
  };
  for (const auto& [link, message] : cases) {
    auto r = shop.Fetch({}, link);
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(Fetch, RedirectsAndNamesAreCheckedLikeLinks) {
  Site site;
  // An allowed site that sends the fetcher inside is refused at the redirect.
  for (auto target : {"http://10.0.0.5/x.jpg", "http://%5B::ffff:169.254.169.254%5D/latest", "http://192.168.1.1/"}) {
    // kTesting admits the loopback site, so the first request goes through and the refusal comes
    // from the second pass of Fetch's loop.
    auto r = kTesting.Fetch({}, site.url("/to?u=") + target);
    ASSERT_FALSE(r) << target;
    EXPECT_NE(r.error().message.find("points inside the shop's own network"), std::string::npos)
        << r.error().message;
  }
  // A name with one public and one inside address is refused whole.
  Fetcher mixed(Options{.resolve = [](const std::string&, const httpclient::Cancel&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34", "10.1.2.3"};
  }});
  auto r = mixed.Fetch({}, "http://pictures.example/a.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "photofetch: pictures.example points inside the shop's own network (10.1.2.3), and product photographs "
            "are only fetched from the public internet");
  Fetcher nothing(Options{.resolve = [](const std::string&, const httpclient::Cancel&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  }});
  EXPECT_EQ(nothing.Fetch({}, "http://pictures.example/a.jpg").error().message,
            "photofetch: pictures.example resolves to nothing");
  Fetcher unknown(Options{.resolve = [](const std::string&, const httpclient::Cancel&) -> Result<std::vector<std::string>> {
    return fail("Name or service not known");
  }});
  EXPECT_EQ(unknown.Fetch({}, "http://pictures.example/a.jpg").error().message,
            "photofetch: cannot resolve pictures.example");
}

// The connection goes to the very address that was checked: a name only the
// fetcher's lookup knows reaches the stand-in without a second lookup.
TEST(Fetch, ConnectsToTheCheckedAddress) {
  Site site;
  std::atomic<int> lookups{0};
  Fetcher pinned(Options{.allowLoopback = true,
                         .resolve = [&](const std::string& host, const httpclient::Cancel&) -> Result<std::vector<std::string>> {
                           ++lookups;
                           // Names under .invalid are reserved and have no DNS entry, so this one
                           // works through this resolver alone. The redirect must keep the same
                           // host, or its lookup would fail here.
                           if (host != "pictures.invalid") return fail("unknown");
                           return std::vector<std::string>{"127.0.0.1"};
                         }});
  auto r = pinned.Fetch({}, "http://pictures.invalid:" + site.port + "/chain/0");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Site::jpeg);
  EXPECT_EQ(lookups, 2);  // the link and its redirect target
}

TEST(Fetch, AStopEndsAFetchThatWaits) {
  Site site;
  std::stop_source stop;
  // Waits for the request to reach /slow before it stops, so the stop hits a fetch in progress
  // rather than one that has not begun.
  std::thread stopper([&] {
    while (site.slow_calls == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto r = kTesting.Fetch({stop.get_token()}, site.url("/slow"));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpclient::kStopped)) << r.error().message;

  // A lookup that never answers is given up at the stop as well.
  std::stop_source early;
  early.request_stop();
  // The stop is already requested, so the answer is kStopped however quickly localhost would
  // resolve.
  auto lookup = system_resolve("localhost", {early.get_token()});
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().is(httpclient::kStopped));
}

TEST(Fetch, TheSystemResolverFindsLoopbackNames) {
  auto r = system_resolve("localhost", {});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->empty());
  // Machines differ in whether localhost gives IPv4, IPv6 or both.
  for (const auto& a : *r) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

}  // namespace
}  // namespace rilo::photofetch
