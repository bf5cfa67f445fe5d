// A stable sort (insertion sort of blocks of 20, then in-place symmetric merges) that
// stays well defined when the comparator is not a strict weak order: several orderings
// of the system compare that way, and std::sort / std::stable_sort are undefined then.
// The element moves are the classic block-insertion + SymMerge scheme, so results on
// inconsistent comparators are reproducible.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tarnwick::core {

namespace detail {

// Sorts [a, b) by swapping neighbours. An element stops at the first one to its left that it is
// not less than, so equal elements never pass each other.
template <class It, class Less>
void InsertionSort(It first, std::ptrdiff_t a, std::ptrdiff_t b, Less& less) {
  for (std::ptrdiff_t i = a + 1; i < b; ++i) {
    for (std::ptrdiff_t j = i; j > a && less(first[j], first[j - 1]); --j) {
      std::swap(first[j], first[j - 1]);
    }
  }
}

template <class It>
void SwapRange(It first, std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) std::swap(first[a + i], first[b + i]);
}

// Exchanges the neighbouring blocks [a, m) and [m, b), keeping the order inside each. i and j are
// the lengths still to be exchanged left and right of m. Both blocks must be non-empty: a zero
// length would never shrink the other and the loop would not end.
template <class It>
void Rotate(It first, std::ptrdiff_t a, std::ptrdiff_t m, std::ptrdiff_t b) {
  std::ptrdiff_t i = m - a;
  std::ptrdiff_t j = b - m;
  while (i != j) {
    if (i > j) {
      SwapRange(first, m - i, m, j);
      i -= j;
    } else {
      SwapRange(first, m - i, m + j - i, i);
      j -= i;
    }
  }
  SwapRange(first, m - i, m, i);
}

// Merges the sorted runs [a, m) and [m, b) without a buffer: it rotates a middle part, then merges
// each half around mid.
template <class It, class Less>
void SymMerge(It first, std::ptrdiff_t a, std::ptrdiff_t m, std::ptrdiff_t b, Less& less) {
  // A single left element goes before the first right element not less than it, so it stays ahead
  // of its equals.
  if (m - a == 1) {
    std::ptrdiff_t i = m, j = b;
    while (i < j) {
      std::ptrdiff_t h = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i + j) >> 1);
      if (less(first[h], first[a])) i = h + 1; else j = h;
    }
    for (std::ptrdiff_t k = a; k < i - 1; ++k) std::swap(first[k], first[k + 1]);
    return;
  }
  // A single right element goes behind its equals on the left.
  if (b - m == 1) {
    std::ptrdiff_t i = a, j = m;
    while (i < j) {
      std::ptrdiff_t h = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i + j) >> 1);
      if (!less(first[m], first[h])) i = h + 1; else j = h;
    }
    for (std::ptrdiff_t k = m; k > i; --k) std::swap(first[k], first[k - 1]);
    return;
  }
  std::ptrdiff_t mid = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(a + b) >> 1);
  // Pairs c with its mirror p - c. For 1 4 5 | 2 3, mid is 2 and n is 5; the search gives start 1
  // and end 4, and the rotation yields 1 2 4 5 3.
  std::ptrdiff_t n = mid + m;
  std::ptrdiff_t start, r;
  if (m > mid) {
    start = n - b;
    r = mid;
  } else {
    start = a;
    r = m;
  }
  std::ptrdiff_t p = n - 1;
  while (start < r) {
    std::ptrdiff_t c = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(start + r) >> 1);
    if (!less(first[p - c], first[c])) start = c + 1; else r = c;
  }
  std::ptrdiff_t end = n - start;
  if (start < m && m < end) Rotate(first, start, m, end);
  if (a < start && start < mid) SymMerge(first, a, start, mid, less);
  if (mid < end && end < b) SymMerge(first, mid, end, b, less);
}

}  // namespace detail

template <class It, class Less>
void StableSort(It first, It last, Less less) {
  const std::ptrdiff_t n = last - first;
  std::ptrdiff_t block = 20;
  std::ptrdiff_t a = 0, b = block;
  while (b <= n) {
    detail::InsertionSort(first, a, b, less);
    a = b;
    b += block;
  }
  detail::InsertionSort(first, a, n, less);
  // With n = 50, the first pass merges [0, 40) and leaves the sorted tail [40, 50); the second
  // merges both.
  while (block < n) {
    a = 0;
    b = 2 * block;
    while (b <= n) {
      detail::SymMerge(first, a, a + block, b, less);
      a = b;
      b += 2 * block;
    }
    if (std::ptrdiff_t m = a + block; m < n) detail::SymMerge(first, a, m, n, less);
    block *= 2;
  }
}

template <class T, class Less>
void StableSort(std::vector<T>& v, Less less) {
  StableSort(v.begin(), v.end(), std::move(less));
}

}  // namespace tarnwick::core
