/*
 * Takes a price list already read from a workbook through the catalogue and then gathers its
 * photographs. Preview and ApplyCatalogue hand over the feed and return an Outcome; the one from
 * the load goes on to FetchPhotos, because the refusals in it decide which links count. There plan
 * picks the links, fetch_all downloads and saves them on worker threads, and the results are
 * recorded once those threads have ended. make_report and Summary turn the Outcome into what staff
 * see.
 */
#include "core/sheetimport/apply.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/photofetch/photofetch.h"
#include "core/photos/photos.h"
#include "core/store/import.h"

namespace rilo::sheetimport {
namespace {

// An upper bound, as fetch_all starts no more threads than there are links. The gallery and the
// fetcher are called from that many threads at once.
constexpr size_t kWorkers = 4;

struct Link {
  std::string sku;
  std::string url;
};

// The photo links a load will fetch and those it skips (fetched before from
// the same address). Links of articles the catalogue refused are in neither.
struct Plan {
  std::vector<Link> fetch;
  std::int64_t skipped = 0;
};

rilo::Result<Plan> plan(Catalogue& catalogue, const Result& sheet, const feed::Result& applied) {
  std::set<std::string, std::less<>> wanted;
  for (const auto& item : sheet.Feed.Items) wanted.insert(item.SKU);
  // Refusal goes by SKU: one refused row drops the links of that article even if another row with
  // the same SKU was accepted.
  for (const auto& refused : applied.Rejected) wanted.erase(refused.SKU);
  auto sources = catalogue.FetchedPhotoSources();
  if (!sources) return std::unexpected(sources.error());
  Plan out;
  for (const auto& ref : sheet.Photos) {
    if (!wanted.contains(ref.SKU)) continue;
    auto known = sources->find(ref.SKU);
    // Only the very same address counts as fetched before; a new address for a known article is
    // fetched again.
    if (known != sources->end() && known->second == ref.URL) ++out.skipped;
    else out.fetch.push_back({ref.SKU, ref.URL});
  }
  return out;
}

// Both lists are in the order the workers finished, which need not be the order of the sheet.
struct Fetched {
  std::vector<Link> stored;
  std::vector<PhotoOutcome> failed;
};

// Up to four workers take the links in order; once stopped, no more are
// handed out.
Fetched fetch_all(const httpclient::Cancel& cancel, Gallery& gallery, Fetcher& fetcher, const std::vector<Link>& links) {
  Fetched out;
  if (links.empty()) return out;
  // Guards the two lists in out; the position in links needs no lock, being atomic.
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Tested before an index is taken, so a link is not claimed by a worker that is about to
      // quit. A passed deadline counts as a stop.
      if (cancel.stop.stop_requested() || std::chrono::steady_clock::now() >= cancel.deadline) return;
      // Gives each index to exactly one worker. At the end each worker may draw one index past the
      // last, which the next line turns into its exit.
      const size_t i = next.fetch_add(1);
      if (i >= links.size()) return;
      const Link& link = links[i];
      auto bytes = fetcher.Fetch(cancel, link.url);
      // A fetch cut short by the stop is neither stored nor failed.
      if (!bytes && bytes.error().is(httpclient::kStopped)) return;
      // After a failed fetch, saved is only a placeholder success, so the branches below must look
      // at bytes first.
      rilo::Result<void> saved = bytes ? gallery.Save(link.sku, *bytes) : rilo::Result<void>{};
      if (!saved && saved.error().is(httpclient::kStopped)) return;
      // Taken only after the download and the save, so the slow work of the workers runs side by
      // side.
      std::lock_guard lock(mu);
      if (!bytes)
        out.failed.push_back({link.sku, link.url, fetcher.StaffReason(bytes.error(), link.url), bytes.error().message});
      else if (!saved)
        out.failed.push_back({link.sku, link.url, saved.error().message, saved.error().message});
      else
        out.stored.push_back(link);
    }
  };
  std::vector<std::jthread> workers;
  for (size_t w = 0; w < std::min(kWorkers, links.size()); ++w) workers.emplace_back(work);
  // Has to come before the return: a worker still running would append to out while it is being
  // handed back.
  workers.clear();  // joins
  return out;
}

}  // namespace

rilo::Result<feed::Result> DatabaseCatalogue::Apply(const feed::Feed& feed) {
  return store::Apply(db_, feed);
}

rilo::Result<feed::Result> DatabaseCatalogue::Preview(const feed::Feed& feed) {
  return store::Preview(db_, feed);
}

rilo::Result<std::map<std::string, std::string>> DatabaseCatalogue::FetchedPhotoSources() {
  return store::FetchedPhotoSources(db_);
}

rilo::Result<void> DatabaseCatalogue::RecordPhoto(store::PhotoRecord record) {
  return store::RecordPhoto(db_, std::move(record));
}

rilo::Result<void> StoreGallery::Save(std::string_view sku, std::string_view bytes) { return store_.Save(sku, bytes); }

rilo::Result<std::string> WebFetcher::Fetch(const httpclient::Cancel& cancel, std::string_view link) {
  return fetcher_.Fetch(cancel, link);
}

std::string WebFetcher::StaffReason(const rilo::Error& err, std::string_view link) const {
  return photofetch::staff_reason(err, link);
}

rilo::Result<Outcome> Preview(Catalogue& catalogue, const Result& sheet) {
  auto result = catalogue.Preview(sheet.Feed);
  if (!result) return std::unexpected(result.error());
  auto links = plan(catalogue, sheet, *result);
  if (!links) return std::unexpected(links.error());
  // Here PhotosFetched is the number of links a load would fetch; nothing has been downloaded.
  return Outcome{.Feed = std::move(*result),
                 .PhotosFetched = static_cast<std::int64_t>(links->fetch.size()),
                 .PhotosSkipped = links->skipped};
}

rilo::Result<Outcome> ApplyCatalogue(Catalogue& catalogue, const Result& sheet) {
  auto result = catalogue.Apply(sheet.Feed);
  if (!result) return std::unexpected(result.error());
  return Outcome{.Feed = std::move(*result)};
}

// Expects the Outcome of ApplyCatalogue for the same sheet and returns it with the photo counts
// filled in. An error from the catalogue replaces the whole Outcome, even though pictures may
// already be in the gallery by then.
rilo::Result<Outcome> FetchPhotos(const httpclient::Cancel& cancel, Catalogue& catalogue, Gallery* gallery,
                                  Fetcher* fetcher, const Result& sheet, Outcome outcome) {
  if (!gallery || !fetcher || sheet.Photos.empty()) return outcome;
  auto links = plan(catalogue, sheet, outcome.Feed);
  if (!links) return std::unexpected(links.error());
  outcome.PhotosSkipped = links->skipped;
  Fetched done = fetch_all(cancel, *gallery, *fetcher, links->fetch);
  outcome.PhotosFetched = static_cast<std::int64_t>(done.stored.size());
  // Recording runs on the calling thread after the workers have ended, so the catalogue is not
  // called from several threads at once.
  for (const auto& link : done.stored) {
    if (auto r = catalogue.RecordPhoto({.SKU = link.sku, .Path = photos::record_path(link.sku), .SourceURL = link.url}); !r)
      return std::unexpected(r.error());
  }
  for (const auto& failure : done.failed) {
    // A failure is recorded without a Path, with the detailed error text as its Note.
    if (auto r = catalogue.RecordPhoto({.SKU = failure.SKU, .SourceURL = failure.URL, .Note = failure.Detail}); !r)
      return std::unexpected(r.error());
  }
  outcome.PhotosFailed = std::move(done.failed);
  return outcome;
}

Report make_report(bool dry, const Result& sheet, const Outcome& outcome) {
  const auto& f = outcome.Feed;
  // Only the catalogue's refusals are cut to kListed here, and RefusedTotal keeps their full
  // number. The sheet's own lists are copied as they are, with the totals it brought.
  const std::size_t refused = std::min(f.Rejected.size(), kListed);
  // Sellable is derived: 10 created and 5 updated with 3 held for review leave 12.
  return Report{.Dry = dry,
                .Sheet = sheet.Sheet,
                .HeaderRow = sheet.HeaderRow,
                .HiddenSheets = sheet.HiddenSheets,
                .Created = f.Created,
                .Updated = f.Updated,
                .Held = f.Review,
                .Sellable = f.Created + f.Updated - f.Review,
                .NeedDecision = f.NewGroups,
                .Recognised = sheet.Recognised,
                .Ignored = sheet.Ignored,
                .Repaired = sheet.Repaired,
                .RepairedTotal = sheet.RepairedTotal,
                .Rejected = sheet.Rejected,
                .RejectedTotal = sheet.RejectedTotal,
                .Categories = sheet.Categories,
                .Photos = {.Linked = static_cast<std::int64_t>(sheet.Photos.size()),
                           .Fetched = outcome.PhotosFetched,
                           .Skipped = outcome.PhotosSkipped,
                           .Failed = outcome.PhotosFailed},
                .Refused = {f.Rejected.begin(), f.Rejected.begin() + static_cast<std::ptrdiff_t>(refused)},
                .RefusedTotal = static_cast<std::int64_t>(f.Rejected.size())};
}

// For a dry report the last number is the photos that would be fetched, since it comes from the
// same field.
std::string Summary(const Report& r) {
  return fmt::format("лист «{}»: +{} ~{}, ждут решения {}, фото {}", r.Sheet, r.Created, r.Updated, r.Held,
                     r.Photos.Fetched);
}

}  // namespace rilo::sheetimport
