/*
 * Runs the store against a real temporary folder and compares the two things that must agree, the
 * files on disk and the links it hands out. StoreTest opens a new store for each of its tests; the
 * pictures come from the generators in rilo::photos::testing. Tables of refused input fix the
 * exact English and Russian texts, so rewording a message in prepare or a decoder shows up here
 * together with its effect on staff_reason.
 */
#include "core/photos/photos.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/photos/image.h"
#include "core/photos/testing/testing.h"
#include "core/platform/platform.h"
#include "core/platform/testing.h"

namespace rilo::photos {
namespace {

namespace fs = std::filesystem;

// Neither "data" nor "photos" exists before SetUp, so each test also relies on Open creating both
// levels. The tests check dir_ directly, beside what the store says about it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::testing::make_temp_dir("rilo-photos");
    dir_ = root_ / "data" / "photos";
    auto s = Store::Open(dir_);
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null store_.
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes behind the store's back: an open store has no link for such a file until it scans the
  // folder again. The default text is no picture, which suits tests that go by names only.
  void touch(const std::string& name, std::string_view text = "x") {
    std::ofstream(dir_ / name) << text;
  }

  fs::path root_, dir_;
  std::unique_ptr<Store> store_;
  // Twice as large as the 720 box in width, so saving has to shrink it: 1440 × 960 becomes 720 ×
  // 480.
  const std::string picture_ = testing::jpeg(testing::solid(1440, 960, {200, 10, 10}));
};

// Each refusal: the English text for the log, the Russian one staff read.
TEST(StaffReasonTest, RefusedPicturesAreExplainedInRussian) {
  const std::string jpeg = testing::jpeg(testing::solid(300, 200, {200, 10, 10}));
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
    const char* staff;
  };
  // Rows with zero bytes that matter give std::string an explicit length, because a plain literal
  // ends at its first zero. The gif row is therefore just "GIF89a" and one more byte, which is
  // enough for its type to be recognised.
  const Case cases[] = {
      {"gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00", "photos: this file is not a JPEG, PNG or WebP image: its bytes are image/gif",
       "это картинка GIF, а принимаются фотографии JPEG, PNG и WebP; сохраните снимок в одном из этих форматов"},
      {"bmp", "BM\x36\x00\x00\x00\x00\x00", "photos: this file is not a JPEG, PNG or WebP image: its bytes are image/bmp",
       "это картинка BMP, а принимаются фотографии JPEG, PNG и WebP; сохраните снимок в одном из этих форматов"},
      {"tiff", std::string("II*\0\x08\0\0\0\0\0", 10),
       "photos: this file is not a JPEG, PNG or WebP image: its bytes are image/tiff",
       "это снимок TIFF, а принимаются фотографии JPEG, PNG и WebP; сохраните снимок в одном из этих форматов"},
      {"heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24),
       "photos: this file is not a JPEG, PNG or WebP image: its bytes are image/heic",
       "это снимок HEIC, а принимаются фотографии JPEG, PNG и WebP; сохраните снимок в одном из этих форматов"},
      {"web page", "<html><body>", "photos: this file is not a JPEG, PNG or WebP image: its bytes are text/html; charset=utf-8",
       "это веб-страница, а принимаются фотографии JPEG, PNG и WebP; сохраните снимок в одном из этих форматов"},
      {"unknown bytes", std::string("\x01\x02\x03\x04", 4),
       "photos: this file is not a JPEG, PNG or WebP image: its bytes are application/octet-stream",
       "это не фотография — принимаются фотографии JPEG, PNG и WebP"},
      {"animated webp", testing::animated_webp(16, 16), "photos: WebP: animated pictures are not taken",
       "анимированные картинки не принимаются — принимаются фотографии JPEG, PNG и WebP"},
      {"over 50 megapixels", testing::png_declaring(30000, 30000),
       "photos: the picture declares 30000 × 30000 pixels, more than the 50 million that are decoded",
       "снимок в 30000 × 30000 точек больше 50 мегапикселей — уменьшите его и загрузите снова"},
      {"cut short", jpeg.substr(0, jpeg.size() / 2), "photos: JPEG: the file is cut short",
       "файл JPEG неполный — похоже, он оборван при скачивании; загрузите его снова"},
      {"broken", testing::jpeg_declaring(0, 0), "photos: JPEG: Empty JPEG image (DNL not supported)",
       "файл JPEG повреждён и не читается — сохраните снимок заново"},
      {"empty", "", "photos: the upload is empty", "файл пустой — выберите снимок ещё раз"},
      {"12 MiB and a byte", std::string(kMaxBytes + 1, 'x'), "photos: the image is larger than 12 MB",
       "файл больше 12 МБ — уменьшите снимок и загрузите его снова"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error goes straight from prepare to staff_reason, as in Store::Save, so the Russian text
    // is tested on real messages and kinds rather than invented ones.
    auto r = prepare(c.bytes);
    ASSERT_FALSE(r);
    if (c.log) {
      EXPECT_EQ(r.error().message, c.log);
    }
    EXPECT_EQ(staff_reason(r.error()), c.staff);
  }
  // The first letter is a Cyrillic one that looks like the Latin "a"; its bytes are outside the
  // permitted ranges.
  auto code = validSKU("а-1");
  ASSERT_FALSE(code);
  EXPECT_EQ(staff_reason(code.error()), "код товара для фотографии — от 1 до 64 латинских букв, цифр, «-» и «_»");
}

TEST_F(StoreTest, ArticleCodesMustBeUsableFileNames) {
  // Covers both ways to be refused by length, 0 and 65 bytes, and then by content, including a
  // path that would climb out of the folder.
  const std::pair<std::string, const char*> cases[] = {
      {"", "photos: no article code given"},
      {std::string(65, 'a'), "photos: article code is too long"},
      {"молоко", "photos: article code \"молоко\" may only contain letters, digits, - and _"},
      {"a.b", "photos: article code \"a.b\" may only contain letters, digits, - and _"},
      {"../x", "photos: article code \"../x\" may only contain letters, digits, - and _"},
  };
  for (const auto& [sku, message] : cases) {
    auto valid = validSKU(sku);
    ASSERT_FALSE(valid) << sku;
    EXPECT_EQ(valid.error().message, message);
    // The picture is good, so only the code can be refused. The three English messages share the
    // kind kBadCode and become one Russian sentence.
    auto r = store_->Save(sku, picture_);
    ASSERT_FALSE(r) << sku;
    EXPECT_EQ(r.error().message, "код товара для фотографии — от 1 до 64 латинских букв, цифр, «-» и «_»");
  }
  // The accepted codes include both ends of the range, 1 and 64 characters, and the name under
  // which the logo is kept.
  for (const std::string& ok : std::vector<std::string>{"A", "store-logo", "sku_1-B", std::string(64, 'z')}) EXPECT_TRUE(validSKU(ok)) << ok;
}

TEST_F(StoreTest, SavedPhotographsAreSmallJpegsWithVersionedLinks) {
  EXPECT_EQ(store_->URL("A1"), "");
  ASSERT_TRUE(store_->Save("A1", testing::png(testing::solid(1440, 960, {0, 0, 0, 0}))));
  auto file = platform::read_file(dir_ / "A1.jpg");
  ASSERT_TRUE(file);
  // The box of 2000 is larger than the stored picture, so decoding does not shrink it again and
  // the sizes below are those of the file itself.
  auto back = decode_fitted(*file, 2000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 720);
  EXPECT_EQ(back->height, 480);
  // JPEG is lossy, so white is checked with a margin instead of as exactly 255.
  EXPECT_GE(back->rgb[0], 250);  // transparent became white
  const std::string first = store_->URL("A1");
  EXPECT_TRUE(first.starts_with("/photos/A1.jpg?v=")) << first;
  EXPECT_EQ(platform::file_mode(dir_ / "A1.jpg").value_or(0), 0644u);

  // File times move in clock ticks: the second save comes a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(store_->Save("A1", picture_));
  EXPECT_NE(store_->URL("A1"), first);
  // One entry in the folder means that the second save replaced the first and that neither left a
  // temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, UploadsAreBoundedAndMustBePictures) {
  std::string exact = picture_;
  // Padding brings the file to exactly 12 MiB, the largest size accepted. The byte added after the
  // save makes it one too many, and that string becomes the first refused case.
  exact.resize(kMaxBytes, '\0');  // bytes after the end of a JPEG are ignored
  EXPECT_TRUE(store_->Save("A", exact));
  exact += '\0';
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {exact, "photos: the image is larger than 12 MB"},
      {"", "photos: the upload is empty"},
      {"GIF89a\x01\0\x01\0", "photos: this file is not a JPEG, PNG or WebP image: its bytes are image/gif"},
      {"just text", "photos: this file is not a JPEG, PNG or WebP image: its bytes are text/plain; charset=utf-8"},
      {testing::png_declaring(30000, 30000),
       "photos: the picture declares 30000 × 30000 pixels, more than the 50 million that are decoded"},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(c.bytes);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message, c.message);
    // What a price list's photo links report to staff.
    auto r = store_->Save("B", c.bytes);
    ASSERT_FALSE(r);
    // Save must give the same reason as staff_reason on prepare's error and keep the kind, so that
    // callers can still tell refusals apart.
    EXPECT_EQ(r.error().message, staff_reason(prepared.error()));
    EXPECT_TRUE(r.error().is(prepared.error().kind));
  }
  // No refused upload may leave a trace, neither a link in the map nor a file.
  EXPECT_EQ(store_->URL("B"), "");
  EXPECT_FALSE(fs::exists(dir_ / "B.jpg"));
}

TEST_F(StoreTest, AFailedSaveKeepsTheEarlierPhotograph) {
  ASSERT_TRUE(store_->Save("A", picture_));
  const std::string link = store_->URL("A");
  const std::string before = platform::read_file(dir_ / "A.jpg").value_or("?");
  // The first 1000 bytes are an incomplete JPEG. prepare refuses it before Put is reached, so the
  // earlier file is not touched.
  EXPECT_FALSE(store_->Save("A", picture_.substr(0, 1000)));
  EXPECT_EQ(store_->URL("A"), link);
  // The fallback differs from the "?" used above, so two failed reads cannot pass as equal.
  EXPECT_EQ(platform::read_file(dir_ / "A.jpg").value_or(""), before);
}

TEST_F(StoreTest, DeleteRenameAndDeleteAll) {
  ASSERT_TRUE(store_->Save("A", picture_));
  ASSERT_TRUE(store_->Save("B", testing::jpeg(testing::solid(10, 10, {0, 0, 255}))));
  EXPECT_TRUE(store_->Delete("none"));
  // Deleting a missing photograph succeeds, but a malformed code is still an error.
  ASSERT_FALSE(store_->Delete("a.b"));

  // Renaming onto an article with a photograph replaces it.
  const std::string a_bytes = platform::read_file(dir_ / "A.jpg").value_or("?");
  ASSERT_TRUE(store_->Rename("A", "B"));
  EXPECT_EQ(store_->URL("A"), "");
  EXPECT_NE(store_->URL("B"), "");
  EXPECT_EQ(platform::read_file(dir_ / "B.jpg").value_or(""), a_bytes);
  // There is no file to move, which Rename treats as success, and the target must not gain a link
  // from it.
  EXPECT_TRUE(store_->Rename("none", "C"));
  EXPECT_EQ(store_->URL("C"), "");
  EXPECT_TRUE(store_->Rename("B", "B"));
  auto bad = store_->Rename("B", "b/c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "photos: article code \"b/c\" may only contain letters, digits, - and _");

  ASSERT_TRUE(store_->Delete("B"));
  EXPECT_EQ(store_->URL("B"), "");
  EXPECT_FALSE(fs::exists(dir_ / "B.jpg"));

  // The store has never seen these files. DeleteAll goes by the folder's listing and not by the
  // map, so they are removed and counted all the same.
  for (auto name : {"x.jpg", "y.jpg", "z.jpg"}) touch(name);
  touch("w.jpg.tmp123");
  ASSERT_TRUE(store_->Save(kLogo, picture_));
  const std::string logo = store_->URL(kLogo);
  auto [removed, r] = store_->DeleteAll();
  EXPECT_TRUE(r);
  // The three are x, y and z: A was moved onto B, B was deleted, and neither the logo nor the
  // temporary file counts.
  EXPECT_EQ(removed, 3);
  EXPECT_TRUE(fs::exists(dir_ / "w.jpg.tmp123"));
  // The shop's logo is not an article.
  EXPECT_TRUE(fs::exists(dir_ / "store-logo.jpg"));
  // The link is compared whole, so the logo has to keep its version as well as its file.
  EXPECT_EQ(store_->URL(kLogo), logo);
}

TEST_F(StoreTest, OpeningReadsTheFolderAndDropsUnfinishedWrites) {
  touch("A.jpg");
  touch("B.jpg.tmp42");
  touch("notes.txt");
  touch("bad.name.jpg");
  fs::create_directory(dir_ / "C.jpg");
  // A second store on the same folder starts from what is on disk. "A.jpg" gets a link although
  // its content is no picture, because opening judges names and file types and decodes nothing.
  auto again = Store::Open(dir_);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->URL("A"), "");
  // "C.jpg" is a folder, so its fitting name is not enough.
  EXPECT_EQ((*again)->URL("C"), "");
  EXPECT_FALSE(fs::exists(dir_ / "B.jpg.tmp42"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
  EXPECT_EQ(record_path("A"), "photos/A.jpg");
}

}  // namespace
}  // namespace rilo::photos
