/*
 * Compares against fixed ASCII ranges, so the locale has no influence and an empty or non-ASCII id
 * fails.
 */
#include "model/safe_id.h"

namespace tarnwick::model {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsSafeID(std::string_view id) {
  if (id.empty() || !isAlnum(id.front())) return false;
  for (char c : id) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace tarnwick::model
