// Small builders shared by the transaction tests: documents from a shape, operations and
// transactions from JSON, and a fixture with a fresh data directory.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/transaction.h"
#include "support/temp_dir.h"
#include "transaction/block_doc_index.h"
#include "transaction/committed_ops.h"

namespace tarnwick::transaction::testutil {

struct Shape {
  Shape(std::string i, std::vector<Shape> c = {}) : id(std::move(i)), children(std::move(c)) {}
  std::string id;
  std::vector<Shape> children;
};

inline model::Block BlockOf(const Shape& s, const std::string& text) {
  model::Block b;
  b.ID = s.id;
  b.Type = "paragraph";
  b.Content = model::TextContent(text.empty() ? s.id : text);
  b.Properties = model::EmptyProperties();
  for (const Shape& c : s.children) b.Children.push_back(BlockOf(c, ""));
  return b;
}

// A document whose blocks carry their own id as text.
inline model::Block MakeDoc(const std::string& id, std::initializer_list<Shape> blocks,
                            int64_t revision = 1, const std::string& title = "") {
  model::Block doc;
  doc.ID = id;
  doc.Type = "doc";
  doc.Revision = revision;
  doc.Properties = model::EmptyProperties();
  doc.Properties["title"] = title.empty() ? id : title;
  for (const Shape& s : blocks) doc.Children.push_back(BlockOf(s, ""));
  return doc;
}

// "A B[B1 B2] C": the ids of the tree below the root.
inline std::string Outline(const model::Block& b) {
  std::string out;
  for (const model::Block& c : b.Children) {
    if (!out.empty()) out += ' ';
    out += c.ID;
    if (!c.Children.empty()) out += "[" + Outline(c) + "]";
  }
  return out;
}

inline std::string TextOf(const model::Block& doc, const std::string& id) {
  const model::Block* b = model::FindBlockByID(doc, id);
  return b ? model::GetContentText(b->Content) : std::string("<missing>");
}

inline model::Operation Op(const std::string& json) {
  auto j = core::ParseJSON(json);
  EXPECT_TRUE(j) << json;
  auto op = model::OperationFromJSON(j ? *j : core::Json());
  EXPECT_TRUE(op) << json;
  return op ? *op : model::Operation{};
}

inline model::Transaction Tx(const std::string& json) {
  auto j = core::ParseJSON(json);
  EXPECT_TRUE(j) << json;
  auto tx = model::TransactionFromJSON(j ? *j : core::Json());
  EXPECT_TRUE(tx) << (tx ? std::string() : tx.error().message);
  return tx ? *tx : model::Transaction{};
}

// An "update" of one block's text.
inline std::string UpdateOpJSON(const std::string& op_id, const std::string& block_id,
                                const std::string& text, int64_t base_revision) {
  core::Json op = {{"opId", op_id},
                   {"action", "update"},
                   {"id", block_id},
                   {"baseRevision", base_revision},
                   {"block", {{"id", block_id},
                              {"type", "paragraph"},
                              {"content", core::Json::array({{{"type", "text"}, {"text", text}}})}}}};
  return core::EncodeJSON(op);
}

// A fresh data directory and empty process-wide caches for every test.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Durability is not under test here; fsync on a real disk would dominate the run.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(tmp_.path());
    filesys::InitDataDir();
    filesys::DocumentCache().Clear();
    CommittedOperations().Clear();
    BlockDocuments().Clear();
  }
  void TearDown() override {
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    filesys::DocumentCache().Clear();
    CommittedOperations().Clear();
    BlockDocuments().Clear();
  }
  // Saves the document whole (writes the whole-document file and the block store).
  void Save(model::Block doc) {
    auto st = filesys::WriteDocument(doc);
    ASSERT_TRUE(st) << st.error().message;
  }
  model::Block Read(const std::string& id) {
    auto doc = filesys::ReadDocument(id);
    EXPECT_TRUE(doc) << id << ": " << (doc ? "" : doc.error().message);
    return doc ? *doc : model::Block{};
  }

  testing::TempDir tmp_;
};

}  // namespace tarnwick::transaction::testutil
