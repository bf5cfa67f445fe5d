/*
 * Manages the tags themselves and their attachment to notes. Changes to a tag go to the tag store
 * or the trash, while a note's tag list is changed by a transaction on the document. Attach and
 * detach follow one path: read the note, get the base revision the client worked from, compute the
 * complete new list, submit it, then publish events and answer with the new revisions. Attach also
 * holds a shared lock on tag references, so that a tag cannot be deleted between its lookup and
 * the commit.
 */
#include "api/documents/tags.h"

#include <charconv>
#include <chrono>
#include <shared_mutex>

#include "api/resources/pdf_state_tags.h"
#include "api/shell/workspace_events.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "filesys/json_store.h"
#include "filesys/tags.h"
#include "trash/moves.h"
#include "trash/tags.h"
#include "cards/decks.h"
#include "transaction/worker.h"

namespace tarnwick::api {

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty text also stands for a field that was absent or null, so the tag store cannot tell these
// from an explicit "".
struct TagBody {
  std::string Name, Color, ParentID, Style;
};

// Binds {"name", "color", "parentId", "style"}; an error text for the 400 reply.
core::Result<TagBody> bindTagBody(http::Context& c) {
  auto body = c.BindJSON();
  if (!body) return core::Fail(body.error());
  if (!body->is_object()) return core::Fail("json: cannot unmarshal into a tag body", std::string(core::kInvalid));
  TagBody out;
  // Pairs a JSON key with the member it fills, so that the type check is written once for all
  // four.
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"name", &out.Name}, {"color", &out.Color}, {"parentId", &out.ParentID}, {"style", &out.Style}};
  for (const Field& f : fields) {
    auto it = body->find(f.key);
    // A null is treated as absent, whereas another type, such as {"color": 3}, fails the entire
    // bind.
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::Fail(std::string("json: field \"") + f.key + "\" must be a string", std::string(core::kInvalid));
    }
    *f.dst = it->get<std::string>();
  }
  return out;
}

// A body can show itself as text in memory, as a size or as a file, so one of the three signs is
// enough.
bool requestHasBody(const http::Request& req) {
  return !req.body.empty() || req.body_size > 0 || !req.body_file.empty();
}

// A positive base-10 whole number.
std::optional<int64_t> parsePositive(std::string_view s) {
  // from_chars takes no plus sign, so one is removed first and "+7" gives 7. With "+-7" the rest
  // reads as -7 and is refused below as not positive.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end test refuses trailing text: "7.5" and "7a" fail although a 7 was read. A value too
  // large for 64 bits fails through ec.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The "tags" property as a list of texts: strings kept, other elements dropped.
std::vector<std::string> documentTagIDs(const model::Block& doc) {
  std::vector<std::string> out;
  if (!doc.Properties.is_object()) return out;
  auto it = doc.Properties.find("tags");
  if (it == doc.Properties.end() || !it->is_array()) return out;
  for (const core::Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

core::OrderedJson revisionsJSON(const model::TransactionResult& r) {
  core::OrderedJson m = core::OrderedJson::object();
  for (const auto& [id, rev] : r.Revisions) m[id] = rev;
  return m;
}

core::OrderedJson tagsJSON(const std::vector<filesys::Tag>& tags) { return filesys::TagsToJSON(tags); }

}  // namespace

void handleListTags(http::Context& c) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["tags"] = tagsJSON(filesys::ListTags());
  c.JSON(200, body);
}

void handleListDeletedTags(http::Context& c) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  auto tags = trash::ListTrashedTags();
  // If the trash cannot be listed, the reply is still ok and carries null in place of the tags.
  body["tags"] = tags ? tagsJSON(*tags) : core::OrderedJson(nullptr);
  c.JSON(200, body);
}

namespace {

void replyTag(http::Context& c, const filesys::Tag& tag) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["tag"] = filesys::TagToJSON(tag);
  c.JSON(200, body);
}

}  // namespace

void handleCreateTag(http::Context& c) {
  auto in = bindTagBody(c);
  if (!in) {
    c.JSON(400, http::ErrorBody(in.error().message));
    return;
  }
  auto tag = filesys::CreateTag(in->Name, in->Color, in->ParentID, in->Style);
  if (!tag) {
    c.JSON(500, http::ErrorBody(tag.error().message));
    return;
  }
  publish("tag-created", tag->ID, tag->Name);
  replyTag(c, *tag);
}

// Updates the tag first, then the places that refer to it by name, and publishes only when all of
// it has succeeded. Notes need no such step, because attaching stores the tag's id in them.
void handleUpdateTag(http::Context& c) {
  auto in = bindTagBody(c);
  if (!in) {
    c.JSON(400, http::ErrorBody(in.error().message));
    return;
  }
  const std::string id = c.req.Param("id");
  // Read before UpdateTag, since afterwards the store holds the new name.
  std::string old_name;
  if (auto current = filesys::GetTag(id)) old_name = current->Name;
  auto tag = filesys::UpdateTag(id, in->Name, in->Color, in->ParentID, in->Style);
  if (!tag) {
    c.JSON(500, http::ErrorBody(tag.error().message));
    return;
  }
  const std::string from(core::TrimSpace(old_name)), to(core::TrimSpace(tag->Name));
  // The names are compared trimmed, so going from "work " to "work" is no rename. An empty old
  // name leaves no references to search for.
  if (!from.empty() && from != to) {
    // Cards and PDF annotations hold tag names, not ids, so they follow the rename here.
    if (auto st = cards::RenameCardTagReferences(from, to); !st) {
      c.JSON(500, http::ErrorBody(st.error().message));
      return;
    }
    if (auto st = RenamePDFTagReferences(c.ctx, from, to); !st) {
      c.JSON(500, http::ErrorBody(st.error().message));
      return;
    }
  }
  publish("tag-updated", tag->ID, tag->Name);
  replyTag(c, *tag);
}

void handleDeleteTag(http::Context& c) {
  const std::string id = c.req.Param("id");
  // Fetched while the tag is still in the store, because the event sent after the deletion carries
  // the name.
  std::string name;
  if (auto current = filesys::GetTag(id)) name = current->Name;
  if (auto st = trash::trashTag(id); !st) {
    c.JSON(500, http::ErrorBody(st.error().message));
    return;
  }
  publish("tag-deleted", id, name);
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  c.JSON(200, body);
}

// Looks in the query first and in the body only when the query gives nothing. An empty result
// means that the reply has been written, so callers just return: 400 for an unreadable body or a
// value that is not a positive whole number, 409 when no revision was given.
std::optional<int64_t> readTagNoteBaseRevision(http::Context& c, const model::Block& doc) {
  std::string text(core::TrimSpace(c.req.Query("baseRevision")));
  if (text.empty() && requestHasBody(c.req)) {
    auto body = c.BindJSON();
    if (!body || !body->is_object()) {
      c.JSON(400, http::ErrorBody(body ? "json: cannot unmarshal into a baseRevision body"
                                       : body.error().message));
      return std::nullopt;
    }
    if (auto it = body->find("baseRevision"); it != body->end() && !it->is_null()) {
      if (it->is_string()) {
        text = it->get<std::string>();
      } else if (it->is_number()) {
        // Numbers become text again so that both forms go through one parser: 7 turns into "7" and
        // is accepted, 7.5 into "7.5" and is refused.
        text = core::EncodeJSON(*it);
      } else {
        // A text that parsePositive refuses, so that true or an array ends in the 400 and not in
        // the 409 for a missing value.
        text = "invalid";
      }
      // A string of spaces becomes empty here and counts as missing.
      text = std::string(core::TrimSpace(text));
    }
  }
  if (!text.empty()) {
    auto rev = parsePositive(text);
    if (!rev) c.JSON(400, http::ErrorBody("valid baseRevision is required"));
    return rev;
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = false;
  body["conflict"] = true;
  body["error"] = "baseRevision is required";
  // The current revision goes along with the refusal, so the client learns what the document is at
  // now.
  body["revision"] = doc.Revision;
  c.JSON(409, body);
  return std::nullopt;
}

// Wraps the change in a transaction with a single operation. `tags` is the complete new list and
// not a difference, which is how detach drops a tag: it leaves the id out.
model::TransactionResult submitDocumentTagsOperation(const core::Context& ctx,
                                                     std::string_view doc_id, int64_t base_revision,
                                                     const std::vector<std::string>& tags,
                                                     std::string_view op_prefix) {
  const int64_t now = nowMillis();
  model::Operation op;
  // The generated part keeps apart two operations of the same kind on the same note.
  op.OpID = std::string(op_prefix) + "-" + std::string(doc_id) + "-" + core::GenerateID();
  op.ActorID = "api-tags";
  op.DocID = std::string(doc_id);
  // The tags belong to the document block itself, so document, target and block id are all the
  // same.
  op.TargetID = std::string(doc_id);
  op.ID = std::string(doc_id);
  op.BaseRevision = base_revision;
  op.Timestamp = now;
  op.Type = "set_attrs";
  op.Action = "set_attrs";
  core::Json list = core::Json::array();
  for (const std::string& t : tags) list.push_back(t);
  op.Attrs = core::Json{{"tags", std::move(list)}};

  model::Transaction tx;
  tx.ID = core::GenerateID();
  tx.Session = "api-tags";
  tx.App = "api";
  tx.Timestamp = now;
  tx.DocID = std::string(doc_id);
  tx.DoOperations.push_back(std::move(op));
  return transaction::EnqueueTransactionWithContext(ctx, std::move(tx));
}

// Meant for results that did not succeed: it clears OK on a copy, whatever it held, and answers
// 409 for a conflict and 500 otherwise.
void writeTransactionResult(http::Context& c, const model::TransactionResult& result) {
  model::TransactionResult r = result;
  r.OK = false;
  c.JSON(r.Conflict ? 409 : 500, model::TransactionResultToJSON(r));
}

namespace {

void answerTagsChanged(http::Context& c, const model::TransactionResult& result) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["revision"] = result.Revision;
  body["revisions"] = revisionsJSON(result);
  c.JSON(200, body);
}

}  // namespace

void handleAddTagToNote(http::Context& c) {
  const std::string tag_id = c.req.Param("id");
  const std::string note_id = c.req.Param("noteId");
  auto doc = filesys::ReadDocument(note_id);
  if (!doc) {
    c.JSON(404, http::ErrorBody("document not found"));
    return;
  }
  // From the check that the tag exists to the attach's commit: a delete of the tag either
  // rewrites this document after it or finds the tag gone before it.
  std::shared_lock references(filesys::tagReferencesMutex());
  std::optional<filesys::Tag> tag;
  for (filesys::Tag& t : filesys::ListTags()) {
    if (t.ID == tag_id) {
      tag = std::move(t);
      break;
    }
  }
  // A tag that is marked deleted or has a blank name is answered as if it did not exist.
  if (!tag || tag->Deleted || core::TrimSpace(tag->Name).empty()) {
    c.JSON(404, http::ErrorBody("tag not found"));
    return;
  }
  // Comes before the test for an attached tag, so even a request that changes nothing has to carry
  // a base revision.
  auto base = readTagNoteBaseRevision(c, *doc);
  if (!base) return;
  std::vector<std::string> tags = documentTagIDs(*doc);
  // Attaching a tag twice submits no transaction. The reply gives the revision as read, and no
  // document-updated event follows because the document stays the same.
  if (std::find(tags.begin(), tags.end(), tag_id) != tags.end()) {
    publish("tag-attached", note_id, tag->Name);
    core::OrderedJson body = core::OrderedJson::object();
    body["ok"] = true;
    body["revision"] = doc->Revision;
    c.JSON(200, body);
    return;
  }
  tags.push_back(tag_id);
  const model::TransactionResult result =
      submitDocumentTagsOperation(c.ctx, note_id, *base, tags, "tag-attach");
  if (!result.OK) {
    writeTransactionResult(c, result);
    return;
  }
  publish("tag-attached", note_id, tag->Name);
  publish("document-updated", note_id);
  answerTagsChanged(c, result);
}

// The tag is not looked up, so an id can be taken off a note even after its tag is gone. For the
// same reason the event carries the id where attach sends the name.
void handleRemoveTagFromNote(http::Context& c) {
  const std::string tag_id = c.req.Param("id");
  const std::string note_id = c.req.Param("noteId");
  auto doc = filesys::ReadDocument(note_id);
  if (!doc) {
    c.JSON(404, http::ErrorBody("document not found"));
    return;
  }
  auto base = readTagNoteBaseRevision(c, *doc);
  if (!base) return;
  std::vector<std::string> tags = documentTagIDs(*doc);
  // Removes every occurrence, so duplicates go in one call. If the id is not in the list, the
  // unchanged list is still submitted.
  std::erase(tags, tag_id);
  const model::TransactionResult result =
      submitDocumentTagsOperation(c.ctx, note_id, *base, tags, "tag-detach");
  if (!result.OK) {
    writeTransactionResult(c, result);
    return;
  }
  publish("tag-detached", note_id, tag_id);
  publish("document-updated", note_id);
  answerTagsChanged(c, result);
}

}  // namespace tarnwick::api
