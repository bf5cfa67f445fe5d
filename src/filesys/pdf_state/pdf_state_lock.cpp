#include "filesys/pdf_state/pdf_state_lock.h"

#include <map>
#include <mutex>

#include "core/unicode.h"

namespace tarnwick::filesys {

struct PDFStateLock::Entry {
  std::recursive_mutex mutex;
  int holders = 0;  // threads holding or waiting; guarded by tableMutex()
};

namespace {

std::mutex& tableMutex() {
  static std::mutex m;
  return m;
}
// Entries live while someone holds or waits for them. Guarded by tableMutex().
std::map<std::string, std::shared_ptr<PDFStateLock::Entry>, std::less<>>& table() {
  static std::map<std::string, std::shared_ptr<PDFStateLock::Entry>, std::less<>> t;
  return t;
}

}  // namespace

PDFStateLock LockPDFState(std::string_view resource_id) {
  std::string id(core::TrimSpace(resource_id));
  std::shared_ptr<PDFStateLock::Entry> entry;
  {
    std::lock_guard g(tableMutex());
    auto& slot = table()[id];
    if (!slot) slot = std::make_shared<PDFStateLock::Entry>();
    entry = slot;
    ++entry->holders;
  }
  entry->mutex.lock();
  return PDFStateLock(std::move(id), std::move(entry));
}

PDFStateLock::PDFStateLock(std::string id, std::shared_ptr<Entry> entry)
    : id_(std::move(id)), entry_(std::move(entry)) {}

PDFStateLock::PDFStateLock(PDFStateLock&& other) noexcept
    : id_(std::move(other.id_)), entry_(std::move(other.entry_)) {}

PDFStateLock& PDFStateLock::operator=(PDFStateLock&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

PDFStateLock::~PDFStateLock() { release(); }

void PDFStateLock::release() {
  if (!entry_) return;
  entry_->mutex.unlock();
  std::lock_guard g(tableMutex());
  if (--entry_->holders == 0) {
    if (auto it = table().find(id_); it != table().end() && it->second == entry_) table().erase(it);
  }
  entry_.reset();
}

}  // namespace tarnwick::filesys
