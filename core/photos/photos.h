// The photo store: one small JPEG per article in the data directory's
// "photos" folder, named by its article code ("A-1.jpg"). Whatever comes in
// (JPEG, PNG or WebP, at most 12 MiB) is decoded, shrunk to fit 720 × 720,
// flattened onto white and written as JPEG of quality 86 under a temporary
// name that is renamed into place. Links carry the file's modification time
// ("/photos/A-1.jpg?v=…") so that browsers and lanes reload a replaced
// photograph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace rilo::photos {

inline constexpr int kBox = 720;
inline constexpr int kQuality = 86;
inline constexpr std::size_t kMaxBytes = 12u << 20;
// The shop's logo is kept like an article's photograph under this name.
inline constexpr std::string_view kLogo = "store-logo";

// Kinds of refusal beside those of decode_fitted (image.h).
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kBadCode = "bad_code";

// An article code usable as a file name: 1 to 64 ASCII letters, digits,
// "-" and "_". Errors are of kind kBadCode.
Result<void> validSKU(std::string_view sku);

// The path of an article's photograph relative to the data directory, as
// photo records keep it: "photos/<sku>.jpg".
std::string record_path(std::string_view sku);

// The photograph a picture becomes: decoded, shrunk and encoded as the
// store keeps it, ready for Put. Errors are English texts for the log,
// with the kind of the refusal.
Result<std::string> prepare(std::string_view bytes);

// What staff are told, in Russian, about a picture that validSKU, prepare
// or decode_fitted refused: what is wrong and what to do about it.
std::string staff_reason(const Error& err);

class Store {
 public:
  // Creates the folder when missing, removes temporary files left by an
  // interrupted save, and reads which photographs exist.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir);

  // Reads the folder again: the versions of every "<sku>.jpg" in it.
  Result<void> Rescan();
  // The article's link, or "" when it has no photograph.
  std::string URL(std::string_view sku) const;
  bool has(std::string_view sku) const;
  // Decodes, shrinks and stores the picture as the article's photograph. A
  // refused picture's error is staff_reason's Russian text, with its kind
  // (the photographs of a price list report it to staff as it is).
  Result<void> Save(std::string_view sku, std::string_view bytes);
  // Stores a photograph made by prepare().
  Result<void> Put(std::string_view sku, std::string_view jpeg);
  // Removes the article's photograph; none is no error.
  Result<void> Delete(std::string_view sku);
  // Moves a photograph to a new article code, replacing one already there;
  // an article without a photograph is no error.
  Result<void> Rename(std::string_view from, std::string_view to);
  // Removes every article's photograph: the shop's logo is not part of the
  // catalogue and stays. The count is of files removed so far, also when an
  // error ends the run.
  std::pair<std::int64_t, Result<void>> DeleteAll();
  // The photograph file of a valid article code (whether or not it exists).
  std::filesystem::path file_of(std::string_view sku) const;

 private:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void set_version(std::string_view sku, const std::filesystem::path& file);

  std::filesystem::path dir_;
  mutable std::shared_mutex mu_;  // guards version_
  std::map<std::string, std::int64_t, std::less<>> version_;
};

}  // namespace rilo::photos
