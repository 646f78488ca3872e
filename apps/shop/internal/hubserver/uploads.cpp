/*
 * Handles photograph changes, spreadsheet loads and the serving of stored pictures. Changes go
 * through the shared catalogue object, while pictures are read straight from the photo folder. A
 * spreadsheet is parsed and applied on the request's thread, and if it has photo links a job is
 * recorded and a thread started to fetch them after the reply. That thread replaces the job's
 * entry when it ends, and status requests read the same map under a shared lock. The destructor
 * must see the job threads out, since they use this object and the context.
 */
#include "apps/shop/internal/hubserver/uploads.h"


#include <cstdio>

#include "apps/shop/internal/hubserver/session.h"
#include "core/httpd/files.h"
#include "core/photofetch/photofetch.h"
#include "core/photos/photos.h"
#include "core/platform/platform.h"
#include "core/feed/feed.h"
#include "core/store/photos.h"
#include "core/text/text.h"

namespace rilo::hubserver {
namespace {

// Shared by the route and by serve_photo, which cuts this many characters off the path; the
// route's match guarantees that the path is at least that long.
constexpr std::string_view kPhotosPrefix = "/photos/";

// Who asked: a manager with a PIN for changes, a signed-in manager for a preview.
Result<std::string> actor_id(Context& ctx, const Request& req, bool with_pin) {
  // Both branches end in a staff ID for the log, and the error of either becomes the caller's 401.
  if (with_pin) {
    auto actor = uploader(ctx, req);
    if (!actor) return std::unexpected(actor.error());
    return actor->staff.ID;
  }
  auto staff = reader(ctx, req);
  if (!staff) return std::unexpected(staff.error());
  return staff->ID;
}

// The report with the articles on sale the list held back ("withheld", by
// group), which the console warns of before a load.
json::value apply_response(const sheetimport::Report& report, const sheetimport::Outcome& outcome,
                           const SheetJob* job) {
  // "withheld" and "job" appear only when there is something to tell, so a reply without "job"
  // means there is nothing to poll.
  json::value v = json::to_value(report);
  if (!outcome.Feed.Withheld.empty()) v.as_object()["withheld"] = json::to_value(outcome.Feed.Withheld);
  if (job) v.as_object()["job"] = json::to_value(*job);
  return v;
}

}  // namespace

Uploads::Uploads(Context& ctx) : ctx_(ctx) {}

Uploads::~Uploads() {
  // Stop is requested of all threads before the first join, so they wind down together and not one
  // after another. Joining under threads_mu_ cannot deadlock, because a job thread never takes
  // that mutex.
  std::lock_guard lock(threads_mu_);
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

std::vector<Route> Uploads::routes() {
  constexpr auto slow = httpd::Work::Slow;
  // Wraps the handlers that can change articles or photographs; status polling and picture serving
  // are bound directly.
  auto rebuilding = [this](auto fn) { return ctx_.rebuilding_catalog(bind(fn)); };
  std::vector<Route> out = {
      {"PUT", "/api/admin/photo", Guard::Staff, rebuilding(&Uploads::savePhoto), photos::kMaxBytes, slow},
      {"DELETE", "/api/admin/photo", Guard::Staff, rebuilding(&Uploads::deletePhoto), httpd::kDefaultBodyLimit, slow},
      {"POST", "/api/admin/import/sheet", Guard::Staff, rebuilding(&Uploads::importSheet), kSheetBodyLimit, slow},
      {"GET", "/api/admin/import/sheet/jobs/{id}", Guard::Staff, bind(&Uploads::sheetJobStatus)},
  };
  // serve_photo dereferences ctx_.photos without a check, so its route exists only when a photo
  // store was set before routes() is called.
  if (ctx_.photos) out.push_back({"GET", std::string(kPhotosPrefix), Guard::None, bind(&Uploads::serve_photo)});
  return out;
}

void Uploads::savePhoto(Request& req, Response& res) {
  auto actor = uploader(ctx_, req);
  if (!actor) return write_error(res, 401, "unauthorised", actor.error().message);
  // The code is trimmed before use, so " A " and "A" name the same article. An empty result is
  // left for the catalogue to refuse.
  const std::string sku(text::trim_space(req.query("sku")));
  auto link = ctx_.catalogue.save_photo(sku, req.body);
  if (!link) {
    ctx_.log.warn("a photograph was refused", {{"sku", log::clip(sku)}, {"by", actor->staff.ID}, {"err", link.error()}});
    return catalogue_refusal(res, link.error(), "invalid_photo");
  }
  ctx_.log.info("a photograph was saved in the back room",
                {{"sku", sku}, {"by", actor->staff.ID}, {"bytes", static_cast<std::int64_t>(req.body.size())}});
  write_json(res, 200, json::object{{"photo", *link}});
}

void Uploads::deletePhoto(Request& req, Response& res) {
  auto actor = uploader(ctx_, req);
  if (!actor) return write_error(res, 401, "unauthorised", actor.error().message);
  const std::string sku(text::trim_space(req.query("sku")));
  if (auto r = ctx_.catalogue.remove_photo(sku); !r) return catalogue_refusal(res, r.error(), "refused");
  ctx_.log.info("a photograph was removed in the back room", {{"sku", sku}, {"by", actor->staff.ID}});
  write_json(res, 200, json::object{{"ok", true}});
}

// Only "<article code>.jpg" files: no listing, and nothing else the folder
// may hold (a temporary file of a save in progress).
void Uploads::serve_photo(Request& req, Response& res) {
  // For "/photos/A.jpg" the name is "A.jpg" and the code "A". "A.jpg.tmp77" fails the suffix test,
  // and "a.b.jpg" fails validSKU, which also keeps path parts out of the file name.
  std::string_view name = std::string_view(req.path).substr(kPhotosPrefix.size());
  if (!name.ends_with(".jpg")) return httpd::not_found(res);
  const std::string_view sku = name.substr(0, name.size() - 4);
  if (!photos::validSKU(sku)) return httpd::not_found(res);
  auto f = platform::open_read(ctx_.photos->file_of(sku));
  if (!f) return httpd::not_found(res);
  // Ownership passes to the pointer right after opening, so each early return below closes the
  // file.
  std::shared_ptr<std::FILE> file(*f, [](std::FILE* p) { std::fclose(p); });
  // Size and time come from the open handle, not from the path, so they describe the file being
  // sent even if a save replaces it meanwhile.
  const auto info = platform::file_info(*f);
  if (!info || !info->regular) return httpd::not_found(res);
  // Hexadecimal time and size: modified_ns 255 and size 16 give "ff-10", quotes included.
  // Last-Modified has whole seconds only, so the tag is the finer of the two.
  const std::string etag = fmt::format("\"{:x}-{:x}\"", info->modified_ns, info->size);
  const auto modified = static_cast<std::time_t>(info->modified_ns / 1'000'000'000);
  // Both headers are set before the freshness test so that a 304 carries them too.
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", httpd::http_date(modified));
  if (httpd::still_fresh(req, etag, modified)) {
    res.status = 304;
    return;
  }
  httpd::send_open_file(req, res, std::move(file), "image/jpeg");
}

void Uploads::importSheet(Request& req, Response& res) {
  // Reading a large workbook frees tens of megabytes on this request's
  // thread; each thread's allocator would keep them for itself.
  struct GiveBack {
    // Declared first and so destroyed last: the sheet and the outcome are already freed when the
    // memory is handed back.
    ~GiveBack() { platform::release_free_memory(); }
  } give_back;
  // Only the exact value "1" is a preview. Anything else counts as a load and needs the PIN.
  const bool dry = req.query("dry") == "1";
  auto by = actor_id(ctx_, req, !dry);
  if (!by) return write_error(res, 401, "unauthorised", by.error().message);
  if (req.body_truncated || req.body.size() > kSheetBodyLimit)
    return write_error(res, 413, "too_large", "файл слишком большой");

  auto sheet = sheetimport::Parse(req.body, "", "Excel");
  if (!sheet) {
    ctx_.log.warn("a workbook was refused", {{"by", *by}, {"err", sheet.error()}});
    return write_error(res, 422, "bad_sheet", sheetimport::refusal_text(sheet.error()));
  }
  auto& catalogue = ctx_.catalogue.sheet_catalogue();
  // Both calls give the same kind of outcome, so a preview and a load share the refusal and the
  // report below; only the second changes the catalogue.
  auto outcome = dry ? sheetimport::Preview(catalogue, *sheet) : sheetimport::ApplyCatalogue(catalogue, *sheet);
  if (!outcome) {
    ctx_.log.warn("a workbook was refused by the catalogue", {{"by", *by}, {"dry", dry}, {"err", outcome.error()}});
    return write_error(res, 422, "refused", outcome.error().message);
  }
  sheetimport::Report report = sheetimport::make_report(dry, *sheet, *outcome);
  if (dry) return write_json(res, 200, apply_response(report, *outcome, nullptr));

  ctx_.log.info("a price list was loaded from a spreadsheet in the back room",
                {{"by", *by},
                 {"bytes", static_cast<std::int64_t>(req.body.size())},
                 {"what", sheetimport::Summary(report)}});
  // The articles are already loaded at this point. Without a photo store or links the reply is
  // final and no job is made.
  if (!ctx_.photos || sheet->Photos.empty()) return write_json(res, 200, apply_response(report, *outcome, nullptr));

  auto id = NewToken();
  if (!id) return write_error(res, 500, "random", id.error().message);
  SheetJob job{.ID = *id, .State = "running", .Report = report};
  json::value reply = apply_response(report, *outcome, &job);  // before the outcome moves to the job
  {
    // The entry exists before the thread starts and before the reply leaves, so the console's
    // first poll finds it.
    std::unique_lock lock(jobs_mu_);
    jobs_.emplace(*id, job);
  }
  {
    std::lock_guard lock(threads_mu_);
    // The sheet and outcome move into the thread, which outlives this request; the report and
    // reply were built from them beforehand.
    threads_.emplace_back([this, id = *id, sheet = std::move(*sheet), outcome = std::move(*outcome)](
                              std::stop_token stop) mutable {
      finishSheetPhotos(stop, id, std::move(sheet), std::move(outcome));
    });
  }
  write_json(res, 200, reply);
}

// Staff read each link's failure in Russian; the log keeps the fetcher's
// English, for the first few links only.
void Uploads::log_failures(const std::string& job, const std::vector<sheetimport::PhotoOutcome>& failed) {
  constexpr std::size_t kLogged = 20;
  // With 25 failures the first 20 get a line each; the full count is in the summary logged just
  // before.
  for (std::size_t i = 0; i < std::min(failed.size(), kLogged); ++i) {
    const auto& f = failed[i];
    ctx_.log.warn("a spreadsheet photograph was not taken",
                  {{"job", job}, {"sku", log::clip(f.SKU)}, {"url", log::clip(f.URL)}, {"err", f.Detail}});
  }
}

void Uploads::finishSheetPhotos(std::stop_token stop, const std::string& id, sheetimport::Result sheet,
                                sheetimport::Outcome outcome) {
  // The lock is taken before the deadline is computed, so time spent queuing behind another job
  // does not count against kJobTime. It is held until the result is stored.
  std::unique_lock one_at_a_time(run_mu_);
  const httpclient::Cancel cancel{stop, std::chrono::steady_clock::now() + kJobTime};
  std::optional<photofetch::Fetcher> own;
  const photofetch::Fetcher* fetcher = ctx_.fetcher;
  // The fallback fetcher lives in the optional, and so for as long as this call uses it.
  if (!fetcher) fetcher = &own.emplace();
  auto& catalogue = ctx_.catalogue.sheet_catalogue();
  sheetimport::StoreGallery gallery(*ctx_.photos);
  sheetimport::WebFetcher web(*fetcher);
  auto done = sheetimport::FetchPhotos(cancel, catalogue, &gallery, &web, sheet, outcome);

  SheetJob job{.ID = id};
  if (done) {
    job.State = "done";
    job.Report = sheetimport::make_report(false, sheet, *done);
    ctx_.log.info("spreadsheet photographs finished",
                  {{"job", id},
                   {"fetched", done->PhotosFetched},
                   {"skipped", done->PhotosSkipped},
                   {"failed", static_cast<std::int64_t>(done->PhotosFailed.size())}});
    log_failures(id, done->PhotosFailed);
  } else {
    job.State = "failed";
    // There is no newer outcome after a failure, so the report falls back to that of the load
    // itself, whose articles stay in the catalogue.
    job.Report = sheetimport::make_report(false, sheet, outcome);
    job.Error = "фотографии загружены не все: не удалось записать их в базу — загрузите прайс-лист ещё раз";
    ctx_.log.warn("spreadsheet photographs did not finish", {{"job", id}, {"err", done.error()}});
  }
  std::unique_lock lock(jobs_mu_);
  // Replaces the "running" entry whole, so a poll sees either the old state or the finished one,
  // never a mixture.
  jobs_.insert_or_assign(id, std::move(job));
}

void Uploads::sheetJobStatus(Request& req, Response& res) {
  // Held until the reply is written, because the entry is read in place and a finishing job may
  // overwrite it.
  std::shared_lock lock(jobs_mu_);
  auto it = jobs_.find(req.param("id"));
  if (it == jobs_.end()) return write_error(res, 404, "not_found", "задача загрузки не найдена");
  write_json(res, 200, json::to_value(it->second));
}

}  // namespace rilo::hubserver
