/*
 * Connects the shop to its cabinet in both directions: queued receipts go out to 1C, and price
 * changes come in and are applied to the catalogue. One thread ticks at a fixed period, pulls
 * prices when due and wakes a second thread, which drains the receipt queue, so slow sending does
 * not delay the ticks. The clients and settings are replaced together under tarvoMu_, and each run
 * works on a copy. Saving settings and moving the pull cursor are serialised by save_mu_, which is
 * taken before tarvoMu_.
 */
#include "apps/shop/internal/exchange/exchange.h"

#include <algorithm>
#include <set>

#include "core/store/lanes.h"
#include "core/store/store.h"
#include "core/tarvo/sales.h"
#include "core/text/text.h"

namespace rilo::exchange {
namespace {

using namespace std::chrono_literals;

// Receipts read per page of a delivery run, and the time one receipt may take.
constexpr int kPage = 100;
constexpr auto kSendLimit = 90s;
// The console's view of the queue.
constexpr int kShownQueue = 20;
// A receipt the cabinet did not take for a reason of transport is offered
// again within the run after these pauses: a flaky link must not leave the
// queue behind until the next receipt or the minute tick.
constexpr std::chrono::milliseconds kRetryPauses[] = {200ms, 600ms, 1800ms};

// Sleeps for d unless stop is asked for first; false when it was.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false and nobody notifies this local condition variable, so only the
  // timeout or the stop token ends the wait. The stop token then decides the result.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// An empty map is shown as null, not as an empty object.
json::value dictionary_or_null(const std::map<std::string, std::string>& m) {
  return m.empty() ? json::value(nullptr) : json::to_value(m);
}

// Password, schedule and sales settings are left out on purpose of the comparison: changing them
// does not alter which account the pull cursor belongs to.
bool same_account(const tarvo::Config& a, const tarvo::Config& b) {
  return a.Login == b.Login && a.ScriptID == b.ScriptID && a.OrganizationID == b.OrganizationID &&
         a.BaseURL == b.BaseURL;
}

}  // namespace

// Blank text is valid and yields the zero time, meaning that no pull has succeeded yet. Text that
// is present but unreadable is an error and stops the pull.
Result<Time> parseTarvoCursor(std::string_view text) {
  if (text::trim_space(text).empty()) return kZeroTime;
  auto t = parse_rfc3339(text::trim_space(text));
  if (!t) return failf("неверное время последней выгрузки Tarvo {}: {}", quote(text), t.error().message);
  return t;
}

// --- Cabinet ---------------------------------------------------------------

Cabinet::Cabinet(store::DB& db, log::Logger& log, const Clock& clock, catalogue::Service& catalogue)
    : db_(db), log_(log), clock_(clock), catalogue_(catalogue) {}

// The threads use this object's members, so they must have ended before those are destroyed.
Cabinet::~Cabinet() { stop(); }

// One client serves both roles. Unconfigured settings give two null pointers, which is how tick
// and the worker know there is nothing to do.
Cabinet::Connection Cabinet::client_for(const tarvo::Config& settings) {
  if (!settings.Configured()) return {};
  auto client = std::make_shared<tarvo::Client>(settings);
  return {client, client};
}

// All three change under one lock, so no reader pairs a new client with old settings. A run
// already under way keeps the old client alive through the shared pointer in its State copy.
void Cabinet::UseTarvo(Connection cabinet, tarvo::Config settings) {
  std::lock_guard lock(tarvoMu_);
  client_ = std::move(cabinet.puller);
  pusher_ = std::move(cabinet.pusher);
  settings_ = std::move(settings);
}

void Cabinet::OnTarvoSave(SaveHook hook) {
  std::lock_guard lock(tarvoMu_);
  save_ = std::move(hook);
}

Cabinet::State Cabinet::tarvoState() const {
  std::lock_guard lock(tarvoMu_);
  return {client_, pusher_, settings_, static_cast<bool>(save_)};
}

// Returns copies so that callers run the hook without holding tarvoMu_; a slow save then does not
// block readers of the state.
std::pair<Cabinet::SaveHook, tarvo::Config> Cabinet::hook_and_settings() const {
  std::lock_guard lock(tarvoMu_);
  return {save_, settings_};
}

// Holding save_mu_ from reading to storing keeps two edits from overwriting each other. The hook
// saves first and the new client comes into use only afterwards, so after a failed edit or save
// the cabinet works on with the old settings. The error kind tells those failures apart.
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
  // Both threads watch the token of stop_, not the ones their jthreads own, so one request ends
  // both. A stop request cannot be taken back, so threads started after stop() would end at once.
  const std::stop_token stop = stop_.get_token();
  worker_ = std::jthread([this, stop] { run_worker(stop); });
  loop_ = std::jthread([this, stop, period] { run_loop(stop, period); });
}

// The request comes before the joins, or they would wait for loops that never end. The joinable
// checks let the destructor call this again after an explicit stop.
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
      // The predicate is always false, so a wake meant for the worker does not bring the tick
      // forward; only the deadline or a stop ends the wait. The first tick comes one period after
      // the start.
      wake_cv_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    tick(stop);
    // A tick that outlasts the period skips the ticks it missed.
    const auto now = std::chrono::steady_clock::now();
    // With a period of 60 s and a tick due at 60 that ends at 150, next steps over 120 and lands
    // on 180. The period must be above zero, or this loop could never pass the present time.
    do next += period;
    while (next <= now);
  }
}

void Cabinet::run_worker(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      if (!wake_cv_.wait(lock, stop, [this] { return wake_; })) return;
      // Cleared before the drain, not after it, so a receipt queued during the drain causes
      // another run. Several requests made before this point merge into one.
      wake_ = false;
    }
    auto state = tarvoState();
    if (state.pusher && state.settings.SalesConfigured()) drainTarvoSales(stop, *state.pusher);
  }
}

void Cabinet::deliver_soon() {
  {
    // The flag is set under the lock the worker waits with, so the wake cannot fall between its
    // check and its sleep. The loop thread waits on the same condition variable, hence notify_all
    // below.
    std::lock_guard lock(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void Cabinet::tick(std::stop_token stop) {
  auto state = tarvoState();
  if (state.pusher && state.settings.SalesConfigured()) deliver_soon();
  // Zero or fewer minutes switches off the pulls only; receipts were already passed to the worker
  // above.
  if (!state.client || state.settings.EveryMinutes <= 0) return;
  bool due = false;
  {
    std::lock_guard lock(tarvoMu_);
    const Time now = clock_.now();
    // The zero time makes the first tick with a client pull at once. With EveryMinutes at 15,
    // later pulls come on the first tick at least 15 minutes after the previous attempt.
    due = is_zero(last_pull_) || now - last_pull_ >= std::chrono::minutes(state.settings.EveryMinutes);
    // Set before the pull: a failed pull is tried again a whole period later.
    if (due) last_pull_ = now;
  }
  if (!due) return;
  auto pulled = pullTarvo(stop, *state.client);
  if (!pulled) {
    log_.warn("the cabinet pull failed; the shop keeps its current price list", {{"err", pulled.error()}});
    return;
  }
  const auto& r = pulled->result;
  log_.info("the catalogue was pulled from the cabinet",
                {{"created", r.Created}, {"updated", r.Updated}, {"delisted", r.Delisted}, {"review", r.Review}});
  if (pulled->cursor) {
    log_.warn("the cabinet pull was applied but its time was not saved; the next pull asks for the same changes",
                  {{"err", *pulled->cursor}});
  }
  // Lanes look the new prices up at once instead of waiting for a build.
  (void)catalogue_.live();
}

// --- Receipts ---

std::optional<store::OutboxItem> Cabinet::sale_item(const sales::Sale& sale) const {
  // Without sales settings there is no queue row at all, so such a sale is not sent later either.
  // The payload is the sale as JSON, which deliver decodes again.
  if (!tarvoState().settings.SalesConfigured()) return std::nullopt;
  store::OutboxItem item{.Kind = std::string(kTarvoSale), .Ref = sale.fiscal_id, .At = sale.issued_at};
  json::append_json(item.Payload, sale);
  return item;
}

void Cabinet::drainTarvoSales(std::stop_token stop, tarvo::SalePusher& pusher) {
  // Only one run sends at a time, so two runs cannot offer the same receipt together or change the
  // order.
  std::lock_guard sending(tarvoSendMu_);
  // A run offers each queued receipt at most once. It reads page after
  // page while pages still hold receipts nobody refused (those come first
  // in the queue), so that refused ones never hold back the receipts
  // behind them.
  std::set<std::int64_t> offered;
  for (;;) {
    auto items = store::Pending(db_, kPage, kTarvoSale);
    if (!items) {
      log_.warn("could not read the 1C receipt queue", {{"err", items.error()}});
      return;
    }
    // Refused receipts stay in the queue and come back with the next page, so those already
    // offered in this run are taken out here. An empty remainder ends the run.
    std::erase_if(*items, [&](const store::OutboxItem& i) { return offered.contains(i.ID); });
    if (items->empty()) return;
    auto catalog = catalogue_.live();
    if (!catalog) {
      log_.warn("could not resolve products for 1C receipts", {{"err", catalog.error()}});
      return;
    }
    // The lambda holds its own copy of the live catalogue pointer, so the whole page resolves its
    // products against the same catalogue.
    const tarvo::Articles articles = [live = *catalog](std::string_view sku) { return live->catalog.Find(sku); };

    bool fresh = false;
    for (const auto& item : *items) {
      if (stop.stop_requested()) return;
      offered.insert(item.ID);
      fresh = fresh || !item.Refused;
      if (!deliver(stop, pusher, item, articles)) return;
    }
    // Receipts nobody refused come first, so a page without any means that only refused ones can
    // follow. Those wait for a later run.
    if (!fresh) return;
  }
}

bool Cabinet::deliver(std::stop_token stop, tarvo::SalePusher& pusher, const store::OutboxItem& item,
                      const tarvo::Articles& articles) {
  // The result says whether the run may go on to the next receipt, not whether this one was sent.
  // A payload that cannot be decoded, or has no fiscal id, is removed because no retry could mend
  // it.
  auto sale = json::decode<sales::Sale>(item.Payload);
  if (sale && sale->fiscal_id.empty()) sale = fail("the receipt has no fiscal id");
  if (!sale) {
    log_.error("an invalid 1C receipt was removed from the queue",
                   {{"ref", log::clip(item.Ref)}, {"err", sale.error()}});
    (void)store::Sent(db_, item);
    return true;
  }
  // The deadline is worked out afresh for each call, so the 90 s apply to one attempt.
  auto send = [&] {
    return pusher.SendSale({.stop = stop, .deadline = std::chrono::steady_clock::now() + kSendLimit}, *sale,
                           articles);
  };
  auto sent = send();
  const auto transport = [](const Error& e) { return !e.is(tarvo::kRejected) && !e.is(tarvo::kUnsendable); };
  // The queue row as this run last wrote it: every write checks its tries.
  store::OutboxItem current = item;
  // At most four attempts: the first and one after each pause, 2.6 s of waiting in all. A refusal
  // or an unsendable receipt ends the loop at once, since trying again straight away would change
  // nothing.
  for (auto wait : kRetryPauses) {
    if (sent || !transport(sent.error())) break;
    // The local count goes up only if the row was written; otherwise the later writes would check
    // against a number the row does not have.
    if (auto r = store::Retry(db_, current, sent.error().message, false); r) ++current.Tries;
    if (!pause(stop, wait)) return false;
    sent = send();
  }
  const std::int64_t tries = current.Tries;
  if (sent) {
    if (auto r = store::Sent(db_, current); !r) {
      log_.warn("could not clear a sent 1C receipt", {{"receipt", log::clip(item.Ref)}, {"err", r.error()}});
      // The receipt has arrived but its row is still queued, so the run ends here instead of going
      // on with a queue it cannot update.
      return false;
    }
    log_.info("receipt reached 1C", {{"receipt", log::clip(item.Ref)}, {"lane", log::clip(sale->lane_id)}});
    return true;
  }
  const Error& err = sent.error();
  const bool refused = err.is(tarvo::kRejected);
  const bool unsendable = err.is(tarvo::kUnsendable);
  (void)store::Retry(db_, current, err.message, refused || unsendable);
  if (refused) {
    log_.warn("1C refused a receipt; it waits with its reason and does not block the queue",
                  {{"receipt", log::clip(item.Ref)}, {"tries", tries}, {"why", err.message}});
    return true;
  }
  if (unsendable) {
    log_.warn("a receipt cannot go to 1C until the cabinet settings cover it; it waits and does not block the queue",
                  {{"receipt", log::clip(item.Ref)}, {"tries", tries}, {"err", err}});
    return true;
  }
  // Later receipts must not reach 1C ahead of this one.
  log_.warn("1C has not accepted a receipt yet; it stays queued",
                {{"receipt", log::clip(item.Ref)}, {"tries", tries}, {"err", err}});
  return false;
}

// --- Price list ---

Result<Cabinet::Pulled> Cabinet::pullTarvo(std::stop_token stop, tarvo::Puller& puller) {
  // Taken before the fetch, because it becomes the next cursor: a change made in the cabinet while
  // the fetch runs is then asked for again rather than missed.
  const Time started = clock_.now();
  const tarvo::Config settings = tarvoState().settings;
  auto since = parseTarvoCursor(settings.LastSuccessfulAt);
  if (!since) return std::unexpected(since.error());
  auto feed = puller.Fetch({.stop = stop}, *since);
  if (!feed) return std::unexpected(feed.error());
  // The cabinet changes the articles the shop has; it never adds any.
  feed->UpdateKnownOnly = true;
  auto result = catalogue_.apply_feed(*feed);
  if (!result) return std::unexpected(result.error());
  Pulled out{.result = std::move(*result)};
  // The prices are already applied at this point, so a cursor that could not be saved is reported
  // beside the result and does not make the pull fail.
  if (auto saved = advanceTarvoCursor(started, settings); !saved) out.cursor = saved.error();
  return out;
}

Result<void> Cabinet::advanceTarvoCursor(Time started, const tarvo::Config& pulled_with) {
  // The settings are read again under save_mu_, so the save below cannot undo an edit made while
  // the pull ran.
  std::lock_guard saving(save_mu_);
  auto [hook, next] = hook_and_settings();
  // Settings saved for another account while this pull ran keep their own
  // (cleared) cursor; and a slower pull never moves the cursor back.
  if (!same_account(next, pulled_with)) return {};
  const std::string cursor = format_rfc3339_seconds(started);
  // If a pull started at 10:00 finishes after one started at 10:05, the cursor stays at 10:05. An
  // empty or unreadable cursor is simply replaced.
  if (auto current = parseTarvoCursor(next.LastSuccessfulAt); current && !is_zero(*current) && *current > started)
    return {};
  next.LastSuccessfulAt = cursor;
  if (hook) {
    if (auto r = hook(next); !r) return fail_wrap(r.error(), "не удалось сохранить время выгрузки Tarvo");
  }
  std::lock_guard lock(tarvoMu_);
  // Reached only when the hook saved the cursor or there is no hook. Just this field changes, so
  // the client in use is kept.
  settings_.LastSuccessfulAt = cursor;
  return {};
}

// --- Status ---

json::value Cabinet::tarvoQueue(std::int64_t& count) {
  // Set first so that a failed read gives 0 together with a null list. The count covers the whole
  // queue while the list stops at kShownQueue: 35 waiting receipts give 35 and the oldest 20.
  count = 0;
  auto queued = store::Queued(db_, kTarvoSale, kShownQueue);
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
  auto lanes = store::Lanes(db_);
  // Null means the lanes could not be read; an empty array means there are none.
  if (!lanes) return nullptr;
  json::array ids;
  for (const auto& lane : *lanes) ids.push_back(json::value(lane.lane_id));
  return ids;
}

json::value Cabinet::tarvoStatus() {
  const State state = tarvoState();
  const tarvo::Config& c = state.settings;
  std::int64_t queued = 0;
  // Has to run before the object is built, because it fills in the count used for salesQueued.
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

}  // namespace rilo::exchange
