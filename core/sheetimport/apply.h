// A price list read from a workbook, handed to the catalogue: a preview
// (nothing changes) or a real load, and afterwards the photographs its links
// name, fetched by up to four workers, stored and recorded. Links already
// fetched from the same address are skipped, and links of articles the
// catalogue refused are left out, in the preview as in the load.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/httpclient/httpclient.h"
#include "core/json/record.h"
#include "core/sheetimport/sheetimport.h"
#include "core/feed/feed.h"
#include "core/store/photos.h"

namespace rilo::photos {
class Store;
}

namespace rilo::photofetch {
class Fetcher;
}

namespace rilo::sheetimport {

// What sheetimport needs of the catalogue (the database).
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  virtual rilo::Result<feed::Result> Apply(const feed::Feed& feed) = 0;
  virtual rilo::Result<feed::Result> Preview(const feed::Feed& feed) = 0;
  virtual rilo::Result<std::map<std::string, std::string>> FetchedPhotoSources() = 0;
  virtual rilo::Result<void> RecordPhoto(store::PhotoRecord record) = 0;
};

// Where photographs are kept (the photo store).
class Gallery {
 public:
  virtual ~Gallery() = default;
  virtual rilo::Result<void> Save(std::string_view sku, std::string_view bytes) = 0;
};

// Where pictures come from (the photo fetcher).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual rilo::Result<std::string> Fetch(const httpclient::Cancel& cancel, std::string_view link) = 0;
  // What staff read of a refused link; the error's own text by default.
  virtual std::string StaffReason(const rilo::Error& err, std::string_view) const { return err.message; }
};

// The three over the database, the photo store and the photo fetcher.
class DatabaseCatalogue final : public Catalogue {
 public:
  explicit DatabaseCatalogue(store::DB& db) : db_(db) {}
  rilo::Result<feed::Result> Apply(const feed::Feed& feed) override;
  rilo::Result<feed::Result> Preview(const feed::Feed& feed) override;
  rilo::Result<std::map<std::string, std::string>> FetchedPhotoSources() override;
  rilo::Result<void> RecordPhoto(store::PhotoRecord record) override;

 private:
  store::DB& db_;
};

class StoreGallery final : public Gallery {
 public:
  explicit StoreGallery(photos::Store& store) : store_(store) {}
  rilo::Result<void> Save(std::string_view sku, std::string_view bytes) override;

 private:
  photos::Store& store_;
};

class WebFetcher final : public Fetcher {
 public:
  explicit WebFetcher(const photofetch::Fetcher& fetcher) : fetcher_(fetcher) {}
  rilo::Result<std::string> Fetch(const httpclient::Cancel& cancel, std::string_view link) override;
  std::string StaffReason(const rilo::Error& err, std::string_view link) const override;

 private:
  const photofetch::Fetcher& fetcher_;
};

struct PhotoOutcome {
  std::string SKU;
  std::string URL;
  std::string Reason;  // for staff, in Russian
  std::string Detail;  // the fetcher's or the store's own words, for the log only
};

struct Outcome {
  feed::Result Feed;
  std::int64_t PhotosFetched = 0;
  std::int64_t PhotosSkipped = 0;
  std::vector<PhotoOutcome> PhotosFailed;
};

struct ReportPhotos {
  std::int64_t Linked = 0;
  std::int64_t Fetched = 0;
  std::int64_t Skipped = 0;
  std::vector<PhotoOutcome> Failed;
};

// What the console shows of a preview or a load. Long lists of rows
// (repairs, rejections, the catalogue's refusals) hold the first kListed,
// with their totals beside them.
struct Report {
  bool Dry = false;
  std::string Sheet;
  int HeaderRow = 0;
  std::vector<std::string> HiddenSheets;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::int64_t Held = 0;
  std::int64_t Sellable = 0;
  std::vector<std::string> NeedDecision;
  std::map<std::string, std::string> Recognised;
  std::vector<std::string> Ignored;
  std::vector<Repair> Repaired;
  std::int64_t RepairedTotal = 0;
  std::vector<Rejection> Rejected;
  std::int64_t RejectedTotal = 0;
  std::vector<std::string> Categories;
  ReportPhotos Photos;
  std::vector<feed::Rejection> Refused;
  std::int64_t RefusedTotal = 0;
};

// What a load would do, and how many photo links it would fetch or skip.
rilo::Result<Outcome> Preview(Catalogue& catalogue, const Result& sheet);
// The load itself; photographs come later (FetchPhotos).
rilo::Result<Outcome> ApplyCatalogue(Catalogue& catalogue, const Result& sheet);
// Fetches, stores and records the photographs of the loaded articles, until
// done or stopped (links not handed out by then are neither fetched nor
// failed). Without a gallery or a fetcher nothing happens.
rilo::Result<Outcome> FetchPhotos(const httpclient::Cancel& cancel, Catalogue& catalogue, Gallery* gallery,
                                  Fetcher* fetcher, const Result& sheet, Outcome outcome);

Report make_report(bool dry, const Result& sheet, const Outcome& outcome);
// "лист «…»: +created ~updated, ждут решения held, фото fetched".
std::string Summary(const Report& report);

template <json::FieldsOf<PhotoOutcome> S, class V>
void fields(S& p, V& v) {
  v("sku", p.SKU);
  v("url", p.URL);
  v.omit("reason", p.Reason);
}

template <json::FieldsOf<ReportPhotos> S, class V>
void fields(S& p, V& v) {
  v("linked", p.Linked);
  v("fetched", p.Fetched);
  v("skipped", p.Skipped);
  v.omit("failed", p.Failed);
}

template <json::FieldsOf<Report> S, class V>
void fields(S& r, V& v) {
  v("dry", r.Dry);
  v("sheet", r.Sheet);
  v("headerRow", r.HeaderRow);
  v.omit("hiddenSheets", r.HiddenSheets);
  v("created", r.Created);
  v("updated", r.Updated);
  v("held", r.Held);
  v("sellable", r.Sellable);
  v.omit("needDecision", r.NeedDecision);
  v.omit("recognised", r.Recognised);
  v.omit("ignored", r.Ignored);
  v.omit("repaired", r.Repaired);
  v.omit("repairedTotal", r.RepairedTotal);
  v.omit("rejected", r.Rejected);
  v.omit("rejectedTotal", r.RejectedTotal);
  v.omit("categories", r.Categories);
  v("photos", r.Photos);
  v.omit("refused", r.Refused);
  v.omit("refusedTotal", r.RefusedTotal);
}

}  // namespace rilo::sheetimport
