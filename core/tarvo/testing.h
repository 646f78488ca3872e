// A stand-in for the tarvo cabinet, for tests: an HTTP server on a free
// loopback port that signs in, renews tokens and runs the price-list and
// sales scripts the way the cabinet does. It records what it received and
// can be told to answer otherwise: with expired tokens, 1C refusals,
// garbage, a failing status, slowly, or not at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/httpd/httpd.h"
#include "core/json/json.h"

namespace rilo::tarvo::testing {

inline constexpr std::int64_t kPriceScript = 7;
inline constexpr std::int64_t kSalesScript = 8;
inline constexpr std::int64_t kOrganization = 42;
inline constexpr std::string_view kLogin = "shop-17";
inline constexpr std::string_view kPassword = "cabinet-pass-1";
inline constexpr std::string_view kLane = "lane-01";
inline constexpr std::string_view kRegister = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view kTerminal = "66666666-7777-8888-9999-000000000000";
inline constexpr std::string_view kCashType = "aaaaaaaa-0000-0000-0000-000000000001";
inline constexpr std::string_view kCardType = "aaaaaaaa-0000-0000-0000-000000000002";

// How script runs are answered.
enum class Mode {
  Normal,
  Garbage,  // 200 with a body that is not JSON
  Fail,     // the status given to fail_with
  Slow,     // normally, after the delay given to slow_down (or a release)
  Silent,   // not at all until released
};

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }

  // --- What it answers ---
  // The "items" of the price list, as JSON text ("[]" at first).
  void set_price_list(std::string items_json);
  void set_mode(Mode mode);
  void fail_with(int status);                       // Mode::Fail with this status
  void slow_down(std::chrono::milliseconds delay);  // Mode::Slow with this delay
  // Script runs with a token issued so far are answered 401; refresh
  // tokens stay good.
  void expire_tokens();
  // Refresh tokens issued so far are refused too.
  void expire_refresh_tokens();
  // The sales script answers "ok" without creating this receipt, with the
  // gate (a JSON object) as the reason.
  void refuse(const std::string& fiscal_id, std::string gate_json);
  // Ends every held answer (Slow or Silent) now and the ones to come.
  void release();

  // --- What it received ---
  struct Run {
    std::int64_t script = 0;
    std::int64_t organization = 0;
    std::string authorization;
    std::string body;
  };
  std::vector<Run> runs() const;  // every script run, in order
  // The "vars" of every sales script run, in order (refused ones too).
  std::vector<json::value> sales() const;
  // The fiscal ids of the receipts created, in order, with repeats.
  std::vector<std::string> created() const;
  int logins() const;
  int refreshes() const;
  // Runs that arrived and are being held (Slow or Silent).
  int held() const;

  // Waits until the condition holds on what was received, or a minute has
  // passed; true when it held.
  bool wait_until(const std::function<bool(const StandIn&)>& condition) const;

 private:
  void login(httpd::Request& req, httpd::Response& res);
  void refresh(httpd::Request& req, httpd::Response& res);
  void run(httpd::Request& req, httpd::Response& res);
  std::string issue();  // new tokens as a sign-in answer; mu_ held

  std::unique_ptr<httpd::Server> server_;
  std::string url_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string price_list_ = "[]";
  Mode mode_ = Mode::Normal;
  int fail_status_ = 500;
  std::chrono::milliseconds delay_{0};
  bool released_ = false;
  int issued_ = 0;
  std::set<std::string> good_access_, good_refresh_;
  std::map<std::string, std::string> refusals_;  // fiscal id -> gate
  std::vector<Run> runs_;
  std::vector<json::value> sales_;
  std::vector<std::string> created_;
  int logins_ = 0, refreshes_ = 0, held_ = 0;
};

}  // namespace rilo::tarvo::testing
