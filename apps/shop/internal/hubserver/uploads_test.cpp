/*
 * Tests photograph uploads, picture serving and spreadsheet loads over HTTP, checking each against
 * the reply, the photo folder, the database record and the log. The fixture starts a service with
 * articles A and B in its catalogue and a manager signed in; a helper sends requests with or
 * without the PIN. Spreadsheet tests build a workbook in memory, post it, and poll the job named
 * in the reply until it leaves its running state. Their photo links point at a small web server on
 * loopback that can answer, refuse or hang.
 */
#include "apps/shop/internal/hubserver/uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/shop/internal/hubserver/staff_testing.h"
#include "apps/shop/internal/hubserver/testing.h"
#include "core/catalog/catalog.h"
#include "core/crypto/crypto.h"
#include "core/photofetch/photofetch.h"
#include "core/photos/image.h"
#include "core/photos/photos.h"
#include "core/photos/testing/testing.h"
#include "core/platform/platform.h"
#include "core/platform/testing.h"
#include "core/store/photos.h"
#include "core/store/products.h"
#include "core/xlsx/testing/testing.h"

namespace rilo::hubserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pics = photos::testing;

products::Product article(std::string sku, std::string barcode) {
  products::Product p;
  p.SKU = std::move(sku);
  // Built from p.SKU because the parameter has just been moved from. article("A", …) is named
  // "Товар A".
  p.Names = {{"ru", "Товар " + p.SKU}};
  p.Price = "100";
  p.VAT = "16";
  p.Unit = "piece";
  p.Barcodes = {std::move(barcode)};
  return p;
}

// A picture site on loopback for the photo jobs.
class Site {
 public:
  // One route serves all names: "hold.jpg" hangs, "missing.jpg" is a 404, and any other name gives
  // the same 1000 × 500 JPEG, so tests can invent links freely.
  Site() {
    auto router = std::make_shared<httpd::Router>();
    router->add({"GET", "/{name}", [this](httpd::Request& req, httpd::Response& res) {
                   if (req.param("name") == "hold.jpg") {
                     // Counted before the wait, so a test can tell that a fetch has arrived while
                     // it is still hanging.
                     ++held;
                     while (!released) std::this_thread::sleep_for(10ms);
                   }
                   if (req.param("name") == "missing.jpg") {
                     res.status = 404;
                     return;
                   }
                   res.body = pics::jpeg(pics::solid(1000, 500, {0, 0, 200}));
                 }});
    server_ = std::make_unique<httpd::Server>(httpd::Options{.shutdown_grace = 2s}, router);
    // Port 0 lets the system pick a free one; url() reads the real address back from the server.
    if (auto r = server_->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
    server_->start();
  }
  ~Site() {
    // Set before the shutdown so that handlers stuck on "hold.jpg" can return instead of holding
    // it up.
    released = true;
    (void)server_->shutdown();
  }
  std::string url(std::string_view name) const { return "http://" + server_->local_address() + "/" + std::string(name); }

  std::atomic<int> held{0};  // requests for "hold.jpg", answered once released
  std::atomic<bool> released{false};

 private:
  std::unique_ptr<httpd::Server> server_;
};

class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(svc);
    // Set before start() so that photo jobs use this fetcher and do not make their own, which
    // would lack the loopback permission.
    svc.server->context().fetcher = &fetcher;
    svc.start();
    manager_cookie = session_for(svc, manager());
    // A and B are the only articles at the start; tests that expect an unknown or newly created
    // article use other codes.
    ASSERT_TRUE(store::ReplaceAll(*svc.db, {article("A", ean("460000000001")), article("B", ean("460000000002"))},
                                  std::nullopt));
  }

  httpd::testing::Reply console(const std::string& method, const std::string& target, const std::string& body = {},
                                bool pin = true) {
    // A copy, so the PIN is added for this request only and manager_cookie never carries it.
    auto headers = manager_cookie;
    if (pin) headers.emplace_back("X-Manager-PIN", std::string(kManagerPIN));
    return svc.call(method, target, body, headers);
  }

  std::string record(const std::string& sku) {
    auto r = svc.db->query_text("SELECT path || '|' || source_url || '|' || note FROM product_photos WHERE sku = ?", {sku});
    return r && *r ? **r : "<none>";
  }

  // Polls the job until it leaves "running".
  json::value finished(const std::string& id) {
    // Up to 3000 polls 10 ms apart, so at least 30 seconds before giving up. ADD_FAILURE is used
    // because a fatal assertion cannot leave a function that returns a value.
    for (int i = 0; i < 3000; ++i) {
      auto r = console("GET", "/api/admin/import/sheet/jobs/" + id);
      auto v = parse(r.body);
      if (v.as_object().at("state").as_string() != "running") return v;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the job did not finish";
    return {};
  }

  // The store and the fetcher outlive the service, whose jobs use them.
  platform::testing::TempDir photo_dir{"rilo-photos"};
  std::unique_ptr<photos::Store> gallery = std::move(*photos::Store::Open(photo_dir.path));
  photofetch::Fetcher fetcher{photofetch::Options{.allowLoopback = true}};
  Service svc{std::string(kImportKey), gallery.get()};
  httpd::testing::Headers manager_cookie;
  const std::string picture = pics::png(pics::solid(1440, 960, {0, 0, 0, 0}));
};

TEST_F(UploadsTest, APhotographIsSavedRecordedAndServed) {
  // Remembered so that the test can show that a new photograph alone, with no article changed,
  // moves the catalogue version.
  const std::string before = store::CatalogVersion(*svc.db).value_or("");
  // The code arrives as " A " and must be trimmed; the link and the record below both say plain
  // "A".
  auto r = console("PUT", "/api/admin/photo?sku=%20A%20", picture);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string link(parse(r.body).at("photo").as_string());
  EXPECT_TRUE(link.starts_with("/photos/A.jpg?v=")) << link;
  EXPECT_EQ(record("A"), "photos/A.jpg||");
  EXPECT_NE(store::CatalogVersion(*svc.db).value_or(""), before);
  EXPECT_TRUE(svc.logs.contains("a photograph was saved in the back room"));

  auto served = svc.call("GET", link);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.header("Content-Type"), "image/jpeg");
  // The bound of 2000 is above the stored size, so decoding does not shrink the picture again. The
  // 1440 × 960 original was halved to 720 × 480 when it was saved.
  auto back = photos::decode_fitted(served.body, 2000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 720);
  EXPECT_EQ(back->height, 480);

  // Lanes get the link with the catalogue.
  auto cat = svc.lane("GET", "/api/v1/catalog");
  ASSERT_EQ(cat.status, 200);
  EXPECT_EQ(parse(cat.body).at("photos").at("A").as_string(), link);

  // The shop's logo needs no article.
  EXPECT_EQ(console("PUT", "/api/admin/photo?sku=store-logo", picture).status, 200);
}

TEST_F(UploadsTest, PhotographUploadsAreRefusedWithReasons) {
  // An empty detail or logged means that part is not checked; rows that give no last string leave
  // logged empty.
  struct Case {
    const char* name;
    std::string target, body;
    bool pin;
    int status;
    std::string error, detail, logged;
  };
  // Each row is meant to fail for one reason only. The declared 30000 × 30000 is 900 million
  // pixels against a bound of 50 million, and it is refused on the declared size.
  const Case cases[] = {
      {"no PIN", "/api/admin/photo?sku=A", picture, false, 401, "unauthorised", ""},
      {"no article code", "/api/admin/photo?sku=", picture, true, 422, "unknown_sku", "не указан товар"},
      {"unknown article", "/api/admin/photo?sku=Z", picture, true, 422, "unknown_sku", "в прайсе нет товара «Z»"},
      {"a GIF", "/api/admin/photo?sku=A", "GIF89a\x01\0\x01\0", true, 422, "invalid_photo",
       "это картинка GIF, а принимаются фотографии JPEG, PNG и WebP; сохраните снимок в одном из этих форматов",
       "photos: this file is not a JPEG, PNG or WebP image: its bytes are image/gif"},
      {"a decompression bomb", "/api/admin/photo?sku=A", pics::png_declaring(30000, 30000), true, 422,
       "invalid_photo", "снимок в 30000 × 30000 точек больше 50 мегапикселей — уменьшите его и загрузите снова",
       "photos: the picture declares 30000 × 30000 pixels, more than the 50 million that are decoded"},
      {"12 MiB and a byte", "/api/admin/photo?sku=A", std::string(photos::kMaxBytes + 1, 'x'), true, 422,
       "invalid_photo", "файл больше 12 МБ — уменьшите снимок и загрузите его снова",
       "photos: the image is larger than 12 MB"},
      {"an animated WebP", "/api/admin/photo?sku=A", pics::animated_webp(8, 8), true, 422, "invalid_photo",
       "анимированные картинки не принимаются — принимаются фотографии JPEG, PNG и WebP",
       "photos: WebP: animated pictures are not taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = console("PUT", c.target, c.body, c.pin);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(v.at("error").as_string(), c.error);
    if (!c.detail.empty()) {
      EXPECT_EQ(v.at("detail").as_string(), c.detail);
    }
    // The reply is for staff; the log keeps the English reason.
    if (!c.logged.empty()) {
      EXPECT_TRUE(svc.logs.contains(c.logged)) << c.logged;
    }
  }
  // After all the refusals article A has neither a record nor a file, so none of the uploads was
  // partly kept.
  EXPECT_EQ(record("A"), "<none>");
  EXPECT_FALSE(fs::exists(photo_dir.path / "A.jpg"));
}

TEST_F(UploadsTest, OnlyPhotographsAreServedWithRangesAndConditions) {
  ASSERT_EQ(console("PUT", "/api/admin/photo?sku=A", picture).status, 200);
  // Planted by hand next to the real picture: one looks like a save in progress, the other is a
  // stray file. Neither may be served.
  std::ofstream(photo_dir.path / "A.jpg.tmp77") << "half";
  std::ofstream(photo_dir.path / "notes.txt") << "secret";
  // The reasons differ: an empty name, two wrong endings, a valid code with no file, a code with a
  // dot in it, and an encoded parent folder whose name does not end in ".jpg".
  for (auto path : {"/photos/", "/photos/A.jpg.tmp77", "/photos/notes.txt", "/photos/B.jpg", "/photos/a.b.jpg",
                    "/photos/%2E%2E/store.db"}) {
    EXPECT_EQ(svc.call("GET", path).status, 404) << path;
  }
  auto whole = svc.call("GET", "/photos/A.jpg");
  ASSERT_EQ(whole.status, 200);
  const std::string etag = whole.header("ETag");
  const std::string modified = whole.header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  // Both ends of a byte range are included, so 0-9 is ten bytes.
  auto part = svc.call("GET", "/photos/A.jpg", "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  EXPECT_EQ(svc.call("GET", "/photos/A.jpg", "", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(svc.call("GET", "/photos/A.jpg", "", {{"If-None-Match", "\"other\""}}).status, 200);
  // The file's time may have a fraction of a second that the header drops, so an equal whole
  // second must count as unchanged.
  EXPECT_EQ(svc.call("GET", "/photos/A.jpg", "", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(svc.call("GET", "/photos/A.jpg", "", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
}

TEST_F(UploadsTest, RemovingAPhotographForgetsItsRecord) {
  ASSERT_EQ(console("PUT", "/api/admin/photo?sku=A", picture).status, 200);
  // Deleting needs the PIN as well as the session; the picture is still there for the next request
  // to remove.
  EXPECT_EQ(console("DELETE", "/api/admin/photo?sku=A", "", false).status, 401);
  auto r = console("DELETE", "/api/admin/photo?sku=A");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(record("A"), "<none>");
  EXPECT_EQ(svc.call("GET", "/photos/A.jpg").status, 404);
  EXPECT_EQ(console("DELETE", "/api/admin/photo?sku=B").status, 200);  // none is no error
  // The dot makes "a.b" an invalid code, which is an error, whereas B above is a valid code that
  // merely has no picture.
  auto bad = console("DELETE", "/api/admin/photo?sku=a.b");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(parse(bad.body).at("error").as_string(), "refused");
}

TEST_F(UploadsTest, TheProductEditorKeepsItsPhotograph) {
  // The editor sends the PIN and the picture inside the JSON, the picture as a data URL, so the
  // request goes out with the plain cookie and no PIN header.
  json::object body{{"pin", std::string(kManagerPIN)},
                    {"product", json::to_value(article("C", ean("460000000003")))},
                    {"photoData", "data:image/png;base64," + crypto::base64_std(picture, true)}};
  auto r = svc.call("POST", "/api/admin/product", json::write(body), manager_cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::string(parse(r.body).at("photo").as_string()).starts_with("/photos/C.jpg?v="));
  EXPECT_EQ(record("C"), "photos/C.jpg||");

  // The base64 itself is valid, so the refusal must come from looking at the decoded bytes.
  body["photoData"] = "data:image/png;base64," + crypto::base64_std("not a picture", true);
  auto bad = svc.call("POST", "/api/admin/product", json::write(body), manager_cookie);
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(parse(bad.body).at("error").as_string(), "invalid_photo");
}

TEST_F(UploadsTest, EmptyingTheCatalogueRemovesThePhotographsButNotTheLogo) {
  ASSERT_EQ(console("PUT", "/api/admin/photo?sku=A", picture).status, 200);
  ASSERT_EQ(console("PUT", "/api/admin/photo?sku=B", picture).status, 200);
  ASSERT_EQ(console("PUT", "/api/admin/photo?sku=store-logo", picture).status, 200);
  json::object body{{"pin", std::string(kManagerPIN)}, {"confirm", "УДАЛИТЬ"}};
  auto r = svc.call("DELETE", "/api/admin/products", json::write(body), manager_cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  // Three pictures were saved but two are counted, because the logo belongs to no article and
  // stays.
  EXPECT_EQ(parse(r.body).at("photos").as_int64(), 2);
  EXPECT_EQ(gallery->URL("A"), "");
  EXPECT_FALSE(fs::exists(photo_dir.path / "B.jpg"));
  EXPECT_NE(gallery->URL("store-logo"), "");
}

TEST_F(UploadsTest, ARenamedArticleTakesItsPhotographAlong) {
  // article() sets no PosID, so a lambda adds one. That ID is what lets the import below recognise
  // A under its new code.
  ASSERT_TRUE(store::ReplaceAll(*svc.db, {[] {
                                  auto p = article("A", ean("460000000001"));
                                  p.PosID = "1c-a";
                                  return p;
                                }()},
                                std::nullopt));
  ASSERT_EQ(console("PUT", "/api/admin/photo?sku=A", picture).status, 200);
  // The item has the same posId with the code A2, so it renames A and does not add an article.
  // This route takes the import key as a bearer token, not a staff session.
  auto r = svc.call("POST", "/api/v1/import/products",
                    R"({"mode":"partial","items":[{"sku":"A2","posId":"1c-a","name":"Товар","price":"100"}]})",
                    {{"Authorization", "Bearer " + std::string(kImportKey)}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The picture moves and is not copied: nothing is left under A, and both the file and the record
  // are under A2.
  EXPECT_EQ(gallery->URL("A"), "");
  EXPECT_NE(gallery->URL("A2"), "");
  EXPECT_EQ(record("A2"), "photos/A2.jpg||");
  EXPECT_TRUE(svc.logs.contains("photographs followed renamed articles"));
}

TEST_F(UploadsTest, RecordsWithoutAFileAreForgottenAtStart) {
  // Three kinds of record: A names a file that was never written, N is a failed fetch with no
  // path, and B, saved next, has a real file.
  ASSERT_TRUE(store::RecordPhoto(*svc.db, {.SKU = "A", .Path = "photos/A.jpg", .SourceURL = "http://x/a"}));
  ASSERT_TRUE(store::RecordPhoto(*svc.db, {.SKU = "N", .SourceURL = "http://x/n", .Note = "failed"}));
  ASSERT_EQ(console("PUT", "/api/admin/photo?sku=B", picture).status, 200);
  // Called directly, since the service was already running when these records were written.
  ASSERT_TRUE(svc.server->catalogue().reconcile_photos());
  EXPECT_EQ(record("A"), "<none>");
  // N names no file, so there is nothing to miss, and its note about the failure is kept.
  EXPECT_EQ(record("N"), "|http://x/n|failed");
  EXPECT_EQ(record("B"), "photos/B.jpg||");
}

// --- Spreadsheets ---------------------------------------------------------

std::string price_list(const std::vector<std::vector<std::string>>& rows) {
  // The header row gives barcode, name, article code, price and photo, and callers list cells in
  // that order; short rows are allowed. The header takes row 1, so the first row passed in is row
  // 2 of the sheet.
  xlsx::testing::Table table = {{"Штрихкод", "Наименование", "Артикул", "Цена", "Фото"}};
  table.insert(table.end(), rows.begin(), rows.end());
  return xlsx::testing::workbook_of({{"Прайс", table}});
}

TEST_F(UploadsTest, APreviewChangesNothingAndCountsPhotoLinks) {
  Site site;
  // Marks A's link as already fetched. The preview must therefore count 2 linked as 1 to fetch,
  // for K, and 1 skipped, for A.
  ASSERT_TRUE(store::RecordPhoto(*svc.db, {.SKU = "A", .Path = "photos/A.jpg", .SourceURL = site.url("a.jpg")}));
  const std::string before = store::CatalogVersion(*svc.db).value_or("");
  auto book = price_list({{ean("460000000001"), "Молоко", "A", "450", site.url("a.jpg")},
                          {ean("460000000005"), "Кефир", "K", "500", site.url("k.jpg")}});
  // Sent without the PIN: a preview needs only the manager's session.
  auto r = console("POST", "/api/admin/import/sheet?dry=1", book, false);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_TRUE(v.at("dry").as_bool());
  EXPECT_EQ(v.at("photos"), parse(R"({"linked":2,"fetched":1,"skipped":1})"));
  EXPECT_FALSE(v.as_object().contains("job"));
  EXPECT_EQ(store::CatalogVersion(*svc.db).value_or(""), before);
}

TEST_F(UploadsTest, ALoadFetchesItsPhotographsInAJob) {
  Site site;
  // One link for each ending: A's picture is served, K's answers 404, and S points to a private
  // address that the fetcher refuses.
  auto book = price_list({{ean("460000000001"), "Молоко", "A", "450", site.url("a.jpg")},
                          {ean("460000000005"), "Кефир", "K", "500", site.url("missing.jpg")},
                          {ean("460000000006"), "Сыр", "S", "900", "http://10.0.0.7/s.jpg"}});
  // The same request without dry=1 is a load, so the missing PIN stops it.
  EXPECT_EQ(console("POST", "/api/admin/import/sheet", book, false).status, 401);
  auto r = console("POST", "/api/admin/import/sheet", book);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body);
  EXPECT_FALSE(v.at("dry").as_bool());
  // A was there from the start, so only K and S are new.
  EXPECT_EQ(v.at("created").as_int64(), 2);
  // Certain to be "running" however fast the job is, because the reply is built before its thread
  // starts.
  EXPECT_EQ(v.at("job").at("state").as_string(), "running");
  const std::string id(v.at("job").at("id").as_string());

  auto done = finished(id);
  EXPECT_EQ(done.at("state").as_string(), "done");
  const auto& photos = done.at("report").at("photos");
  // The 3 links split into 1 fetched and 2 failed. The failures leave the job "done"; "failed" is
  // for a job that could not finish.
  EXPECT_EQ(photos.at("linked").as_int64(), 3);
  EXPECT_EQ(photos.at("fetched").as_int64(), 1);
  EXPECT_EQ(photos.at("failed").as_array().size(), 2u);
  EXPECT_EQ(record("A"), "photos/A.jpg|" + site.url("a.jpg") + "|");
  // A failed fetch leaves a record with an empty path, the link, and the reason in English.
  EXPECT_EQ(record("K"), "|" + site.url("missing.jpg") + "|photofetch: 127.0.0.1 answered 404");
  EXPECT_NE(record("S").find("points inside the shop's own network (10.0.0.7)"), std::string::npos);
  EXPECT_NE(gallery->URL("A"), "");
  // Staff read what to do in Russian; the log keeps the English.
  std::map<std::string, std::string> told;
  // Keyed by article code so that the checks below do not depend on the order of the failures.
  for (const auto& f : photos.at("failed").as_array())
    told[std::string(f.at("sku").as_string())] = std::string(f.at("reason").as_string());
  EXPECT_EQ(told.at("K"),
            "по ссылке снимка нет (сайт «127.0.0.1» ответил 404) — проверьте адрес или скопируйте ссылку на снимок "
            "заново");
  EXPECT_EQ(told.at("S"),
            "ссылка ведёт во внутреннюю сеть магазина, а снимки берутся только из интернета — выложите снимок на сайт "
            "и укажите его адрес");
  EXPECT_TRUE(svc.logs.contains("msg=\"a spreadsheet photograph was not taken\""));
  EXPECT_TRUE(svc.logs.contains("err=\"photofetch: 127.0.0.1 answered 404\""));

  // The same sheet again skips what was fetched.
  auto again = console("POST", "/api/admin/import/sheet", book);
  ASSERT_EQ(again.status, 200);
  // A's record holds the same link, so it is skipped and nothing is fetched anew.
  auto second = finished(std::string(parse(again.body).at("job").at("id").as_string()));
  EXPECT_EQ(second.at("report").at("photos").at("skipped").as_int64(), 1);
  EXPECT_EQ(second.at("report").at("photos").at("fetched").as_int64(), 0);
}

// Stopping the server ends a photo job whose fetch hangs: the job's stop
// reaches the fetch, and no more links are handed out.
TEST_F(UploadsTest, StoppingTheServerEndsARunningPhotoJob) {
  // Never released while the job runs, so the job can end only by being stopped, not by getting an
  // answer.
  Site site;
  std::vector<std::vector<std::string>> rows;
  // Nine links are more than the four allowed below, so some must remain that were never handed
  // out.
  for (int n = 1; n <= 9; ++n)
    rows.push_back({ean("46000000010" + std::to_string(n)), "Товар", "H" + std::to_string(n), "100", site.url("hold.jpg")});
  auto r = console("POST", "/api/admin/import/sheet", price_list(rows));
  ASSERT_EQ(r.status, 200) << r.body;
  while (site.held == 0) std::this_thread::sleep_for(5ms);
  (void)svc.http->shutdown();
  // The HTTP side goes before the server object, so no request is being handled while the upload
  // code is torn down.
  svc.http.reset();
  svc.server.reset();  // waits for the job
  EXPECT_LE(site.held, 4);  // the first links only, one per worker
  // The first fetch was cut off, so no picture may have been saved for it.
  EXPECT_EQ(gallery->URL("H1"), "");
}

TEST_F(UploadsTest, SheetLoadsAreRefusedWithReasons) {
  EXPECT_EQ(console("GET", "/api/admin/import/sheet/jobs/nothing").status, 404);
  // One byte over the 32 MiB limit. The answer is 413 and not a bad_sheet refusal, so size is
  // judged before the contents are read.
  auto big = console("POST", "/api/admin/import/sheet", std::string(Uploads::kSheetBodyLimit + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(parse(big.body).at("error").as_string(), "too_large");
  // Staff read what the file is and what to do; the log keeps the reader's
  // English.
  auto junk = console("POST", "/api/admin/import/sheet", "Штрихкод;Наименование\n4870001234560;Молоко\n");
  EXPECT_EQ(junk.status, 422);
  EXPECT_EQ(parse(junk.body), parse(R"j({"error":"bad_sheet","detail":"это текстовый файл (например, CSV), а не книга )j"
                                    R"j(Excel — сохраните файл в формате .xlsx (Excel 2007 и новее)"})j"));
  // The fragment is from the English reason in the log, while the reply above is in Russian.
  EXPECT_TRUE(svc.logs.contains("this is a text file"));
}

// A long list of refusals is listed up to a bound, with its total, so the
// reply stays small.
TEST_F(UploadsTest, APreviewListsTheFirstRejectionsAndCountsTheRest) {
  std::vector<std::vector<std::string>> rows;
  // "12AB0" and the like contain letters and cannot be barcodes, so all 1200 rows are rejected;
  // the valid row added next shows that the rest of the sheet is still read.
  for (int i = 0; i < 1200; ++i) rows.push_back({"12AB" + std::to_string(i), "Товар " + std::to_string(i)});
  rows.push_back({ean("460000000001"), "Молоко", "A", "450"});
  auto r = console("POST", "/api/admin/import/sheet?dry=1", price_list(rows), false);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  auto v = parse(r.body);
  // The list stops at kListed, while rejectedTotal counts all 1200.
  EXPECT_EQ(v.at("rejected").as_array().size(), sheetimport::kListed);
  EXPECT_EQ(v.at("rejectedTotal").as_int64(), 1200);
  // The first bad row is row 2 because of the header, and its barcode is in column A, hence cell
  // "A2".
  EXPECT_EQ(v.at("rejected").as_array()[0], parse(R"({"row":2,"reason":"штрихкод «12AB0» не проходит проверку",)"
                                                  R"("name":"Товар 0","cell":"A2"})"));
  EXPECT_EQ(v.at("sellable").as_int64(), 1);
}

}  // namespace
}  // namespace rilo::hubserver
