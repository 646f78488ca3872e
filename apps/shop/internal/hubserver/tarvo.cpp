#include "apps/shop/internal/hubserver/tarvo.h"

#include <algorithm>
#include <set>

#include "apps/shop/internal/hubserver/session.h"
#include "core/money/money.h"
#include "core/store/lanes.h"
#include "core/tarvo/sales.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

using namespace std::chrono_literals;

// Receipts read per page of a delivery run, and the time one receipt may take.
constexpr int kPage = 100;
constexpr auto kSendLimit = 90s;
// The console's view of the queue.
constexpr int kShownQueue = 20;

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

json::value dictionary_or_null(const std::map<std::string, std::string>& m) {
  return m.empty() ? json::value(nullptr) : json::to_value(m);
}

// The body of "PUT /api/admin/tarvo".
struct TarvoBody {
  std::string pin;
  std::string login;
  std::string password;
  std::int64_t scriptId = 0;
  std::int64_t organizationId = 0;
  std::int64_t everyMinutes = 0;
  std::int64_t salesScriptId = 0;
  bool postSales = false;
  std::string timeZone;
  std::string cashPaymentTypeUid;
  std::string cardPaymentTypeUid;
  std::string mobilePaymentTypeUid;
  std::map<std::string, std::string> kkmByLane;
  std::map<std::string, std::string> terminalByLane;
};

template <json::FieldsOf<TarvoBody> R, class V>
void fields(R& r, V& v) {
  v("pin", r.pin);
  v("login", r.login);
  v("password", r.password);
  v("scriptId", r.scriptId);
  v("organizationId", r.organizationId);
  v("everyMinutes", r.everyMinutes);
  v("salesScriptId", r.salesScriptId);
  v("postSales", r.postSales);
  v("timeZone", r.timeZone);
  v("cashPaymentTypeUid", r.cashPaymentTypeUid);
  v("cardPaymentTypeUid", r.cardPaymentTypeUid);
  v("mobilePaymentTypeUid", r.mobilePaymentTypeUid);
  v("kkmByLane", r.kkmByLane);
  v("terminalByLane", r.terminalByLane);
}

// The settings a console save makes of the current ones; the address of
// the cabinet is not the console's to change.
Result<tarvo::Config> edited(const tarvo::Config& current, const TarvoBody& body) {
  tarvo::Config next = current;
  next.Login = trimmed(body.login);
  if (!body.password.empty()) next.Password = body.password;
  next.ScriptID = body.scriptId;
  next.OrganizationID = body.organizationId;
  next.EveryMinutes = std::max<std::int64_t>(body.everyMinutes, 0);
  next.SalesScriptID = body.salesScriptId;
  next.PostSales = body.postSales;
  next.TimeZone = trimmed(body.timeZone);
  next.CashPaymentTypeUID = trimmed(body.cashPaymentTypeUid);
  next.CardPaymentTypeUID = trimmed(body.cardPaymentTypeUid);
  next.MobilePaymentTypeUID = trimmed(body.mobilePaymentTypeUid);
  next.KKMByLane = body.kkmByLane;
  next.TerminalByLane = body.terminalByLane;
  // Another account's cursor means nothing: the next pull is a full one.
  if (next.Login != current.Login || next.ScriptID != current.ScriptID ||
      next.OrganizationID != current.OrganizationID)
    next.LastSuccessfulAt.clear();

  if (!next.Login.empty() && (next.ScriptID <= 0 || next.OrganizationID <= 0))
    return fail("нужны логин, номер скрипта и номер организации");
  if (auto r = tarvo::check_settings(next); !r) return std::unexpected(r.error());
  return next;
}

bool same_account(const tarvo::Config& a, const tarvo::Config& b) {
  return a.Login == b.Login && a.ScriptID == b.ScriptID && a.OrganizationID == b.OrganizationID &&
         a.BaseURL == b.BaseURL;
}

}  // namespace

Result<Time> parseTarvoCursor(std::string_view text) {
  if (text::trim_space(text).empty()) return kZeroTime;
  auto t = parse_rfc3339(text::trim_space(text));
  if (!t) return failf("неверное время последней выгрузки Tarvo {}: {}", quote(text), t.error().message);
  return t;
}

// --- Cabinet ---------------------------------------------------------------

Cabinet::Cabinet(Context& ctx) : ctx_(ctx) {}

Cabinet::~Cabinet() { stop(); }

std::shared_ptr<tarvo::Puller> Cabinet::client_for(const tarvo::Config& settings) {
  if (!settings.Configured()) return nullptr;
  return std::make_shared<tarvo::Client>(settings);
}

void Cabinet::UseTarvo(std::shared_ptr<tarvo::Puller> client, tarvo::Config settings) {
  std::lock_guard lock(tarvoMu_);
  client_ = std::move(client);
  settings_ = std::move(settings);
}

void Cabinet::OnTarvoSave(SaveHook hook) {
  std::lock_guard lock(tarvoMu_);
  save_ = std::move(hook);
}

Cabinet::State Cabinet::tarvoState() const {
  std::lock_guard lock(tarvoMu_);
  return {client_, settings_, static_cast<bool>(save_)};
}

std::pair<Cabinet::SaveHook, tarvo::Config> Cabinet::hook_and_settings() const {
  std::lock_guard lock(tarvoMu_);
  return {save_, settings_};
}

Result<void> Cabinet::replace_settings(const std::function<Result<tarvo::Config>(const tarvo::Config&)>& edit) {
  std::lock_guard saving(save_mu_);
  auto [hook, current] = hook_and_settings();
  if (!hook) return fail("этот сервер не умеет сохранять настройки кабинета", std::string(kOff));
  auto next = edit(current);
  if (!next) return fail(next.error().message, std::string(kInvalid));
  if (auto r = hook(*next); !r) return fail(r.error().message, std::string(kSaveFailed));
  UseTarvo(client_for(*next), *next);
  return {};
}

// --- Background work ---

void Cabinet::start(std::chrono::milliseconds period) {
  {
    // What an earlier run of the server left queued goes out first.
    std::lock_guard lock(wake_mu_);
    wake_ = true;
  }
  const std::stop_token stop = stop_.get_token();
  worker_ = std::jthread([this, stop] { run_worker(stop); });
  loop_ = std::jthread([this, stop, period] { run_loop(stop, period); });
}

void Cabinet::stop() {
  stop_.request_stop();
  wake_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  if (worker_.joinable()) worker_.join();
}

void Cabinet::run_loop(std::stop_token stop, std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    tick(stop);
    // A tick that outlasts the period skips the ticks it missed.
    const auto now = std::chrono::steady_clock::now();
    do next += period;
    while (next <= now);
  }
}

void Cabinet::run_worker(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      if (!wake_cv_.wait(lock, stop, [this] { return wake_; })) return;
      wake_ = false;
    }
    auto state = tarvoState();
    auto* pusher = dynamic_cast<tarvo::SalePusher*>(state.client.get());
    if (pusher && state.settings.SalesConfigured()) drainTarvoSales(stop, *pusher);
  }
}

void Cabinet::deliver_soon() {
  {
    std::lock_guard lock(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void Cabinet::tick(std::stop_token stop) {
  auto state = tarvoState();
  if (dynamic_cast<tarvo::SalePusher*>(state.client.get()) && state.settings.SalesConfigured()) deliver_soon();
  if (!state.client || state.settings.EveryMinutes <= 0) return;
  bool due = false;
  {
    std::lock_guard lock(tarvoMu_);
    const Time now = ctx_.clock.now();
    due = is_zero(last_pull_) || now - last_pull_ >= std::chrono::minutes(state.settings.EveryMinutes);
    // Set before the pull: a failed pull is tried again a whole period later.
    if (due) last_pull_ = now;
  }
  if (!due) return;
  auto pulled = pullTarvo(stop, *state.client);
  if (!pulled) {
    ctx_.log.warn("the cabinet pull failed; the shop keeps its current price list", {{"err", pulled.error()}});
    return;
  }
  const auto& r = pulled->result;
  ctx_.log.info("the catalogue was pulled from the cabinet",
                {{"created", r.Created}, {"updated", r.Updated}, {"delisted", r.Delisted}, {"review", r.Review}});
  if (pulled->cursor) {
    ctx_.log.warn("the cabinet pull was applied but its time was not saved; the next pull asks for the same changes",
                  {{"err", *pulled->cursor}});
  }
  // Lanes look the new prices up at once instead of waiting for a build.
  (void)ctx_.catalogue.live();
}

// --- Receipts ---

std::optional<store::OutboxItem> Cabinet::sale_item(const sales::Sale& sale) const {
  if (!tarvoState().settings.SalesConfigured()) return std::nullopt;
  store::OutboxItem item{.Kind = std::string(kTarvoSale), .Ref = sale.fiscal_id, .At = sale.issued_at};
  json::append_json(item.Payload, sale);
  return item;
}

void Cabinet::drainTarvoSales(std::stop_token stop, tarvo::SalePusher& pusher) {
  std::lock_guard sending(tarvoSendMu_);
  // A run offers each queued receipt at most once. It reads page after
  // page while pages still hold receipts nobody refused (those come first
  // in the queue), so that refused ones never hold back the receipts
  // behind them.
  std::set<std::int64_t> offered;
  for (;;) {
    auto items = store::Pending(ctx_.db, kPage, kTarvoSale);
    if (!items) {
      ctx_.log.warn("could not read the 1C receipt queue", {{"err", items.error()}});
      return;
    }
    std::erase_if(*items, [&](const store::OutboxItem& i) { return offered.contains(i.ID); });
    if (items->empty()) return;
    auto catalog = ctx_.catalogue.live();
    if (!catalog) {
      ctx_.log.warn("could not resolve products for 1C receipts", {{"err", catalog.error()}});
      return;
    }
    const tarvo::Articles articles = [live = *catalog](std::string_view sku) { return live->catalog.Find(sku); };

    bool fresh = false;
    for (const auto& item : *items) {
      if (stop.stop_requested()) return;
      offered.insert(item.ID);
      fresh = fresh || !item.Refused;
      if (!deliver(stop, pusher, item, articles)) return;
    }
    if (!fresh) return;
  }
}

bool Cabinet::deliver(std::stop_token stop, tarvo::SalePusher& pusher, const store::OutboxItem& item,
                      const tarvo::Articles& articles) {
  auto sale = json::decode<sales::Sale>(item.Payload);
  if (sale && sale->fiscal_id.empty()) sale = fail("the receipt has no fiscal id");
  if (!sale) {
    ctx_.log.error("an invalid 1C receipt was removed from the queue",
                   {{"ref", log::clip(item.Ref)}, {"err", sale.error()}});
    (void)store::Sent(ctx_.db, item);
    return true;
  }
  auto sent =
      pusher.SendSale({.stop = stop, .deadline = std::chrono::steady_clock::now() + kSendLimit}, *sale, articles);
  if (sent) {
    if (auto r = store::Sent(ctx_.db, item); !r) {
      ctx_.log.warn("could not clear a sent 1C receipt", {{"receipt", log::clip(item.Ref)}, {"err", r.error()}});
      return false;
    }
    ctx_.log.info("receipt reached 1C", {{"receipt", log::clip(item.Ref)}, {"lane", log::clip(sale->lane_id)}});
    return true;
  }
  const Error& err = sent.error();
  const bool refused = err.is(tarvo::kRejected);
  const bool unsendable = err.is(tarvo::kUnsendable);
  (void)store::Retry(ctx_.db, item, err.message, refused || unsendable);
  if (refused) {
    ctx_.log.warn("1C refused a receipt; it waits with its reason and does not block the queue",
                  {{"receipt", log::clip(item.Ref)}, {"tries", item.Tries}, {"why", err.message}});
    return true;
  }
  if (unsendable) {
    ctx_.log.warn("a receipt cannot go to 1C until the cabinet settings cover it; it waits and does not block the queue",
                  {{"receipt", log::clip(item.Ref)}, {"tries", item.Tries}, {"err", err}});
    return true;
  }
  // Later receipts must not reach 1C ahead of this one.
  ctx_.log.warn("1C has not accepted a receipt yet; it stays queued",
                {{"receipt", log::clip(item.Ref)}, {"tries", item.Tries}, {"err", err}});
  return false;
}

// --- Price list ---

Result<Cabinet::Pulled> Cabinet::pullTarvo(std::stop_token stop, tarvo::Puller& puller) {
  const Time started = ctx_.clock.now();
  const tarvo::Config settings = tarvoState().settings;
  auto since = parseTarvoCursor(settings.LastSuccessfulAt);
  if (!since) return std::unexpected(since.error());
  auto feed = puller.Fetch({.stop = stop}, *since);
  if (!feed) return std::unexpected(feed.error());
  // The cabinet changes the articles the shop has; it never adds any.
  feed->UpdateKnownOnly = true;
  auto result = ctx_.catalogue.apply_feed(*feed);
  if (!result) return std::unexpected(result.error());
  Pulled out{.result = std::move(*result)};
  if (auto saved = advanceTarvoCursor(started, settings); !saved) out.cursor = saved.error();
  return out;
}

Result<void> Cabinet::advanceTarvoCursor(Time started, const tarvo::Config& pulled_with) {
  std::lock_guard saving(save_mu_);
  auto [hook, next] = hook_and_settings();
  // Settings saved for another account while this pull ran keep their own
  // (cleared) cursor; and a slower pull never moves the cursor back.
  if (!same_account(next, pulled_with)) return {};
  const std::string cursor = format_rfc3339_seconds(started);
  if (auto current = parseTarvoCursor(next.LastSuccessfulAt); current && !is_zero(*current) && *current > started)
    return {};
  next.LastSuccessfulAt = cursor;
  if (hook) {
    if (auto r = hook(next); !r) return fail_wrap(r.error(), "не удалось сохранить время выгрузки Tarvo");
  }
  std::lock_guard lock(tarvoMu_);
  settings_.LastSuccessfulAt = cursor;
  return {};
}

// --- Status ---

json::value Cabinet::tarvoQueue(std::int64_t& count) {
  count = 0;
  auto queued = store::Queued(ctx_.db, kTarvoSale, kShownQueue);
  if (!queued) return nullptr;
  count = queued->Count;
  json::array list;
  for (const auto& item : queued->Oldest) {
    list.push_back(json::object{{"receipt", item.Ref},
                                {"at", format_rfc3339_seconds(item.At)},
                                {"tries", item.Tries},
                                {"note", item.Note}});
  }
  return list;
}

json::value Cabinet::tarvoLanes() {
  auto lanes = store::Lanes(ctx_.db);
  if (!lanes) return nullptr;
  json::array ids;
  for (const auto& lane : *lanes) ids.push_back(json::value(lane.lane_id));
  return ids;
}

json::value Cabinet::tarvoStatus() {
  const State state = tarvoState();
  const tarvo::Config& c = state.settings;
  std::int64_t queued = 0;
  json::value queue = tarvoQueue(queued);
  json::object o{
      {"configured", state.client != nullptr},
      {"editable", state.editable},
      {"login", c.Login},
      {"scriptId", c.ScriptID},
      {"organizationId", c.OrganizationID},
      {"everyMinutes", c.EveryMinutes},
      {"hasPassword", !c.Password.empty()},
      {"lastSuccessfulAt", c.LastSuccessfulAt},
      {"salesScriptId", c.SalesScriptID},
      {"postSales", c.PostSales},
      {"timeZone", c.TimeZone},
      {"cashPaymentTypeUid", c.CashPaymentTypeUID},
      {"cardPaymentTypeUid", c.CardPaymentTypeUID},
      {"mobilePaymentTypeUid", c.MobilePaymentTypeUID},
      {"kkmByLane", dictionary_or_null(c.KKMByLane)},
      {"terminalByLane", dictionary_or_null(c.TerminalByLane)},
      {"salesConfigured", c.SalesConfigured()},
      {"salesQueued", queued},
      {"salesQueue", std::move(queue)},
      {"lanes", tarvoLanes()},
  };
  return json::sorted(o);
}

// --- Console routes ----------------------------------------------------------

std::vector<Route> Tarvo::routes() {
  // Both check a manager's PIN and the pull waits for the cabinet: the
  // slow pool. A pull changes the catalogue.
  constexpr auto slow = httpd::Work::Slow;
  return {
      {"PUT", "/api/admin/tarvo", Guard::Staff, bind(&Tarvo::saveTarvo), httpd::kDefaultBodyLimit, slow},
      {"POST", "/api/admin/tarvo/sync", Guard::Staff, ctx_.rebuilding_catalog(bind(&Tarvo::syncTarvo)),
       httpd::kDefaultBodyLimit, slow},
  };
}

void Tarvo::saveTarvo(Request& req, Response& res) {
  auto got = manager_change<TarvoBody>(ctx_, req, res);
  if (!got) return;
  const TarvoBody& body = got->body;
  Cabinet& cabinet = ctx_.cabinet();
  auto saved = cabinet.replace_settings([&](const tarvo::Config& current) { return edited(current, body); });
  if (!saved) {
    const Error& err = saved.error();
    if (err.is(Cabinet::kOff)) return write_error(res, 501, "tarvo_off", err.message);
    if (err.is(Cabinet::kInvalid)) return write_error(res, 422, "invalid_tarvo", err.message);
    return write_error(res, 500, "save", err.message);
  }
  const tarvo::Config now = cabinet.tarvoState().settings;
  ctx_.log.info("the cabinet account was changed in the back room", {{"by", got->actor.staff.ID},
                                                                     {"login", now.Login},
                                                                     {"script", now.ScriptID},
                                                                     {"organization", now.OrganizationID},
                                                                     {"everyMinutes", now.EveryMinutes}});
  write_json(res, 200, cabinet.tarvoStatus());
}

void Tarvo::syncTarvo(Request& req, Response& res) {
  auto got = manager_change<PinBody>(ctx_, req, res);
  if (!got) return;
  const std::string& by = got->actor.staff.ID;
  Cabinet& cabinet = ctx_.cabinet();
  auto client = cabinet.tarvoState().client;
  if (!client)
    return write_error(res, 501, "tarvo_off", "кабинет не настроен — заполните форму «Кабинет Tarvo» на этом экране");
  auto pulled = cabinet.pullTarvo(cabinet.stopping(), *client);
  if (!pulled) {
    ctx_.log.warn("a cabinet pull from the screen failed", {{"by", by}, {"err", pulled.error()}});
    return write_error(res, 502, "tarvo_failed", pulled.error().message);
  }
  const auto& r = pulled->result;
  ctx_.log.info("the catalogue was pulled from the cabinet by hand", {{"by", by},
                                                                      {"created", r.Created},
                                                                      {"updated", r.Updated},
                                                                      {"delisted", r.Delisted},
                                                                      {"review", r.Review}});
  json::value out = json::to_value(r);
  // The catalogue has changed whatever became of the cursor: the pull is
  // reported as done, with what went wrong after it.
  if (pulled->cursor) {
    ctx_.log.warn("a cabinet pull from the screen was applied but its time was not saved",
                  {{"by", by}, {"err", *pulled->cursor}});
    out.as_object()["warning"] = pulled->cursor->message;
  }
  write_json(res, 200, out);
}

}  // namespace rilo::hubserver
