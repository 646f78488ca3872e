/*
 * Keeps a folder of JPEG files and a map from article code to modification time in step, so that
 * links and lookups are answered from memory. An upload passes validSKU, then prepare, then Put,
 * which writes the file and lets set_version record its time. Methods that change a photograph
 * work on the folder first and on the map after; mu_ is held for the map alone and never during
 * disk work. Errors carry an English message and a kind, and staff_reason builds its Russian text
 * from both, so the wording of some messages matters to it.
 */
#include "core/photos/photos.h"


#include <system_error>

#include "core/photos/image.h"
#include "core/platform/platform.h"

namespace rilo::photos {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kExt = ".jpg";
// write_file_atomic's temporary files: "<sku>.jpg.tmp<random>".
constexpr std::string_view kTemporary = ".jpg.tmp";

// The article code of a photograph file's name; empty for any other name.
std::string_view sku_of(std::string_view name) {
  // The size test refuses a bare ".jpg", which would leave an empty code. "A.jpg.tmp42" fails the
  // ending test.
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return {};
  auto sku = name.substr(0, name.size() - kExt.size());
  // The view points into name, so the caller's string has to outlive it. "bad.name.jpg" yields
  // "bad.name", which validSKU refuses for its dot.
  return validSKU(sku) ? sku : std::string_view();
}

}  // namespace

Result<void> validSKU(std::string_view sku) {
  if (sku.empty()) return fail("photos: no article code given", std::string(kBadCode));
  if (sku.size() > 64) return fail("photos: article code is too long", std::string(kBadCode));
  // The check goes byte by byte, so each byte of a Cyrillic letter in UTF-8 falls outside the
  // ranges. With no dot or slash allowed, a code can neither leave the folder nor look like a
  // temporary file's name.
  for (char c : sku) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok)
      return fail(fmt::format("photos: article code {} may only contain letters, digits, - and _", quote(sku)),
                  std::string(kBadCode));
  }
  return {};
}

std::string record_path(std::string_view sku) { return "photos/" + std::string(sku) + std::string(kExt); }

Result<std::unique_ptr<Store>> Store::Open(const fs::path& dir) {
  if (auto r = platform::make_dirs(dir, 0755); !r)
    return failf("photos: creating {}: {}", dir.string(), r.error().message);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Store> store(new Store(dir));
  // No save runs before the store is open: every temporary file is a
  // leftover of one that was cut off.
  std::error_code ec;
  // A folder that cannot be listed just skips this cleaning; Rescan below opens it again and
  // reports the error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(kTemporary) != std::string::npos) fs::remove(it->path(), ec);
  }
  if (auto r = store->Rescan(); !r) return std::unexpected(r.error());
  return store;
}

Result<void> Store::Rescan() {
  // The new map is built aside without the lock: readers go on using the old one, and an error
  // return leaves version_ as it was.
  std::map<std::string, std::int64_t, std::less<>> found;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return failf("photos: reading {}: {}", dir_.string(), ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failf("photos: reading {}: {}", dir_.string(), ec.message());
    const std::string name = it->path().filename().string();
    const auto sku = sku_of(name);
    if (sku.empty()) continue;
    const auto info = platform::file_info(it->path());
    // A folder named "C.jpg" passes the name test but is no photograph.
    if (!info || !info->regular) continue;
    found.emplace(std::string(sku), info->modified_ns);
  }
  std::unique_lock lock(mu_);
  version_ = std::move(found);
  return {};
}

std::string Store::URL(std::string_view sku) const {
  std::shared_lock lock(mu_);
  auto it = version_.find(sku);
  if (it == version_.end()) return {};
  // The code needs no URL escaping, because only codes that passed validSKU get into the map.
  return fmt::format("/photos/{}{}?v={}", sku, kExt, it->second);
}

bool Store::has(std::string_view sku) const {
  std::shared_lock lock(mu_);
  return version_.contains(sku);
}

fs::path Store::file_of(std::string_view sku) const { return dir_ / (std::string(sku) + std::string(kExt)); }

void Store::set_version(std::string_view sku, const fs::path& file) {
  // The time is read back from the file rather than taken from a clock, so the link equals the one
  // a later Rescan would give. If the file cannot be examined, the entry goes and the article has
  // no link.
  const auto info = platform::file_info(file);
  std::unique_lock lock(mu_);
  if (info) version_.insert_or_assign(std::string(sku), info->modified_ns);
  else version_.erase(std::string(sku));
}

Result<std::string> prepare(std::string_view bytes) {
  // Both size checks come before any decoding. Exactly kMaxBytes (12 × 1,048,576 = 12,582,912
  // bytes) still passes; the shift by 20 turns it back into 12 for the message.
  if (bytes.size() > kMaxBytes)
    return fail(fmt::format("photos: the image is larger than {} MB", kMaxBytes >> 20), std::string(kTooLarge));
  if (bytes.empty()) return fail("photos: the upload is empty", std::string(kEmpty));
  auto picture = decode_fitted(bytes, kBox);
  if (!picture) {
    // The decoder's own text stays at the end of the wrapped message, where kind_of_file looks for
    // the content type.
    if (picture.error().is(kNotPicture)) return fail_wrap(picture.error(), "photos: this file is not a JPEG, PNG or WebP image");
    return fail_wrap(picture.error(), "photos");
  }
  auto jpeg = encode_jpeg(*picture, kQuality);
  if (!jpeg) return fail_wrap(jpeg.error(), "photos: encoding");
  return jpeg;
}

namespace {

// The format a decoder's text names ("JPEG: …").
std::string_view format_named(std::string_view message) {
  // The colon is part of the search, so "not a JPEG, PNG or WebP image" names no format. The
  // fallback below is worded to fit after "файл" in staff_reason's sentences.
  for (std::string_view f : {"JPEG", "PNG", "WebP"})
    if (message.find(std::string(f) + ": ") != std::string_view::npos) return f;
  return "с фотографией";
}

// What staff call a file of the content type the sniffing rules gave it;
// empty when it is nothing they would know.
std::string_view kind_of_file(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"image/gif", "картинка GIF"},       {"image/bmp", "картинка BMP"},   {"image/tiff", "снимок TIFF"},
      {"image/heic", "снимок HEIC"},       {"image/avif", "картинка AVIF"}, {"image/x-icon", "значок ICO"},
      {"application/pdf", "документ PDF"}, {"text/html", "веб-страница"},   {"text/xml", "файл XML (например, SVG)"},
      {"text/plain", "текстовый файл"},
  };
  constexpr std::string_view kBytes = "its bytes are ";
  const auto at = message.rfind(kBytes);
  if (at == std::string_view::npos) return {};
  const std::string_view type = message.substr(at + kBytes.size());
  // Types are compared by prefix because parameters may follow, as in "text/html; charset=utf-8".
  // One that matches no row, such as "application/octet-stream", gives an empty name.
  for (const auto& [prefix, name] : kNames)
    if (type.starts_with(prefix)) return name;
  return {};
}

// "30000 × 30000" of "… declares 30000 × 30000 pixels, …".
std::string_view declared_size(std::string_view message) {
  constexpr std::string_view kFrom = "declares ", kTo = " pixels";
  const auto from = message.find(kFrom);
  if (from == std::string_view::npos) return {};
  // The search for the end starts at the first marker, so an earlier " pixels" cannot make the
  // length negative.
  const auto to = message.find(kTo, from);
  if (to == std::string_view::npos) return {};
  return message.substr(from + kFrom.size(), to - from - kFrom.size());
}

}  // namespace

std::string staff_reason(const Error& err) {
  constexpr std::string_view kTaken = "принимаются фотографии JPEG, PNG и WebP";
  const std::string_view m = err.message;
  if (err.is(kTooLarge)) return fmt::format("файл больше {} МБ — уменьшите снимок и загрузите его снова", kMaxBytes >> 20);
  if (err.is(kEmpty)) return "файл пустой — выберите снимок ещё раз";
  if (err.is(kBadCode)) return "код товара для фотографии — от 1 до 64 латинских букв, цифр, «-» и «_»";
  if (err.is(kTooManyPixels)) {
    const auto size = declared_size(m);
    // Without a readable size the phrase is left out: "снимок больше 50 мегапикселей" instead of
    // "снимок в 30000 × 30000 точек больше 50 мегапикселей".
    return fmt::format("снимок {}больше {} мегапикселей — уменьшите его и загрузите снова",
                       size.empty() ? "" : fmt::format("в {} точек ", size), kMaxPixels / 1'000'000);
  }
  if (err.is(kAnimated)) return fmt::format("анимированные картинки не принимаются — {}", kTaken);
  if (err.is(kNotPicture)) {
    const auto kind = kind_of_file(m);
    if (kind.empty()) return fmt::format("это не фотография — {}", kTaken);
    return fmt::format("это {}, а {}; сохраните снимок в одном из этих форматов", kind, kTaken);
  }
  if (err.is(kCutShort))
    return fmt::format("файл {} неполный — похоже, он оборван при скачивании; загрузите его снова", format_named(m));
  // Every kind not handled above ends here as a damaged file, so a new kind of refusal needs its
  // own branch before this line.
  return fmt::format("файл {} повреждён и не читается — сохраните снимок заново", format_named(m));
}

Result<void> Store::Save(std::string_view sku, std::string_view bytes) {
  // The code is checked before the costly decoding. Errors from here and from prepare are put into
  // Russian; one from Put's writing is returned in English as it is.
  if (auto r = validSKU(sku); !r) return std::unexpected(Error{staff_reason(r.error()), r.error().kind});
  auto jpeg = prepare(bytes);
  if (!jpeg) return std::unexpected(Error{staff_reason(jpeg.error()), jpeg.error().kind});
  return Put(sku, *jpeg);
}

Result<void> Store::Put(std::string_view sku, std::string_view jpeg) {
  if (auto r = validSKU(sku); !r) return r;
  const fs::path file = file_of(sku);
  // A failed write returns before set_version, so the map keeps the earlier version and link.
  if (auto r = platform::write_file_atomic(file, jpeg, 0644); !r)
    return fail_wrap(r.error(), "photos: writing " + file.string());
  set_version(sku, file);
  return {};
}

Result<void> Store::Delete(std::string_view sku) {
  if (auto r = validSKU(sku); !r) return r;
  const fs::path file = file_of(sku);
  std::error_code ec;
  // Removing a file that does not exist sets no error, so an article without a photograph passes
  // through and only loses its map entry, if it has one.
  fs::remove(file, ec);
  if (ec) return failf("photos: removing {}: {}", file.string(), ec.message());
  std::unique_lock lock(mu_);
  version_.erase(std::string(sku));
  return {};
}

Result<void> Store::Rename(std::string_view from, std::string_view to) {
  if (from == to) return {};
  if (auto r = validSKU(from); !r) return r;
  if (auto r = validSKU(to); !r) return r;
  const fs::path old_file = file_of(from);
  if (auto r = platform::rename_replace(old_file, file_of(to)); !r) {
    std::error_code ec;
    // The move failed because there was nothing to move, which counts as success. ec must be clear
    // as well: a failed look at the disk does not prove the file absent.
    if (!fs::exists(old_file, ec) && !ec) return {};
    return failf("photos: renaming {} to {}: {}", from, to, r.error().message);
  }
  std::unique_lock lock(mu_);
  auto found = version_.find(from);
  // The node carries the version along to the new code. The target's old entry must be erased
  // before the insert, since a map refuses a node whose key is already present.
  auto node = found == version_.end() ? decltype(version_)::node_type() : version_.extract(found);
  version_.erase(std::string(to));
  if (!node.empty()) {
    node.key() = std::string(to);
    version_.insert(std::move(node));
  }
  return {};
}

std::pair<std::int64_t, Result<void>> Store::DeleteAll() {
  std::int64_t removed = 0;
  auto forget_articles = [this] {
    std::unique_lock lock(mu_);
    std::erase_if(version_, [](const auto& entry) { return entry.first != kLogo; });
  };
  const std::string logo = std::string(kLogo) + std::string(kExt);
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // A missing folder holds no photographs: the map is brought in line and the run succeeds with a
  // count of 0.
  if (ec == std::errc::no_such_file_or_directory) {
    forget_articles();
    return {0, Result<void>{}};
  }
  if (ec) return {0, failf("photos: reading {}: {}", dir_.string(), ec.message())};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {removed, failf("photos: reading {}: {}", dir_.string(), ec.message())};
    const std::string name = it->path().filename().string();
    // Only the ending counts here, not validSKU, so "bad.name.jpg" is removed too. "w.jpg.tmp123"
    // stays, as a save in progress may own such a file.
    if (!name.ends_with(kExt) || name == logo || it->is_directory(ec)) continue;
    fs::remove(it->path(), ec);
    if (ec) return {removed, failf("photos: removing {}: {}", name, ec.message())};
    ++removed;
  }
  forget_articles();
  return {removed, Result<void>{}};
}

}  // namespace rilo::photos
