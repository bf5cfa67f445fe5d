/*
 * Turns decks, cards, memories and review logs into JSON and back, and brings their fields into a
 * standard form. Writing goes through the ToJSON overloads, which nest: a store writes its deck
 * and lists, a card its memory, a deck its Anki package. Reading mirrors this through the FromJSON
 * functions, each of which runs a Reader over one object and passes the first error up to its
 * caller. Reading checks kinds and does not normalise, so code that needs trimmed names, known
 * card types or default note types calls the normalisers itself. The normalisers take the current
 * time as text from the caller, which lets one change stamp several records alike.
 */
#include "cards/records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/unicode.h"

namespace tarnwick::cards {

namespace {

using core::Json;
using core::OrderedJson;

// Writers of the keys left out when empty.
void putText(OrderedJson& j, const char* key, const std::string& v) {
  // The key is left out rather than written as an empty text; when read back, an absent key leaves
  // the field at its default.
  if (!v.empty()) j[key] = v;
}
void putFlag(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void putList(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Builds the one message form for a key of the wrong kind, for example: json: cannot read "tags"
// as list of texts.
core::Error badKey(std::string_view key, std::string_view want) {
  return core::MakeError("json: cannot read \"" + std::string(key) + "\" as " + std::string(want),
                         std::string(core::kInvalid));
}

// Readers: an absent or null key leaves the field as it is; a key of another kind fails.
class Reader {
 public:
  // Keeps a reference to the JSON value, not a copy, so the value must outlive the Reader and the
  // pointers that find returns.
  explicit Reader(const Json& j) : j_(j) {}
  bool ok() const { return !err_; }
  // Valid only once ok() has returned false, because it dereferences the stored error without a
  // check.
  core::Error error() const { return *err_; }

  const Json* find(const char* key) {
    // After the first error each lookup reports nothing, so the remaining reads of a record do no
    // work. Callers can therefore list all their fields in a row and test ok() once at the end.
    if (err_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "text");
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "boolean");
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const Json* v = find(key)) {
      // A signed integer is taken as it is. Unsigned and fractional numbers go through
      // ClampToInt64, so 2.9 reads as 2 and a value beyond the int64 range lands on the nearest
      // limit.
      if (v->is_number_integer() && !v->is_number_unsigned()) out = v->get<int64_t>();
      else if (v->is_number()) out = ClampToInt64(v->get<double>());
      else fail(key, "integer");
    }
  }
  void number(const char* key, double& out) {
    if (const Json* v = find(key)) {
      if (v->is_number()) out = v->get<double>();
      else fail(key, "number");
    }
  }
  void texts(const char* key, std::vector<std::string>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_array()) return fail(key, "list of texts");
      // The old list is dropped before the elements are checked, so a bad element leaves a partly
      // filled list behind. The callers here return the error and discard the record in that case.
      out.clear();
      for (const Json& e : *v) {
        if (!e.is_string()) return fail(key, "list of texts");
        out.push_back(e.get<std::string>());
      }
    }
  }
  void fail(std::string_view key, std::string_view want) {
    // The first error wins, so the message names the earliest key that failed in reading order.
    if (!err_) err_ = badKey(key, want);
  }
  // Takes over the error of a nested reader, so that a failure deep inside a record also stops the
  // reads of the outer one.
  void fail(core::Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  const Json& j_;
  std::optional<core::Error> err_;
};

// Runs before a Reader looks up keys, which makes sense for an object alone. The second argument
// names the record in the message, as in "json: deck is not an object".
core::Status requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return core::Fail("json: " + std::string(what) + " is not an object", std::string(core::kInvalid));
  return {};
}

// Reads three levels, each with its own Reader: package, note type, card template. An error climbs
// from cr to tr to r, and each level leaves its loop on failure, so one bad template fails the
// whole package instead of being skipped.
core::Result<AnkiPackageSpec> ankiFromJSON(const Json& j) {
  if (auto st = requireObject(j, "anki package"); !st) return core::Fail(st.error());
  AnkiPackageSpec s;
  Reader r(j);
  r.integer("schemaVersion", s.SchemaVersion);
  r.text("format", s.Format);
  r.text("packageType", s.PackageType);
  r.text("deckName", s.DeckName);
  r.flag("includeScheduling", s.IncludeScheduling);
  r.flag("includeMedia", s.IncludeMedia);
  r.text("mediaPolicy", s.MediaPolicy);
  if (const Json* types = r.find("noteTypes")) {
    if (!types->is_array()) r.fail("noteTypes", "list");
    else {
      for (const Json& t : *types) {
        if (!t.is_object()) { r.fail("noteTypes", "list of objects"); break; }
        AnkiNoteTypeSpec n;
        Reader tr(t);
        tr.text("name", n.Name);
        tr.texts("fields", n.Fields);
        tr.flag("cloze", n.Cloze);
        if (const Json* templates = tr.find("templates")) {
          if (!templates->is_array()) tr.fail("templates", "list");
          else {
            for (const Json& c : *templates) {
              if (!c.is_object()) { tr.fail("templates", "list of objects"); break; }
              AnkiCardTemplateSpec ct;
              Reader cr(c);
              cr.text("name", ct.Name);
              cr.text("frontTemplate", ct.FrontTemplate);
              cr.text("backTemplate", ct.BackTemplate);
              // Tested before the push, so a template that failed to read does not enter the list.
              // The break leaves just the template loop; the check on tr below then ends the note
              // type loop.
              if (!cr.ok()) { tr.fail(cr.error()); break; }
              n.Templates.push_back(std::move(ct));
            }
          }
        }
        // Also catches the errors handed over from the template loop, since they were stored in
        // tr.
        if (!tr.ok()) { r.fail(tr.error()); break; }
        s.NoteTypes.push_back(std::move(n));
      }
    }
  }
  if (!r.ok()) return core::Fail(r.error());
  return s;
}

OrderedJson templateJSON(const AnkiCardTemplateSpec& t) {
  OrderedJson j = OrderedJson::object();
  j["name"] = t.Name;
  j["frontTemplate"] = t.FrontTemplate;
  j["backTemplate"] = t.BackTemplate;
  return j;
}

OrderedJson noteTypeJSON(const AnkiNoteTypeSpec& n) {
  OrderedJson j = OrderedJson::object();
  j["name"] = n.Name;
  j["fields"] = n.Fields;
  // The templates key appears only when there are templates, while fields is written even as an
  // empty list.
  if (!n.Templates.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : n.Templates) list.push_back(templateJSON(t));
    j["templates"] = std::move(list);
  }
  putFlag(j, "cloze", n.Cloze);
  return j;
}

// Shared by the deck and the deck summary, so both write the same keys in the same order. It adds
// to the object it is given, which keeps a summary flat: its counts stand beside the deck's keys,
// not around a nested deck.
void deckKeys(OrderedJson& j, const CardDeck& v) {
  j["id"] = v.ID;
  j["name"] = v.Name;
  putText(j, "sourceType", v.SourceType);
  putText(j, "sourceId", v.SourceID);
  putText(j, "sourceName", v.SourceName);
  putFlag(j, "isDefault", v.IsDefault);
  putText(j, "color", v.Color);
  j["ankiPackage"] = ToJSON(v.AnkiPackage);
  putFlag(j, "deleted", v.Deleted);
  putText(j, "createdAt", v.CreatedAt);
  putText(j, "updatedAt", v.UpdatedAt);
}


// Trims and collapses each run of white space inside to one space.
std::string collapseSpace(std::string_view s) {
  // A space is written when the next visible character arrives, not when the white space is met.
  // Trailing space therefore never gets out, and leading space is dropped because out is still
  // empty: "  a \t b " becomes "a b".
  std::string out;
  bool in_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    char32_t c = core::DecodeRune(s, i, &len);
    if (core::IsSpace(c)) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      // Copies the bytes of the whole character, as DecodeRune measured them, so multi-byte text
      // passes through unchanged.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

// One pass from left to right that builds a new text. Inserted text is not searched again, so a
// replacement that contains the search text cannot loop.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty search text would match at every position without moving pos forward, and the loop
  // would not end.
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// --- JSON ---------------------------------------------------------------------------------

OrderedJson ToJSON(const AnkiPackageSpec& v) {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = v.SchemaVersion;
  j["format"] = v.Format;
  j["packageType"] = v.PackageType;
  j["deckName"] = v.DeckName;
  j["includeScheduling"] = v.IncludeScheduling;
  j["includeMedia"] = v.IncludeMedia;
  putText(j, "mediaPolicy", v.MediaPolicy);
  if (!v.NoteTypes.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& n : v.NoteTypes) list.push_back(noteTypeJSON(n));
    j["noteTypes"] = std::move(list);
  }
  return j;
}

OrderedJson ToJSON(const CardDeck& v) {
  OrderedJson j = OrderedJson::object();
  deckKeys(j, v);
  return j;
}

// The scheduling numbers are written even when zero; of the times, an empty one is left out.
OrderedJson ToJSON(const CardMemory& v) {
  OrderedJson j = OrderedJson::object();
  j["cardId"] = v.CardID;
  j["status"] = v.Status;
  j["ease"] = v.Ease;
  j["intervalDays"] = v.IntervalDays;
  putText(j, "dueAt", v.DueAt);
  putText(j, "lastReviewedAt", v.LastReviewedAt);
  j["reviews"] = v.Reviews;
  j["lapses"] = v.Lapses;
  j["streak"] = v.Streak;
  return j;
}

OrderedJson ToJSON(const ReviewLog& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["cardId"] = v.CardID;
  putText(j, "deckId", v.DeckID);
  j["rating"] = v.Rating;
  j["reviewedAt"] = v.ReviewedAt;
  putText(j, "previousDueAt", v.PreviousDueAt);
  putText(j, "nextDueAt", v.NextDueAt);
  putText(j, "previousStatus", v.PreviousStatus);
  putText(j, "nextStatus", v.NextStatus);
  return j;
}

OrderedJson ToJSON(const Card& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["front"] = v.Front;
  j["back"] = v.Back;
  putText(j, "clozeText", v.ClozeText);
  putText(j, "imageData", v.ImageData);
  putText(j, "color", v.Color);
  putText(j, "sourceType", v.SourceType);
  putText(j, "sourceId", v.SourceID);
  putText(j, "sourceTitle", v.SourceTitle);
  // An empty locator is left out like an empty text, and so is a value that is not an object,
  // which CardFromJSON would refuse.
  if (v.SourceLocator.is_object() && !v.SourceLocator.empty()) j["sourceLocator"] = v.SourceLocator;
  putText(j, "originText", v.OriginText);
  putList(j, "tags", v.Tags);
  putFlag(j, "suspended", v.Suspended);
  putFlag(j, "deleted", v.Deleted);
  putText(j, "createdAt", v.CreatedAt);
  putText(j, "updatedAt", v.UpdatedAt);
  putList(j, "deckIds", v.DeckIDs);
  putText(j, "ankiNoteGuid", v.AnkiNoteGuid);
  putText(j, "ankiNoteType", v.AnkiNoteType);
  // The card carries its own memory in its JSON, apart from the memories list that a store writes.
  j["memory"] = ToJSON(v.Memory);
  return j;
}

OrderedJson ToJSON(const CardDeckStore& v) {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = v.SchemaVersion;
  j["deck"] = ToJSON(v.Deck);
  // Created as arrays up front, so a store without cards, memories or logs still writes empty
  // lists instead of leaving the keys out.
  OrderedJson cards = OrderedJson::array(), memories = OrderedJson::array(), logs = OrderedJson::array();
  for (const auto& c : v.Cards) cards.push_back(ToJSON(c));
  for (const auto& m : v.Memories) memories.push_back(ToJSON(m));
  for (const auto& l : v.ReviewLogs) logs.push_back(ToJSON(l));
  j["cards"] = std::move(cards);
  j["memories"] = std::move(memories);
  j["reviewLogs"] = std::move(logs);
  j["updatedAt"] = v.UpdatedAt;
  return j;
}

// Puts the deck's keys and the statistics in one object, through deckKeys.
OrderedJson ToJSON(const CardDeckSummary& v) {
  OrderedJson j = OrderedJson::object();
  deckKeys(j, v.Deck);
  j["totalCards"] = v.TotalCards;
  j["dueToday"] = v.DueToday;
  j["masteryRate"] = v.MasteryRate;
  putText(j, "lastReviewedAt", v.LastReviewedAt);
  return j;
}

// An absent or null ankiPackage leaves the default spec in place; filling in its note types and
// format is the work of normalizeAnkiPackageSpec.
core::Result<CardDeck> DeckFromJSON(const Json& j) {
  if (auto st = requireObject(j, "deck"); !st) return core::Fail(st.error());
  CardDeck d;
  Reader r(j);
  r.text("id", d.ID);
  r.text("name", d.Name);
  r.text("sourceType", d.SourceType);
  r.text("sourceId", d.SourceID);
  r.text("sourceName", d.SourceName);
  r.flag("isDefault", d.IsDefault);
  r.text("color", d.Color);
  if (const Json* a = r.find("ankiPackage")) {
    auto spec = ankiFromJSON(*a);
    // Handing the nested error to r makes the reads below do nothing and lets the single check at
    // the end return it.
    if (!spec) r.fail(spec.error());
    else d.AnkiPackage = std::move(*spec);
  }
  r.flag("deleted", d.Deleted);
  r.text("createdAt", d.CreatedAt);
  r.text("updatedAt", d.UpdatedAt);
  if (!r.ok()) return core::Fail(r.error());
  return d;
}

core::Result<CardMemory> MemoryFromJSON(const Json& j) {
  if (auto st = requireObject(j, "memory"); !st) return core::Fail(st.error());
  CardMemory m;
  Reader r(j);
  r.text("cardId", m.CardID);
  r.text("status", m.Status);
  r.number("ease", m.Ease);
  r.integer("intervalDays", m.IntervalDays);
  r.text("dueAt", m.DueAt);
  r.text("lastReviewedAt", m.LastReviewedAt);
  r.integer("reviews", m.Reviews);
  r.integer("lapses", m.Lapses);
  r.integer("streak", m.Streak);
  if (!r.ok()) return core::Fail(r.error());
  return m;
}

core::Result<ReviewLog> ReviewLogFromJSON(const Json& j) {
  if (auto st = requireObject(j, "review log"); !st) return core::Fail(st.error());
  ReviewLog l;
  Reader r(j);
  r.text("id", l.ID);
  r.text("cardId", l.CardID);
  r.text("deckId", l.DeckID);
  r.text("rating", l.Rating);
  r.text("reviewedAt", l.ReviewedAt);
  r.text("previousDueAt", l.PreviousDueAt);
  r.text("nextDueAt", l.NextDueAt);
  r.text("previousStatus", l.PreviousStatus);
  r.text("nextStatus", l.NextStatus);
  if (!r.ok()) return core::Fail(r.error());
  return l;
}

// Checks kinds, not content: an unknown type or an empty front is accepted here and is dealt with
// by normalizeCard.
core::Result<Card> CardFromJSON(const Json& j) {
  if (auto st = requireObject(j, "card"); !st) return core::Fail(st.error());
  Card c;
  Reader r(j);
  r.text("id", c.ID);
  r.text("type", c.Type);
  r.text("front", c.Front);
  r.text("back", c.Back);
  r.text("clozeText", c.ClozeText);
  r.text("imageData", c.ImageData);
  r.text("color", c.Color);
  r.text("sourceType", c.SourceType);
  r.text("sourceId", c.SourceID);
  r.text("sourceTitle", c.SourceTitle);
  if (const Json* loc = r.find("sourceLocator")) {
    // The locator is kept as free-form JSON; its own keys are not checked, just that it is an
    // object.
    if (loc->is_object()) c.SourceLocator = *loc;
    else r.fail("sourceLocator", "object");
  }
  r.text("originText", c.OriginText);
  r.texts("tags", c.Tags);
  r.flag("suspended", c.Suspended);
  r.flag("deleted", c.Deleted);
  r.text("createdAt", c.CreatedAt);
  r.text("updatedAt", c.UpdatedAt);
  r.texts("deckIds", c.DeckIDs);
  r.text("ankiNoteGuid", c.AnkiNoteGuid);
  r.text("ankiNoteType", c.AnkiNoteType);
  if (const Json* m = r.find("memory")) {
    auto mem = MemoryFromJSON(*m);
    if (!mem) r.fail(mem.error());
    else c.Memory = std::move(*mem);
  }
  if (!r.ok()) return core::Fail(r.error());
  return c;
}

// All or nothing: the first bad field, card, memory or log fails the whole store, and no partly
// read store is returned. The deck is the one required part.
core::Result<CardDeckStore> DeckStoreFromJSON(const Json& j) {
  if (auto st = requireObject(j, "deck store"); !st) return core::Fail(st.error());
  CardDeckStore s;
  Reader r(j);
  r.integer("schemaVersion", s.SchemaVersion);
  r.text("updatedAt", s.UpdatedAt);
  if (!r.ok()) return core::Fail(r.error());
  auto deck_it = j.find("deck");
  // Only a missing key ends here. A deck that is null goes on to DeckFromJSON, which refuses it as
  // not an object.
  if (deck_it == j.end()) return core::Fail("json: deck store has no deck", std::string(core::kInvalid));
  auto deck = DeckFromJSON(*deck_it);
  if (!deck) return core::Fail(deck.error());
  s.Deck = std::move(*deck);
  // Walks one list of the store and hands each element to read, stopping at the first failure. An
  // absent or null list counts as empty; any other kind is an error.
  auto each = [&](const char* key, auto&& read) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array()) return core::Fail(badKey(key, "list"));
    for (const Json& e : *it) {
      if (auto st = read(e); !st) return st;
    }
    return {};
  };
  if (auto st = each("cards", [&](const Json& e) -> core::Status {
        auto c = CardFromJSON(e);
        if (!c) return core::Fail(c.error());
        s.Cards.push_back(std::move(*c));
        return {};
      }); !st) return core::Fail(st.error());
  if (auto st = each("memories", [&](const Json& e) -> core::Status {
        auto m = MemoryFromJSON(e);
        if (!m) return core::Fail(m.error());
        s.Memories.push_back(std::move(*m));
        return {};
      }); !st) return core::Fail(st.error());
  if (auto st = each("reviewLogs", [&](const Json& e) -> core::Status {
        auto l = ReviewLogFromJSON(e);
        if (!l) return core::Fail(l.error());
        s.ReviewLogs.push_back(std::move(*l));
        return {};
      }); !st) return core::Fail(st.error());
  return s;
}

std::string EncodeRecord(const OrderedJson& j) { return core::EncodeJSON(j); }

// --- time ---------------------------------------------------------------------------------

std::string FormatCardTime(core::TimePoint t) { return core::FormatRFC3339(t); }
std::string CardTimeNow() { return FormatCardTime(core::Now()); }

// --- normalisers --------------------------------------------------------------------------

int64_t ClampToInt64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  // The comparison includes 2^63 itself, which is one more than the largest int64_t. Comparing
  // with the largest int64_t instead would round it to this same double.
  if (x >= kLimit) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 is a valid int64_t and converts exactly.
  if (x < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Gives a deck name its stored form: "我的  卡片组" becomes "我的 卡包". White space is collapsed first, so
// a name of nothing but spaces is empty by the time the fallback is chosen.
std::string normalizeDeckName(std::string_view name) {
  std::string s = collapseSpace(name);
  s = replaceAll(std::move(s), "卡片组", "卡包");
  s = replaceAll(std::move(s), "卡组", "卡包");
  // Applies when the whole name is this word; a longer name that contains it is kept.
  if (s == "未分组") s = std::string(kUngroupedDeckName);
  if (s.empty()) s = "未命名卡包";
  // The limit counts code points, not bytes, and comes after the replacements, which can shorten
  // the name.
  if (core::RuneCount(s) > 120) s = core::TruncateRunes(s, 120);
  return s;
}

std::string normalizeDeckSourceType(std::string_view value) { return trimmed(value); }

// Trims and then matches exactly, with case: " cloze " gives "cloze", while "Cloze" or an unknown
// type falls back to "basic".
std::string normalizeCardType(std::string_view value) {
  static const std::set<std::string, std::less<>> kTypes = {"basic",          "cloze",          "reverse", "title_hidden",
                                                            "comment_hidden", "image_occlusion", "tag"};
  std::string t = trimmed(value);
  return kTypes.contains(t) ? t : std::string("basic");
}

// The note types a package gets when it names none. Each {{...}} in a template must name one of
// that note type's fields, apart from Anki's own FrontSide, and the note type names must stay in
// step with those returned by defaultAnkiNoteTypeForCard.
std::vector<AnkiNoteTypeSpec> defaultAnkiNoteTypes() {
  // Opens the back of the basic and reverse cards: the front again, then a rule. The cloze back
  // repeats the cloze field instead, which Anki shows with the answer revealed.
  const std::string answer = "{{FrontSide}}\n\n<hr id=\"answer\">\n\n";
  return {
      {"VZQ Basic", {"Front", "Back", "Source", "OriginText"}, {{"Card 1", "{{Front}}", answer + "{{Back}}"}}, false},
      {"VZQ Reverse",
       {"Front", "Back", "Source", "OriginText"},
       {{"Forward", "{{Front}}", answer + "{{Back}}"}, {"Reverse", "{{Back}}", answer + "{{Front}}"}},
       false},
      {"VZQ Cloze",
       {"Text", "BackExtra", "Source", "OriginText"},
       {{"Cloze", "{{cloze:Text}}", "{{cloze:Text}}\n\n{{BackExtra}}"}},
       true},
      {"VZQ Image Occlusion",
       {"Image", "Occlusion", "BackExtra", "Source"},
       {{"Image Occlusion", "{{Image}}{{Occlusion}}", "{{Image}}\n\n{{BackExtra}}"}},
       false},
  };
}

// Overwrites most of the spec whatever it held, including both include flags, and takes the deck
// name from the argument, so a renamed deck does not keep its old name in the package. Of the
// incoming values, a media policy that is not blank and a non-empty list of note types survive.
AnkiPackageSpec normalizeAnkiPackageSpec(std::string_view deck_name, AnkiPackageSpec spec) {
  spec.SchemaVersion = 1;
  spec.Format = "anki.deck-package";
  spec.PackageType = "apkg";
  spec.DeckName = normalizeDeckName(deck_name);
  spec.IncludeScheduling = true;
  spec.IncludeMedia = true;
  if (core::TrimSpace(spec.MediaPolicy).empty()) spec.MediaPolicy = "bundle-referenced-media";
  if (spec.NoteTypes.empty()) spec.NoteTypes = defaultAnkiNoteTypes();
  return spec;
}

// Matches the exact text, so the tag has to be stripped of "#" and trimmed first, as
// normalizeCardTags does.
bool isSystemCardTag(std::string_view tag) {
  return tag == "填空" || tag == "AI生成" || tag == "图片挖空" || tag == "提取问题";
}

// Drops the run of "#" at the start and then trims: "##math " becomes "math". A "#" further inside
// stays.
std::string stripTagText(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size() && tag[i] == '#') ++i;
  return trimmed(tag.substr(i));
}

// Strips each tag, drops empty and system ones, and keeps the first spelling of tags that differ
// in case alone: "#Math", "math", "AI生成" gives just "Math". Input order is kept.
std::vector<std::string> normalizeCardTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : tags) {
    std::string tag = stripTagText(raw);
    if (tag.empty() || isSystemCardTag(tag)) continue;
    // The lower-cased form serves for comparison; the tag itself is stored as written.
    if (!seen.insert(core::ToLower(tag)).second) continue;
    out.push_back(std::move(tag));
    // Counts the tags kept, so dropped and repeated ones do not use up the 24 places.
    if (out.size() == 24) break;
  }
  return out;
}

// Trims and removes repeats in input order. Unlike normalizeCardTags it compares with case, so "A"
// and "a" both stay.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& v : values) {
    std::string t = trimmed(v);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The type is normalised first, so an unknown one ends at the basic note type. Tag cards and both
// hidden kinds share the cloze note type with real cloze cards.
std::string defaultAnkiNoteTypeForCard(std::string_view type) {
  const std::string t = normalizeCardType(type);
  if (t == "cloze" || t == "tag" || t == "title_hidden" || t == "comment_hidden") return "VZQ Cloze";
  if (t == "reverse") return "VZQ Reverse";
  if (t == "image_occlusion") return "VZQ Image Occlusion";
  return "VZQ Basic";
}

// Fills blanks and leaves existing values alone, so a later change of the card's type does not
// alter a note type already set. The GUID comes from the card's ID; while the ID is blank, the
// GUID stays blank too.
void ensureCardAnkiFields(Card& card) {
  if (core::TrimSpace(card.AnkiNoteGuid).empty() && !core::TrimSpace(card.ID).empty()) card.AnkiNoteGuid = card.ID;
  if (core::TrimSpace(card.AnkiNoteType).empty()) card.AnkiNoteType = defaultAnkiNoteTypeForCard(card.Type);
}

// Cleans a card before it is stored. The order matters: texts are trimmed before they are tested
// for being empty, and the front is settled before the cloze text may borrow it. The ID, the image
// data and the Anki fields are left untouched.
Card normalizeCard(std::string_view now, Card card) {
  card.Type = normalizeCardType(card.Type);
  for (std::string* s : {&card.Front, &card.Back, &card.ClozeText, &card.Color, &card.SourceType, &card.SourceID,
                         &card.SourceTitle, &card.OriginText}) {
    *s = trimmed(*s);
  }
  card.Tags = normalizeCardTags(card.Tags);
  if (card.Front.empty()) {
    // A missing front is taken from the cloze text, then the origin text, then a fixed title, so
    // the front is not left empty when there is a source to draw on.
    if (!card.ClozeText.empty()) {
      // Removes the markers and keeps the answer: "{{c1::Paris}} is in France" becomes "Paris is
      // in France".
      card.Front = replaceAll(replaceAll(card.ClozeText, "{{c1::", ""), "}}", "");
    } else if (!card.OriginText.empty()) {
      card.Front = card.OriginText;
    } else {
      card.Front = "未命名卡片";
    }
  }
  // A cloze card with neither front nor cloze text thus gets the origin text, or the fixed title,
  // in both.
  if (card.Type == "cloze" && card.ClozeText.empty()) card.ClozeText = card.Front;
  if (card.CreatedAt.empty()) card.CreatedAt = std::string(now);
  // Set on each call, while the creation time is set once and then kept.
  card.UpdatedAt = std::string(now);
  if (!card.SourceLocator.is_object()) card.SourceLocator = Json::object();
  return card;
}

// A new memory is due at once, since its due time is now. A suspended card starts as "paused"
// instead of "new" but gets the same ease and due time.
CardMemory defaultCardMemory(std::string_view card_id, bool suspended, std::string_view now) {
  CardMemory m;
  m.CardID = std::string(card_id);
  m.Status = suspended ? "paused" : "new";
  m.Ease = 2.5;
  m.DueAt = std::string(now);
  return m;
}

// Linear search for the first match, or null. The pointer refers into store.Memories, so adding or
// removing memories can make it dangle.
const CardMemory* findCardMemory(const CardDeckStore& store, std::string_view card_id) {
  for (const CardMemory& m : store.Memories) {
    if (m.CardID == card_id) return &m;
  }
  return nullptr;
}

// For many lookups over one store, in place of a search per card. Both the keys and the pointers
// refer into store.Memories, so the map must be dropped before that list or its card IDs change.
std::unordered_map<std::string_view, const CardMemory*> cardMemoriesByID(const CardDeckStore& store) {
  std::unordered_map<std::string_view, const CardMemory*> out;
  out.reserve(store.Memories.size());
  // try_emplace keeps the first memory of a repeated card ID, the same one findCardMemory returns.
  for (const CardMemory& m : store.Memories) out.try_emplace(m.CardID, &m);
  return out;
}

// Replaces the first memory with the same card ID or appends a new one. Appending may move the
// list in memory, which invalidates pointers from findCardMemory and maps from cardMemoriesByID.
void upsertCardMemory(CardDeckStore& store, const CardMemory& memory) {
  for (CardMemory& m : store.Memories) {
    if (m.CardID == memory.CardID) {
      m = memory;
      return;
    }
  }
  store.Memories.push_back(memory);
}

// Builds the built-in default deck afresh from fixed constants, with both times set to the one
// given; it does not look for an existing one.
CardDeck ungroupedDeck(std::string_view now) {
  CardDeck d;
  d.ID = std::string(kUngroupedDeckID);
  d.Name = std::string(kUngroupedDeckName);
  d.SourceType = "manual";
  d.SourceID = "ungrouped";
  d.SourceName = std::string(kUngroupedDeckName);
  d.IsDefault = true;
  d.Color = std::string(kUngroupedDeckColor);
  // An empty spec goes in, so the package gets the default media policy and note types.
  d.AnkiPackage = normalizeAnkiPackageSpec(d.Name, {});
  d.CreatedAt = std::string(now);
  d.UpdatedAt = std::string(now);
  return d;
}

}  // namespace tarnwick::cards
