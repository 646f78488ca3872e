// A whole HTTP service on 127.0.0.1 with a temporary database and a test
// clock, for handler tests that talk real HTTP.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apps/shop/internal/hubserver/server.h"
#include "core/catalog/catalog.h"
#include "core/httpd/testing.h"
#include "core/json/json.h"
#include "core/platform/testing.h"
#include "core/store/store.h"

namespace rilo::hubserver::testing {

inline constexpr std::string_view kLaneKey = "lane-key-0123456789abcdefghijklm";
inline constexpr std::string_view kImportKey = "import-key-0123456789abcdefghijk";

// The JSON of a reply's body; a body that is not JSON fails the test.
inline json::value parse(const std::string& body) {
  auto v = json::parse_first(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::value();
}

// A barcode: the body with its check digit.
inline std::string ean(std::string body) {
  body += *catalog::CheckDigit(body);
  return body;
}

class Service {
 public:
  // With photos, the server keeps its photographs there.
  explicit Service(std::string import_key = std::string(kImportKey), photos::Store* photos = nullptr)
      : clock(*parse_rfc3339("2026-03-02T09:00:00Z")) {
    dir = platform::testing::make_temp_dir("rilo-hub");
    auto opened = store::DB::Open((dir / "store.db").string(), &clock);
    if (!opened) throw std::runtime_error(opened.error().message);
    db = std::move(*opened);
    logger.add_sink(logs.sink());
    server = std::make_unique<Server>(*db, logger, "Тест", std::string(kLaneKey), import_key,
                                      &clock, "2.8.3", photos);
    // A heartbeat's answer comes after its write, so tests read what it stored.
    server->context().heartbeat_wait = std::chrono::minutes(1);
  }

  ~Service() {
    if (http) (void)http->shutdown();
    http.reset();
    server.reset();
    if (db) (void)db->Close();
    std::filesystem::remove_all(dir);
  }

  // Starts listening; call after routes and the console are set.
  void start() {
    auto h = server->make_handler();
    http = std::make_unique<httpd::Server>(httpd::Options{}, h.router, h.wrapper);
    if (auto r = http->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
    http->start();
    address = http->local_address();
  }

  httpd::testing::Reply call(const std::string& method, const std::string& target,
                             const std::string& body = {}, httpd::testing::Headers headers = {}) {
    return httpd::testing::fetch(address, method, target, headers, body);
  }

  httpd::testing::Reply lane(const std::string& method, const std::string& target,
                             const std::string& body = {}, httpd::testing::Headers headers = {}) {
    headers.emplace_back("Authorization", std::string(kLaneKey));
    return call(method, target, body, headers);
  }

  std::filesystem::path dir;
  TestClock clock;
  std::unique_ptr<store::DB> db;
  log::Capture logs;
  log::Logger logger{clock};
  std::unique_ptr<Server> server;
  std::unique_ptr<httpd::Server> http;
  std::string address;
};

}  // namespace rilo::hubserver::testing
