// The relation store read from outside: content-derived ids, what normalising and the
// upsert leave in the rows, and the typed deletes (exact prefixes, each family's own types).
#include <gtest/gtest.h>

#include <set>

#include "index/connection.h"
#include "index/relation_queries.h"
#include "index/relation_store.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

// Fixture for the relation store alone. SetUp opens a fresh index with the start-up rebuild
// switched off, so the relations table holds just the rows a test writes.
class RelationStoreTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ScopedEnv env("DISABLE_STARTUP_REINDEX", "1");
    ASSERT_TRUE(InitIndex());
  }
  template <class F>
  core::Status InTx(F&& fn) {
    // The lease comes before the transaction and so outlives it. When fn fails, the early return
    // skips Commit and the transaction rolls back as it goes out of scope. A caller must not
    // already hold a lease, because a second UseIndex on the same thread aborts the process.
    auto lease = UseIndex();
    if (!lease) return core::Fail(lease.error());
    auto tx = WriteTransaction::Begin(*lease);
    if (!tx) return core::Fail(tx.error());
    if (auto st = fn(*lease); !st) return st;
    return tx->Commit();
  }
  core::Status Upsert(std::vector<RelationRecord> records, std::string time) {
    return InTx([&](const IndexLease& l) { return upsertRelationsTx(l, records, time); });
  }
  // NULL is spelled out as '<null>' so that a row holding NULL can be told from one holding an
  // empty text. Rows with deleted = 1 are returned too. The sort makes whole-table comparisons
  // stable as long as the rows differ in type, source or target.
  std::vector<Row> All() const {
    return Rows("SELECT id, relation_type, source_id, COALESCE(source_doc_id, '<null>'), "
                "COALESCE(source_block_id, '<null>'), target_id, COALESCE(target_doc_id, '<null>'), "
                "COALESCE(target_block_id, '<null>'), title, metadata_json, created_at, updated_at, deleted "
                "FROM relations ORDER BY relation_type, source_id, target_id");
  }
  // Fills the five fields a record needs in order to be stored. The id, the document and block
  // ids, the title, the metadata and the times stay empty for the test to set or for normalising
  // to fill in.
  static RelationRecord Rel(std::string type, std::string source_type, std::string source, std::string target_type,
                            std::string target) {
    RelationRecord r;
    r.RelationType = std::move(type);
    r.SourceType = std::move(source_type);
    r.SourceID = std::move(source);
    r.TargetType = std::move(target_type);
    r.TargetID = std::move(target);
    return r;
  }
};

// The nine fields are the relation type plus the type, id, document id and block id of each of the
// two ends.
TEST_F(RelationStoreTest, TheIdIsTheDigestOfTheNineKeyFieldsAlone) {
  RelationRecord r = Rel("doc_ref", "block", "B", "document", "T");
  r.SourceDocID = "D";
  r.SourceBlockID = "B";
  r.TargetDocID = "T";
  // The literal pins the digest itself: a change in the order, separation or encoding of the key
  // fields fails here even if ids stay consistent with each other.
  EXPECT_EQ(relationID(r), "rel_ffa639d14bb4078695d74984");
  r.Title = "another title";
  r.MetadataJSON = R"({"x":"y"})";
  r.UpdatedAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(relationID(r), "rel_ffa639d14bb4078695d74984");
  // Empty fields still separate: moving a value to the next field changes the id.
  RelationRecord shifted = r;
  // Only the position of "T" differs between the two records. Joined without separators, both
  // would give the same input and therefore the same id.
  shifted.TargetDocID = "";
  shifted.TargetBlockID = "T";
  EXPECT_NE(relationID(shifted), relationID(r));
  // Normalising trims first, so padded fields give the same id; a given id stays.
  RelationRecord padded = Rel(" doc_ref ", "block\t", " B", "document", "T\n");
  padded.SourceDocID = " D ";
  padded.SourceBlockID = "B";
  padded.TargetDocID = "T";
  // Normalising changes the record in place and derives the id only where it is empty, so it has
  // to trim the key fields before it computes the digest.
  normalizeRelationRecord(padded, "now");
  EXPECT_EQ(padded.ID, "rel_ffa639d14bb4078695d74984");
  // The 28 characters are the four of "rel_" and 24 of the digest.
  EXPECT_EQ(padded.ID.size(), 28u);
  RelationRecord given = Rel("doc_ref", "block", "B", "document", "T");
  given.ID = "mine";
  normalizeRelationRecord(given, "now");
  EXPECT_EQ(given.ID, "mine");
  EXPECT_EQ(sqlPlaceholders(3), "?,?,?");
  EXPECT_EQ(sqlPlaceholders(0), "");
  EXPECT_EQ(sqlPlaceholders(-2), "");
}

TEST_F(RelationStoreTest, TheUpsertSkipsIncompleteRecordsKeepsTheFirstOfAnIdAndKeepsCreationTimes) {
  ASSERT_TRUE(Upsert({}, "t0"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations"), "0");

  RelationRecord first = Rel("tag_note", "tag", "x", "document", "d");
  first.TargetDocID = "d";
  first.Title = "  First  ";
  first.MetadataJSON = "   ";
  // The copy shares all nine key fields, so both records get one id although their titles and
  // metadata differ.
  RelationRecord same_id = first;
  same_id.Title = "Second";
  same_id.MetadataJSON = R"({"other":"1"})";
  RelationRecord untrimmed_meta = Rel("wiki_ref", "block", "b", "document", "d");
  // Metadata with content is stored byte for byte, outer spaces included; only blank metadata is
  // replaced, by "{}".
  untrimmed_meta.MetadataJSON = R"( {"title":"T"} )";
  std::vector<RelationRecord> incomplete;
  for (int i = 0; i < 5; ++i) {
    RelationRecord r = Rel("block_ref", "block", "b", "block", "x");
    // Each pass blanks one of the five required fields, from the type (i = 0) to the target id (i
    // = 4). The blank is whitespace, not an empty text, so the record counts as incomplete only if
    // trimming comes before the check.
    std::string* fields[] = {&r.RelationType, &r.SourceType, &r.SourceID, &r.TargetType, &r.TargetID};
    *fields[i] = " \t";
    incomplete.push_back(r);
  }
  // The incomplete records go first, so the rows that follow also show that skipping a record
  // neither fails the call nor ends the batch.
  std::vector<RelationRecord> all = incomplete;
  all.push_back(first);
  all.push_back(same_id);
  all.push_back(untrimmed_meta);
  ASSERT_TRUE(Upsert(all, "t1"));
  // Of the two records with one id the earlier wins, hence "First" with "{}" and not "Second".
  // Empty optional ids are stored as NULL, while an empty title stays an empty text.
  EXPECT_EQ(All(), (std::vector<Row>{
                       {"rel_531e1487bc6873034f572f90", "tag_note", "x", "<null>", "<null>", "d", "d", "<null>",
                        "First", "{}", "t1", "t1", "0"},
                       {relationID(untrimmed_meta), "wiki_ref", "b", "<null>", "<null>", "d", "<null>", "<null>", "",
                        R"( {"title":"T"} )", "t1", "t1", "0"},
                   }));

  // Written again later: created_at stays, the rest is replaced and the row is live again.
  Exec("UPDATE relations SET deleted = 1");
  same_id.Title = "Renamed";
  // Within a batch the first record of an id wins, but a later call overwrites the stored row. The
  // id is derived again from the unchanged key fields, so this reaches the row written at "t1".
  ASSERT_TRUE(Upsert({same_id}, "t2"));
  EXPECT_EQ(Rows("SELECT title, metadata_json, created_at, updated_at, deleted FROM relations WHERE "
                 "relation_type = 'tag_note'"),
            (std::vector<Row>{{"Renamed", R"({"other":"1"})", "t1", "t2", "0"}}));

  // A blank time stamps the current time.
  ASSERT_TRUE(Upsert({Rel("task_date", "task", "k", "calendar_date", "2026-01-01")}, "  "));
  const std::string stamped = Scalar("SELECT updated_at FROM relations WHERE relation_type = 'task_date'");
  EXPECT_EQ(stamped.substr(0, 2), "20");
  EXPECT_EQ(Scalar("SELECT created_at FROM relations WHERE relation_type = 'task_date'"), stamped);

  // The JSON form leaves the empty optional fields out.
  RelationRecord bare = Rel("task_date", "task", "k", "calendar_date", "2026-01-01");
  normalizeRelationRecord(bare, "t");
  // The comparison is on text, so the order of the keys is checked as well as their presence.
  EXPECT_EQ(core::EncodeJSON(RelationRecordToJSON(bare)),
            R"({"id":")" + bare.ID +
                R"(","relationType":"task_date","sourceType":"task","sourceId":"k","targetType":"calendar_date",)"
                R"("targetId":"2026-01-01","metadataJson":"{}","createdAt":"t","updatedAt":"t"})");
}

TEST_F(RelationStoreTest, DeletesTakeOnlyTheirOwnTypesAndExactPrefixes) {
  auto card = [](std::string type, std::string target) {
    return Rel(std::move(type), "pdf", "res", "pdf_mindmap_card", std::move(target));
  };
  // A prefix matches an id that equals it or continues with ":". So "res" takes "res" and "res:a1"
  // but leaves "res2:a1", and "res:a2" stays because its type is card_link.
  std::vector<RelationRecord> rows = {card("pdf_card", "res"),     card("pdf_card", "res:a1"),
                                      card("pdf_card", "res2:a1"), card("pdf_card", "RES:a1"),
                                      card("pdf_card", "re_:a1"),  card("card_link", "res:a2"),
                                      // Prefixes are bytes, not characters.
                                      card("pdf_card", "ré:a1"),   card("pdf_card", "rés:a1")};
  RelationRecord task = Rel("note_task", "block", "b", "task", "t1");
  task.SourceDocID = "doc";
  RelationRecord ref = Rel("doc_ref", "block", "b", "document", "x");
  ref.SourceDocID = "doc";
  // This row names the document as its target and has no source document, so a delete by source
  // document alone would miss it.
  RelationRecord tag = Rel("tag_note", "tag", "Work", "document", "doc");
  tag.TargetDocID = "doc";
  rows.insert(rows.end(), {task, ref, tag});
  ASSERT_TRUE(Upsert(rows, "t"));

  static const std::vector<std::string> kPdfCard = {"pdf_card"};
  // The underscore must be literal. As a LIKE wildcard, "re_:" would also match "RES:a1", since
  // LIKE ignores ASCII case, and that row is expected to stay.
  ASSERT_TRUE(InTx([&](const IndexLease& l) { return deleteRelationsByTargetPrefixAndTypesTx(l, " pdf_mindmap_card ", "re_", kPdfCard); }));
  ASSERT_TRUE(InTx([&](const IndexLease& l) { return deleteRelationsByTargetPrefixAndTypesTx(l, "pdf_mindmap_card", " res ", kPdfCard); }));
  ASSERT_TRUE(InTx([&](const IndexLease& l) { return deleteRelationsByTargetPrefixAndTypesTx(l, "pdf_mindmap_card", "ré", kPdfCard); }));
  // Blank texts and empty type lists do nothing.
  ASSERT_TRUE(InTx([&](const IndexLease& l) { return deleteRelationsByTargetPrefixAndTypesTx(l, "pdf_mindmap_card", " ", kPdfCard); }));
  // Every pdf row here has the source "res", so reading an empty type list as "all types" would
  // empty the whole group.
  ASSERT_TRUE(InTx([&](const IndexLease& l) { return deleteRelationsBySourcePrefixAndTypesTx(l, "pdf", "res", {}); }));
  ASSERT_TRUE(InTx([&](const IndexLease& l) { return deleteDocumentOwnedRelationsTx(l, "  "); }));
  EXPECT_EQ(Rows("SELECT target_id FROM relations WHERE source_type = 'pdf' ORDER BY target_id"),
            (std::vector<Row>{{"RES:a1"}, {"res2:a1"}, {"res:a2"}, {"rés:a1"}}));

  // A document's own rows go, its tag rows by their target; the calendar's "note_task" stays.
  ASSERT_TRUE(InTx([&](const IndexLease& l) { return deleteDocumentOwnedRelationsTx(l, " doc "); }));
  EXPECT_EQ(Rows("SELECT relation_type FROM relations WHERE source_type <> 'pdf'"), (std::vector<Row>{{"note_task"}}));
}

TEST_F(RelationStoreTest, TheLegacyCleanUpTakesOnlyLegacyTypesAroundNoteMindMaps) {
  // A row goes only if both its type and its ends fit: tag_card is removed when it points at a
  // note_mindmap_card but not at a card, and card_ref stays even though it points at a
  // note_mindmap_card.
  struct Case {
    const char *type, *source_type, *target_type;
    bool removed;
  } cases[] = {
      {"card_source", "card", "note_mindmap_card", true},  {"card_link", "note_mindmap_card", "pdf_mindmap_card", true},
      {"note_mindmap", "note_mindmap", "document", true},   {"tag_card", "tag", "note_mindmap_card", true},
      {"tag_card", "tag", "card", false},                   {"card_source", "card", "document", false},
      {"card_ref", "block", "note_mindmap_card", false},    {"card_note_source", "document", "note_mindmap_card", false},
  };
  std::vector<RelationRecord> rows;
  for (const Case& c : cases) rows.push_back(Rel(c.type, c.source_type, "s", c.target_type, "t"));
  ASSERT_TRUE(Upsert(rows, "t"));
  ASSERT_TRUE(ClearLegacyNoteMindmapRelations());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.source_type + " -> " + c.target_type);
    // The count does not filter on deleted, so a removed row must be gone from the table and not
    // merely marked.
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM relations WHERE relation_type = '") + c.type +
                     "' AND source_type = '" + c.source_type + "' AND target_type = '" + c.target_type + "'"),
              c.removed ? "0" : "1");
  }
  CloseIndex();
  EXPECT_TRUE(ClearLegacyNoteMindmapRelations());  // nothing to clear without a database
}

// Lists over hundreds of ids are read a few hundred ids a statement: every id's rows come
// back, the last partial chunk's too, each row once, and only the asked-for types.
TEST_F(RelationStoreTest, ListsOverManyIdsFindEveryIdsRowsOnce) {
  constexpr int kN = 450;
  std::vector<std::string> docs, cards;
  std::vector<RelationRecord> rows;
  for (int i = 0; i < kN; ++i) {
    docs.push_back("d" + std::to_string(i));
    cards.push_back("c" + std::to_string(i));
  }
  for (int i = 0; i < kN; ++i) {
    // A chain: each document refers to the next, so most rows touch two of the ids.
    RelationRecord ref = Rel("doc_ref", "block", "b" + std::to_string(i), "document", docs[(i + 1) % kN]);
    ref.SourceDocID = docs[i];
    ref.TargetDocID = docs[(i + 1) % kN];
    rows.push_back(ref);
    // The rows from here on are decoys: note_task shares the source documents, and the card rows
    // below share the target ids but differ in target type or relation type.
    RelationRecord other = Rel("note_task", "block", "t" + std::to_string(i), "task", "k" + std::to_string(i));
    other.SourceDocID = docs[i];
    rows.push_back(other);
    rows.push_back(Rel("tag_card", "tag", "T", "card", cards[i]));
    rows.push_back(Rel("tag_card", "tag", "T", "pdf_mindmap_card", cards[i]));
    rows.push_back(Rel("card_link", "card", "x", "card", cards[i]));
  }
  ASSERT_TRUE(Upsert(rows, "t"));
  Exec("UPDATE relations SET deleted = 1 WHERE relation_type = 'doc_ref' AND source_doc_id = 'd300'");

  static const std::vector<std::string> kRef = {"doc_ref"};
  auto touching = ListRelationsTouchingDocuments(docs, kRef);
  ASSERT_TRUE(touching);
  std::set<std::string> sources;
  for (const RelationRecord& r : *touching) {
    EXPECT_EQ(r.RelationType, "doc_ref");
    EXPECT_TRUE(sources.insert(r.SourceDocID).second) << r.SourceDocID << " twice";
  }
  // 450 references less the one from d300, which was marked deleted, leave 449.
  EXPECT_EQ(sources.size(), static_cast<std::size_t>(kN - 1));
  EXPECT_TRUE(sources.count("d449"));
  EXPECT_FALSE(sources.count("d300"));

  // One id past the first chunk: its own row and the one pointing at it.
  const std::vector<std::string> one = {"d250"};
  auto near = ListRelationsTouchingDocuments(one, kRef);
  ASSERT_TRUE(near);
  std::set<std::string> near_sources;
  for (const RelationRecord& r : *near) near_sources.insert(r.SourceDocID);
  // The row d250 to d251 matches by its source, and d249 to d250 by its target.
  EXPECT_EQ(near_sources, (std::set<std::string>{"d249", "d250"}));

  static const std::vector<std::string> kCard = {"card"};
  auto tagged = ListRelationsToTargets("tag_card", kCard, cards);
  ASSERT_TRUE(tagged);
  std::set<std::string> targets;
  for (const RelationRecord& r : *tagged) {
    EXPECT_EQ(r.RelationType, "tag_card");
    EXPECT_EQ(r.TargetType, "card");
    targets.insert(r.TargetID);
  }
  // The two counts work together: 450 rows with 450 distinct targets rule out a duplicate that
  // hides a missing card. Ignoring the target type would give 900 rows.
  EXPECT_EQ(tagged->size(), static_cast<std::size_t>(kN));
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kN));
  EXPECT_TRUE(targets.count("c449"));
}

}  // namespace
}  // namespace tarnwick::index::testing
