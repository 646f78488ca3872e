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
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return {};
  auto sku = name.substr(0, name.size() - kExt.size());
  return validSKU(sku) ? sku : std::string_view();
}

}  // namespace

Result<void> validSKU(std::string_view sku) {
  if (sku.empty()) return fail("photos: no article code given");
  if (sku.size() > 64) return fail("photos: article code is too long");
  for (char c : sku) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return failf("photos: article code {} may only contain letters, digits, - and _", quote(sku));
  }
  return {};
}

std::string record_path(std::string_view sku) { return "photos/" + std::string(sku) + std::string(kExt); }

Result<std::unique_ptr<Store>> Store::Open(const fs::path& dir) {
  if (auto r = platform::make_dirs(dir, 0755); !r)
    return failf("photos: creating {}: {}", dir.string(), r.error().message);
  std::unique_ptr<Store> store(new Store(dir));
  // No save runs before the store is open: every temporary file is a
  // leftover of one that was cut off.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(kTemporary) != std::string::npos) fs::remove(it->path(), ec);
  }
  if (auto r = store->Rescan(); !r) return std::unexpected(r.error());
  return store;
}

Result<void> Store::Rescan() {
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
  return fmt::format("/photos/{}{}?v={}", sku, kExt, it->second);
}

bool Store::has(std::string_view sku) const {
  std::shared_lock lock(mu_);
  return version_.contains(sku);
}

fs::path Store::file_of(std::string_view sku) const { return dir_ / (std::string(sku) + std::string(kExt)); }

void Store::set_version(std::string_view sku, const fs::path& file) {
  const auto info = platform::file_info(file);
  std::unique_lock lock(mu_);
  if (info) version_.insert_or_assign(std::string(sku), info->modified_ns);
  else version_.erase(std::string(sku));
}

Result<std::string> prepare(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return failf("photos: the image is larger than {} MB", kMaxBytes >> 20);
  if (bytes.empty()) return fail("photos: the upload is empty");
  auto picture = decode_fitted(bytes, kBox);
  if (!picture) {
    if (picture.error().is("too_many_pixels")) return fail_wrap(picture.error(), "photos");
    return fail_wrap(picture.error(), "photos: this file is not a JPEG, PNG or WebP image");
  }
  auto jpeg = encode_jpeg(*picture, kQuality);
  if (!jpeg) return fail_wrap(jpeg.error(), "photos: encoding");
  return jpeg;
}

Result<void> Store::Save(std::string_view sku, std::string_view bytes) {
  if (auto r = validSKU(sku); !r) return r;
  auto jpeg = prepare(bytes);
  if (!jpeg) return std::unexpected(jpeg.error());
  return Put(sku, *jpeg);
}

Result<void> Store::Put(std::string_view sku, std::string_view jpeg) {
  if (auto r = validSKU(sku); !r) return r;
  const fs::path file = file_of(sku);
  if (auto r = platform::write_file_atomic(file, jpeg, 0644); !r)
    return fail_wrap(r.error(), "photos: writing " + file.string());
  set_version(sku, file);
  return {};
}

Result<void> Store::Delete(std::string_view sku) {
  if (auto r = validSKU(sku); !r) return r;
  const fs::path file = file_of(sku);
  std::error_code ec;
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
    if (!fs::exists(old_file, ec) && !ec) return {};
    return failf("photos: renaming {} to {}: {}", from, to, r.error().message);
  }
  std::unique_lock lock(mu_);
  auto found = version_.find(from);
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
  if (ec == std::errc::no_such_file_or_directory) {
    forget_articles();
    return {0, Result<void>{}};
  }
  if (ec) return {0, failf("photos: reading {}: {}", dir_.string(), ec.message())};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {removed, failf("photos: reading {}: {}", dir_.string(), ec.message())};
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kExt) || name == logo || it->is_directory(ec)) continue;
    fs::remove(it->path(), ec);
    if (ec) return {removed, failf("photos: removing {}: {}", name, ec.message())};
    ++removed;
  }
  forget_articles();
  return {removed, Result<void>{}};
}

}  // namespace rilo::photos
