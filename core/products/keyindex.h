// Text keys to 32-bit values in one flat table (open addressing), the keys
// read back through the caller's function from where they already live. A
// catalogue's indexes then hold no heap node and no copy per key, so
// building, copying and freeing them costs little.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace rilo::products {

class KeyIndex {
 public:
  // Room for n keys without growing; before the first insert.
  void reserve(std::size_t n) {
    if (size_ == 0) slots_.assign(capacity_for(n), kEmpty);
  }

  // Adds value under key; when the key is taken, nothing changes and the
  // value already there is returned. key_of(value) gives a value's key.
  template <class KeyOf>
  std::optional<std::uint32_t> insert(std::string_view key, std::uint32_t value, const KeyOf& key_of) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(capacity_for(size_ + 1), key_of);
    std::size_t i = std::hash<std::string_view>{}(key) & (slots_.size() - 1);
    for (; slots_[i] != kEmpty; i = (i + 1) & (slots_.size() - 1))
      if (key_of(slots_[i] - 1) == key) return slots_[i] - 1;
    slots_[i] = value + 1;
    ++size_;
    return std::nullopt;
  }

  template <class KeyOf>
  std::optional<std::uint32_t> find(std::string_view key, const KeyOf& key_of) const {
    if (slots_.empty()) return std::nullopt;
    std::size_t i = std::hash<std::string_view>{}(key) & (slots_.size() - 1);
    for (; slots_[i] != kEmpty; i = (i + 1) & (slots_.size() - 1))
      if (key_of(slots_[i] - 1) == key) return slots_[i] - 1;
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // a slot holds its value + 1

  // A power of two at least twice n.
  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 16;
    while (c < n * 2) c *= 2;
    return c;
  }

  template <class KeyOf>
  void rehash(std::size_t capacity, const KeyOf& key_of) {
    std::vector<std::uint32_t> old(capacity, kEmpty);
    old.swap(slots_);
    for (std::uint32_t slot : old) {
      if (slot == kEmpty) continue;
      std::size_t i = std::hash<std::string_view>{}(key_of(slot - 1)) & (capacity - 1);
      while (slots_[i] != kEmpty) i = (i + 1) & (capacity - 1);
      slots_[i] = slot;
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
};

}  // namespace rilo::products
