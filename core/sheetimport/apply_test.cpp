/*
 * Checks how a sheet already read is loaded into a catalogue and how its photo links are then
 * fetched, stored and recorded, with in-memory fakes for the catalogue, the picture store and the
 * downloader. A test gets a load result from ApplyCatalogue and hands it to FetchPhotos, which
 * leaves out the SKUs refused in it; a preview counts the links that are due without fetching
 * them. The fakes keep what they receive in public fields that the tests read afterwards. Asked
 * links are matched in any order, so no test relies on fetches running one after another.
 */
#include "core/sheetimport/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/json/json.h"

namespace rilo::sheetimport {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The catalogue in memory: refuses the SKUs it is told to, and keeps photo
// records as the database would.
class FakeCatalogue : public Catalogue {
 public:
  // Gives the same answer as Preview, so the counter is what tells a real load from a dry one.
  rilo::Result<feed::Result> Apply(const feed::Feed& feed) override {
    ++applied;
    return Preview(feed);
  }
  rilo::Result<feed::Result> Preview(const feed::Feed& feed) override {
    feed::Result r{.Mode = "partial", .Items = static_cast<std::int64_t>(feed.Items.size())};
    for (const auto& item : feed.Items) {
      // With the fixture's six SKUs and "R" in refuse this ends at Created 5 and one rejection.
      if (refuse.contains(item.SKU)) r.Rejected.push_back({item.SKU, "цена не указана"});
      else ++r.Created;
    }
    return r;
  }
  rilo::Result<std::map<std::string, std::string>> FetchedPhotoSources() override {
    std::map<std::string, std::string> out;
    // A record counts as fetched when it has both a file and a link. A failed fetch leaves Path
    // empty and an upload has no SourceURL, so both are left out and their links are due.
    for (const auto& [sku, rec] : records)
      if (!rec.Path.empty() && !rec.SourceURL.empty()) out[sku] = rec.SourceURL;
    return out;
  }
  rilo::Result<void> RecordPhoto(store::PhotoRecord record) override {
    std::lock_guard lock(mu);
    // Replaces the whole record, so nothing of an earlier one, such as its Note, survives.
    records[record.SKU] = record;
    return {};
  }

  std::set<std::string, std::less<>> refuse;
  std::map<std::string, store::PhotoRecord> records;
  int applied = 0;
  std::mutex mu;
};

class FakeGallery : public Gallery {
 public:
  rilo::Result<void> Save(std::string_view sku, std::string_view bytes) override {
    if (bytes == "broken") return fail("photos: this file is not a JPEG, PNG or WebP image: x");
    std::lock_guard lock(mu);
    saved[std::string(sku)] = std::string(bytes);
    return {};
  }
  std::map<std::string, std::string> saved;
  std::mutex mu;
};

// Links ending in "/404" fail, "/broken" give bytes the gallery refuses.
class FakeFetcher : public Fetcher {
 public:
  rilo::Result<std::string> Fetch(const httpclient::Cancel& cancel, std::string_view link) override {
    {
      // The link is noted before any outcome is decided, so failed and stopped fetches show up in
      // asked too. The inner block releases the lock before request_stop, which runs stop
      // callbacks on this same thread.
      std::lock_guard lock(mu);
      asked.emplace_back(link);
    }
    if (stop_after_first) stop_after_first->request_stop();
    // Tested after the request above, so the call that triggers the stop is itself cut short.
    // kStopped goes with the error so that a stop can be told from a link that failed.
    if (cancel.stop.stop_requested()) return fail("the server is stopping", std::string(httpclient::kStopped));
    if (link.ends_with("/404")) return fail("photofetch: x answered 404");
    if (link.ends_with("/broken")) return std::string("broken");
    return "picture of " + std::string(link);
  }
  std::string StaffReason(const rilo::Error& err, std::string_view link) const override {
    // Differs from err.message on purpose of the checks below: they can then see which wording
    // went to Reason and which to Detail.
    return "не скачано по ссылке " + std::string(link) + " (" + err.message + ")";
  }
  std::vector<std::string> asked;
  // Not owned; null means that no fetch triggers a stop.
  std::stop_source* stop_after_first = nullptr;
  std::mutex mu;
};

// Items and photos are independent lists, so a test can pass SKUs without links.
Result sheet_with(std::vector<std::string> skus, std::vector<PhotoRef> photos) {
  Result r{.Sheet = "Прайс", .HeaderRow = 2};
  for (auto& sku : skus) r.Feed.Items.push_back({.SKU = sku, .Name = "товар " + sku, .Price = "100"});
  r.Photos = std::move(photos);
  return r;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.refuse = {"R"};
    catalogue.records["S"] = {.SKU = "S", .Path = "photos/S.jpg", .SourceURL = "http://x/s"};
    catalogue.records["U"] = {.SKU = "U", .Path = "photos/U.jpg"};  // uploaded in the console
  }

  FakeCatalogue catalogue;
  FakeGallery gallery;
  FakeFetcher fetcher;
  // A: new link; S: fetched before from the same link; U: uploaded, now
  // linked; R: refused by the catalogue; B: broken picture; N: missing.
  const Result sheet = sheet_with({"A", "S", "U", "R", "B", "N"}, {{"A", "http://x/a"},
                                                                   {"S", "http://x/s"},
                                                                   {"U", "http://x/u"},
                                                                   {"R", "http://x/r"},
                                                                   {"B", "http://x/broken"},
                                                                   {"N", "http://x/404"}});
};

TEST_F(ApplyTest, APreviewCountsLinksAsTheLoadWillFetchThem) {
  auto out = Preview(catalogue, sheet);
  ASSERT_TRUE(out) << out.error().message;
  // Six links, less the refused R and the already fetched S. B and N count as due because a
  // preview does not try the links.
  EXPECT_EQ(out->PhotosFetched, 4);  // A, U, B, N; not the refused R
  EXPECT_EQ(out->PhotosSkipped, 1);  // S
  EXPECT_TRUE(out->PhotosFailed.empty());
  EXPECT_EQ(catalogue.applied, 0);
  EXPECT_TRUE(fetcher.asked.empty());
}

TEST_F(ApplyTest, PhotographsAreFetchedStoredAndRecorded) {
  auto loaded = ApplyCatalogue(catalogue, sheet);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(catalogue.applied, 1);
  // Loading the items leaves the photo counts at zero; fetching is a separate step that starts
  // from this result.
  EXPECT_EQ(loaded->PhotosFetched, 0);
  auto out = FetchPhotos({}, catalogue, &gallery, &fetcher, sheet, *loaded);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_THAT(fetcher.asked, UnorderedElementsAre("http://x/a", "http://x/u", "http://x/broken", "http://x/404"));
  EXPECT_EQ(out->PhotosFetched, 2);
  EXPECT_EQ(out->PhotosSkipped, 1);
  ASSERT_EQ(out->PhotosFailed.size(), 2u);
  EXPECT_EQ(gallery.saved.size(), 2u);
  EXPECT_EQ(gallery.saved["U"], "picture of http://x/u");

  const auto& rec = catalogue.records;
  EXPECT_EQ(rec.at("A").Path, "photos/A.jpg");
  EXPECT_EQ(rec.at("A").SourceURL, "http://x/a");
  EXPECT_EQ(rec.at("U").SourceURL, "http://x/u");  // the upload was replaced by the linked picture
  // The empty Path is what makes the link due again in the second run below.
  EXPECT_EQ(rec.at("N").Path, "");
  EXPECT_EQ(rec.at("N").Note, "photofetch: x answered 404");
  EXPECT_EQ(rec.at("B").Note, "photos: this file is not a JPEG, PNG or WebP image: x");
  EXPECT_FALSE(rec.contains("R"));
  // Staff read the fetcher's words for a link that failed, the store's for a
  // picture it refused; the record and the log keep the English.
  std::map<std::string, std::pair<std::string, std::string>> failed;
  for (const auto& f : out->PhotosFailed) failed[f.SKU] = {f.Reason, f.Detail};
  EXPECT_EQ(failed.at("N"), std::make_pair(std::string("не скачано по ссылке http://x/404 (photofetch: x answered 404)"),
                                           std::string("photofetch: x answered 404")));
  EXPECT_EQ(failed.at("B").first, "photos: this file is not a JPEG, PNG or WebP image: x");

  // The same sheet again fetches only what failed.
  fetcher.asked.clear();
  // The load result is the same as before, so the difference comes from the records: A and U now
  // have a file and a link, as S had from the start, which makes three skipped.
  auto again = FetchPhotos({}, catalogue, &gallery, &fetcher, sheet, *loaded);
  ASSERT_TRUE(again);
  EXPECT_THAT(fetcher.asked, UnorderedElementsAre("http://x/broken", "http://x/404"));
  EXPECT_EQ(again->PhotosSkipped, 3);
}

TEST_F(ApplyTest, AStopHandsOutNoMoreLinks) {
  std::stop_source stop;
  fetcher.stop_after_first = &stop;
  auto loaded = ApplyCatalogue(catalogue, sheet);
  ASSERT_TRUE(loaded);
  auto out = FetchPhotos({stop.get_token()}, catalogue, &gallery, &fetcher, sheet, *loaded);
  ASSERT_TRUE(out);
  // Fetches cut short by the stop count neither as stored nor as failed.
  EXPECT_LE(fetcher.asked.size(), 4u);
  EXPECT_EQ(out->PhotosFetched, 0);
  EXPECT_TRUE(out->PhotosFailed.empty());
  EXPECT_TRUE(gallery.saved.empty());
}

TEST_F(ApplyTest, NothingIsFetchedWithoutAGalleryOrLinks) {
  auto loaded = ApplyCatalogue(catalogue, sheet);
  ASSERT_TRUE(loaded);
  // A missing gallery is no error: the call succeeds with nothing fetched.
  auto none = FetchPhotos({}, catalogue, nullptr, &fetcher, sheet, *loaded);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->PhotosFetched, 0);
  auto no_links = FetchPhotos({}, catalogue, &gallery, &fetcher, sheet_with({"A"}, {}), *loaded);
  ASSERT_TRUE(no_links);
  // Covers both calls above, since asked is not cleared between them.
  EXPECT_TRUE(fetcher.asked.empty());
}

TEST_F(ApplyTest, TheReportCarriesTheSheetTheLoadAndThePhotos) {
  Result read = sheet_with({"A", "R"}, {{"A", "http://x/a"}, {"R", "http://x/r"}});
  read.Recognised = {{"A", "sku"}};
  read.Rejected = {{.Row = 5, .Reason = "нет наименования"}};
  auto out = Preview(catalogue, read);
  ASSERT_TRUE(out);
  // The fake catalogue sets neither of these, so they are filled in by hand to show up as "held"
  // and "needDecision".
  out->Feed.Review = 1;
  out->Feed.NewGroups = {"Молочка"};
  Report report = make_report(true, read, *out);
  EXPECT_EQ(json::write(json::to_value(report)),
            R"({"dry":true,"sheet":"Прайс","headerRow":2,"created":1,"updated":0,"held":1,"sellable":0,)"
            R"("needDecision":["Молочка"],"recognised":{"A":"sku"},"rejected":[{"row":5,"reason":"нет наименования"}],)"
            R"("photos":{"linked":2,"fetched":1,"skipped":0},"refused":[{"sku":"R","reason":"цена не указана"}],)"
            R"("refusedTotal":1})");
  // The photo figure is the one link to be fetched, not the two linked, because R is refused.
  EXPECT_EQ(Summary(report), "лист «Прайс»: +1 ~0, ждут решения 1, фото 1");

  // The catalogue's refusals are listed up to the bound, the rest counted.
  out->Feed.Rejected.assign(kListed + 5, {"X", "цена не указана"});
  report = make_report(true, read, *out);
  EXPECT_EQ(report.Refused.size(), kListed);
  EXPECT_EQ(report.RefusedTotal, static_cast<std::int64_t>(kListed + 5));
}

}  // namespace
}  // namespace rilo::sheetimport
