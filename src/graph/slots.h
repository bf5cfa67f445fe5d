// Open-addressing tables of 32-bit entry numbers over a power-of-two array, at most half
// full and never erased from, so that a lookup ends at the first empty slot. The builder's
// ids and edges and a load's places of documents sit in them: no allocation per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::graph {

inline constexpr uint32_t kEmptySlot = UINT32_MAX;

// The first slot from `hash` on that is empty or holds what `same` finds.
template <class Same>
size_t probe(const std::vector<uint32_t>& slots, size_t hash, Same same) {
  const size_t mask = slots.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    if (slots[at] == kEmptySlot || same(slots[at])) return at;
  }
}

// Grows a table to hold `count` entries, placing each of the `present` ones again.
template <class Place>
void growSlots(std::vector<uint32_t>& slots, size_t count, size_t present, Place place) {
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  if (size <= slots.size()) return;
  slots.assign(size, kEmptySlot);
  for (size_t i = 0; i < present; ++i) slots[place(static_cast<uint32_t>(i))] = static_cast<uint32_t>(i);
}

// A number for each of some texts that outlive the table (a later one replacing an earlier).
class TextNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void reserve(size_t n) {
    entries_.reserve(n);
    grow(n);
  }
  void set(std::string_view key, uint32_t number) {
    grow(entries_.size() + 1);
    const size_t at = slot(key);
    if (slots_[at] != kEmptySlot) {
      entries_[slots_[at]].second = number;
      return;
    }
    slots_[at] = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back(key, number);
  }
  uint32_t find(std::string_view key) const {
    if (slots_.empty()) return kNone;
    const uint32_t e = slots_[slot(key)];
    return e == kEmptySlot ? kNone : entries_[e].second;
  }

 private:
  size_t slot(std::string_view key) const {
    return probe(slots_, std::hash<std::string_view>{}(key), [&](uint32_t e) { return entries_[e].first == key; });
  }
  void grow(size_t count) {
    if (2 * count <= slots_.size()) return;
    growSlots(slots_, count, entries_.size(), [&](uint32_t e) { return slot(entries_[e].first); });
  }
  std::vector<std::pair<std::string_view, uint32_t>> entries_;
  std::vector<uint32_t> slots_;
};

}  // namespace tarnwick::graph
