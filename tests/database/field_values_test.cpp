// Field values of notes: formulas, the tag catalogue, read and write normalisation, the
// write-back onto a note, image statistics and discovered document properties.
#include <gtest/gtest.h>

#include "database/field_model.h"
#include "database/field_values.h"
#include "database/property_schema_sync.h"

namespace tarnwick::database {
namespace {

using core::Json;

// The fixed id "doc-1" is what the computed maps and sample documents are keyed by further down.
// Only Properties is filled; a test that needs SystemProps or UserProps beforehand sets them
// itself.
model::Block Note(Json props) {
  model::Block b;
  b.ID = "doc-1";
  b.Type = "doc";
  b.Properties = std::move(props);
  return b;
}

// The name equals the id, so expected error texts and schema names carry the same word for both.
// Writable defaults to true, which means a refusal in a test with the default comes from the
// field's type.
databaseFieldConfig Field(std::string id, std::string type, bool writable = true) {
  databaseFieldConfig f;
  f.ID = std::move(id);
  f.Name = f.ID;
  f.Type = std::move(type);
  f.Writable = writable;
  return f;
}

TEST(FieldValuesTest, Formulas) {
  const databaseComputedProperties computed;
  model::Block doc = Note({{"title", "Plan"}, {"count", 3}, {"tags", Json::array({"a", "b"})}});
  model::Block img;
  img.ID = "i";
  img.Type = "image";
  img.Properties = {{"src", "/api/assets/x.png"}};
  // The computed properties stay empty, so "images: true/1" can only come from this child block,
  // while title, count and tags come from the note's own properties.
  doc.Children.push_back(img);

  struct Case {
    std::string formula;
    Json want;
  } cases[] = {
      {"title", "Plan"},
      {"tags", Json::array({"a", "b"})},   // a name alone keeps the value's kind
      {"count", 3},
      {"[{title}] has {count}", "[Plan] has 3"},
      {"images: {hasimages}/{imagecount}", "images: true/1"},
      {"x{missing}y", "xy"},
      {"a}b{title}", "a}b{title}"},          // the first "}" stands before the first "{"
      {"{ title }!", "Plan!"},
      {"{title", "{title"},
  };
  // The comparison is on JSON values, so kind matters: "count" alone must give the number 3,
  // whereas a template around it gives text. An unknown name inside a template becomes empty text,
  // and an unclosed brace leaves the formula as it was.
  for (const Case& c : cases) {
    databaseFieldConfig f = Field("f", "formula");
    f.Formula = c.formula;
    EXPECT_EQ(evaluateDatabaseFormula(doc, f, computed), c.want) << c.formula;
  }

  // A title that is itself the placeholder: one pass, no endless substitution.
  model::Block self = Note({{"title", "{title}{title}"}});
  databaseFieldConfig f = Field("f", "formula");
  f.Formula = "<{title}>";
  EXPECT_EQ(evaluateDatabaseFormula(self, f, computed), "<{title}{title}>");

  // A blank formula reads the field's own property, else its default, else the typed empty.
  databaseFieldConfig blank = Field("score", "number");
  blank.Type = "number";
  // The stored text "4.5" comes back as a number because the field's type is applied to the
  // property. With no property and no default, the typed empties that follow are null, an empty
  // array and false.
  EXPECT_EQ(evaluateDatabaseFormula(Note({{"score", "4.5"}}), blank, computed), 4.5);
  EXPECT_EQ(evaluateDatabaseFormula(Note(Json::object()), blank, computed), nullptr);
  blank.Type = "multi_select";
  EXPECT_EQ(evaluateDatabaseFormula(Note(Json::object()), blank, computed), Json::array());
  blank.Type = "checkbox";
  EXPECT_EQ(evaluateDatabaseFormula(Note(Json::object()), blank, computed), false);
  blank.Default = true;
  EXPECT_EQ(evaluateDatabaseFormula(Note(Json::object()), blank, computed), true);
}

TEST(FieldValuesTest, TagCatalogue) {
  // Three rows cover the catalogue's cases: a complete tag, a tag with a blank name, and a name
  // with a blank id. The first maps both ways, the second has no name to show, and the third has
  // no id to store.
  auto catalog = databaseTagCatalogFromTags({{"tag-1", "Work", "", "", "", false, ""},
                                            {"tag-2", "  ", "", "", "", false, ""},
                                            {"", "Orphan", "", "", "", false, ""}});
  EXPECT_EQ(catalog.normalizeTagsForRead("tag-1"), "Work");
  // Names match after trimming and without regard to case, and the result takes the catalogue's
  // spelling, so " WORK " reads as "Work".
  EXPECT_EQ(catalog.normalizeTagsForRead(" WORK "), "Work");
  EXPECT_EQ(catalog.normalizeTagsForRead("tag-2"), "tag-2");  // blank name: as stored
  EXPECT_EQ(catalog.normalizeTagsForRead("other"), "other");
  EXPECT_EQ(catalog.normalizeTagsForWrite("work"), "tag-1");
  EXPECT_EQ(catalog.normalizeTagsForWrite("tag-1"), "tag-1");
  EXPECT_EQ(catalog.normalizeTagsForWrite("orphan"), "orphan");  // no id: as typed
  // A tag the catalogue doesn't know is still trimmed before it is stored, but its letter case is
  // kept.
  EXPECT_EQ(catalog.normalizeTagsForWrite(" New "), "New");

  // The write: one tag name in two letter cases and a blank item store one id.
  databaseConfig db;
  db.Fields.push_back(Field("tags", "tags"));
  model::Block doc = Note(Json::object());
  ASSERT_TRUE(applyDatabaseValues(doc, Json{{"tags", Json::array({"work", "WORK", " "})}}, catalog, db));
  EXPECT_EQ(doc.Properties["tags"], Json::array({"tag-1"}));
  // Tags are mirrored in SystemProps, so both copies must hold the id rather than the typed name.
  EXPECT_EQ(doc.SystemProps["tags"], Json::array({"tag-1"}));
  // The new list replaces the old one, so "tag-1" is gone afterwards. Neither spelling is in the
  // catalogue; they count as one tag and the first spelling, "Fresh", wins.
  ASSERT_TRUE(applyDatabaseValues(doc, Json{{"tags", Json::array({"Fresh", "fresh"})}}, catalog, db));
  EXPECT_EQ(doc.Properties["tags"], Json::array({"Fresh"}));

  // The read: an id shows its name.
  const databaseComputedProperties computed;
  auto v = databaseRecordFieldValue(Note({{"tags", Json::array({"tag-1", "work", "x"})}}), catalog, {},
                                    Field("tags", "tags"), computed);
  ASSERT_TRUE(v);
  // "tag-1" and "work" both resolve to "Work", so duplicates are dropped after the lookup and
  // three stored items read as two.
  EXPECT_EQ(*v, Json::array({"Work", "x"}));
}

TEST(FieldValuesTest, NormalisationOnReadAndWrite) {
  struct WriteCase {
    std::string type;
    Json in;
    Json out;  // "<error>" for a refused value
  } writes[] = {
      {"multi_select", "a, b；c\nd", Json::array({"a", "b", "c", "d"})},
      {"multi_select", "a,A", Json::array({"a"})},
      {"number", "", nullptr},
      {"number", nullptr, nullptr},
      {"number", " 2.5 ", 2.5},
      {"number", 7, 7.0},
      {"number", "two", "<error>"},
      {"number", "inf", "<error>"},
      {"number", "1e999", "<error>"},
      {"text", nullptr, ""},
      {"text", 3, "3"},
      {"select", " a ", "a"},
      {"checkbox", "已勾选", true},
      {"checkbox", "nope", false},
      {"formula", "x", "<error>"},
      {"created_time", "x", "<error>"},
      {"rollup", "x", "<error>"},
  };
  for (const WriteCase& c : writes) {
    auto r = normalizeDatabaseFieldValueForWrite(c.in, Field("f", c.type));
    // The marker is itself a JSON string, so no case could use "<error>" as a genuine expected
    // value.
    if (c.out == "<error>") {
      ASSERT_FALSE(r) << c.type << " " << c.in.dump();
      // Two refusals are possible. A number field rejects text that isn't a finite number,
      // including "inf" and the overflowing "1e999"; formula, created_time and rollup are
      // read-only by type, even though Field marks them writable here.
      EXPECT_TRUE(r.error().message == "field f expects number" || r.error().message == "field is readonly: f")
          << r.error().message;
    } else {
      // The error text is streamed only when the assertion fails, so r.error() isn't evaluated on
      // a result that holds a value.
      ASSERT_TRUE(r) << c.type << " " << c.in.dump() << ": " << r.error().message;
      EXPECT_EQ(*r, c.out) << c.type << " " << c.in.dump();
    }
  }

  // Each word is matched after trimming and without regard to case, as " YES " and "On" show.
  for (const char* t : {"是", "有", "已勾选", " YES ", "y", "On", "1", "TRUE"}) {
    EXPECT_TRUE(databaseBoolValue(t)) << t;
  }
  for (const Json& f : {Json("no"), Json("0"), Json(""), Json(0), Json(nullptr)}) EXPECT_FALSE(databaseBoolValue(f));
  // A number counts as true when it isn't zero, so a negative one does too.
  EXPECT_TRUE(databaseBoolValue(-2));

  databaseFieldConfig n = Field("n", "number");
  EXPECT_EQ(normalizeDatabaseFieldValueForRead("3", n), 3.0);
  EXPECT_EQ(normalizeDatabaseFieldValueForRead("abc", n), "abc");  // kept on read
  EXPECT_EQ(normalizeDatabaseFieldValueForRead(nullptr, n), nullptr);
  n.Default = 5;
  // The default stands in only for a missing value; without one, the same null input stayed null
  // just above.
  EXPECT_EQ(normalizeDatabaseFieldValueForRead(nullptr, n), 5);
  // A text field renders a structured value as compact JSON text instead of dropping it.
  EXPECT_EQ(normalizeDatabaseFieldValueForRead(Json::array({1, 2}), Field("t", "text")), "[1,2]");
  // Semicolons separate items as commas do, and "A" repeats "a" apart from case, so three parts
  // become two and the first spelling stays.
  EXPECT_EQ(normalizeDatabaseFieldValueForRead("a;A;b", Field("m", "multi_select")), Json::array({"a", "b"}));
}

TEST(FieldValuesTest, ApplyingValuesToANote) {
  databaseConfig db;
  db.Fields = {Field("title", "title"), Field("cover", "cover"), Field("score", "number"), Field("stage", "select"),
               Field("calc", "formula", false)};
  const databaseTagCatalog catalog;
  model::Block doc = Note({{"title", "Old"}, {"score", 1}});
  // The score sits in both maps so that the removal further down can be seen in each of them.
  doc.UserProps = {{"score", 1}};

  // One call shows three empty or padded inputs: a blank title becomes "Untitled", a null cover
  // becomes empty text, and the select value loses its spaces. The title is mirrored in
  // SystemProps, the custom field "stage" in UserProps.
  ASSERT_TRUE(applyDatabaseValues(doc, Json{{"title", "  "}, {"cover", nullptr}, {"stage", " Doing "}}, catalog, db));
  EXPECT_EQ(doc.Properties["title"], "Untitled");
  EXPECT_EQ(doc.SystemProps["title"], "Untitled");
  EXPECT_EQ(doc.Properties["cover"], "");
  EXPECT_EQ(doc.UserProps["stage"], "Doing");
  // The written field now describes itself in the note's schema.
  EXPECT_EQ(doc.Properties["_property_schema"]["stage"]["type"], "select");
  EXPECT_EQ(doc.UserProps["_property_schema"]["stage"]["name"], "stage");

  // An empty number normalises to null, and writing null erases the key from both maps rather than
  // storing a null there.
  ASSERT_TRUE(applyDatabaseValues(doc, Json{{"score", ""}}, catalog, db));
  EXPECT_FALSE(doc.Properties.contains("score"));
  EXPECT_FALSE(doc.UserProps.contains("score"));

  struct Bad {
    Json values;
    std::string error;
  } bad[] = {
      {{{"nope", 1}}, "unknown field: nope"},
      {{{"calc", 1}}, "field is readonly: calc"},
      {{{"score", "many"}}, "field score expects number"},
  };
  // The cases cover the separate refusals: an id the database has no field for, a field that can't
  // be written, and a value that doesn't fit its type.
  for (const Bad& b : bad) {
    auto s = applyDatabaseValues(doc, b.values, catalog, db);
    ASSERT_FALSE(s) << b.values.dump();
    EXPECT_EQ(s.error().message, b.error);
  }
  // An empty set of values is a successful write, not an error.
  EXPECT_TRUE(applyDatabaseValues(doc, Json::object(), catalog, db));
}

TEST(FieldValuesTest, RecordValuesOfNoteFields) {
  databaseComputedProperties computed;
  // Tallies are looked up by document id, so these entries apply to the note because Note names it
  // "doc-1". No task tally is given, and the task count therefore reads 0 rather than being
  // absent.
  computed.cardCountByDoc["doc-1"] = 2;
  computed.backlinkTitlesByDoc["doc-1"] = {"Alpha"};
  const databaseTagCatalog catalog;
  model::Block doc = Note({{"title", " T "}, {"created", "2024"}, {"author", "me"}, {"stage", nullptr}});
  // The image statistics passed here are empty, which is why the cover field has nothing to fall
  // back on and comes back without a value.
  auto read = [&](const databaseFieldConfig& f) { return databaseRecordFieldValue(doc, catalog, {}, f, computed); };
  EXPECT_EQ(read(Field("title", "title")), Json("T"));
  // The flag follows from the card tally of 2; the note holds no property of that name.
  EXPECT_EQ(read(Field("hascards", "checkbox")), Json(true));
  EXPECT_EQ(read(Field("cardcount", "number")), Json(2));
  EXPECT_EQ(read(Field("backlinks", "multi_select")), Json::array({"Alpha"}));
  EXPECT_EQ(read(Field("taskcount", "number")), Json(0));
  // The type picks the source here, not the field's id: "made" finds the note's "created"
  // property, "who" finds "author", and a missing edit time reads as empty text.
  EXPECT_EQ(read(Field("made", "created_time")), Json("2024"));
  EXPECT_EQ(read(Field("edited", "last_edited_time")), Json(""));
  EXPECT_EQ(read(Field("who", "created_by")), Json("me"));
  EXPECT_FALSE(read(Field("cover", "cover")).has_value());
  // A writable field the note lacks is absent; a read-only one reads its default.
  EXPECT_FALSE(read(Field("owner2", "text")).has_value());
  databaseFieldConfig ro = Field("fixed", "text", false);
  ro.Default = "d";
  EXPECT_EQ(read(ro), Json("d"));
  // A property held as null reads through the field's type.
  EXPECT_EQ(read(Field("stage", "select")), Json(""));
}

TEST(FieldValuesTest, ImageStatistics) {
  auto block = [](std::string type, std::string markdown, Json props = Json::object()) {
    model::Block b;
    b.ID = "b" + markdown;
    b.Type = std::move(type);
    b.Markdown = std::move(markdown);
    b.Properties = std::move(props);
    return b;
  };
  model::Block doc = Note(Json::object());
  // A link without a leading "!" is no image, even when its target ends in .png, so this paragraph
  // adds nothing to the count.
  doc.Children.push_back(block("paragraph", "see [a link](https://x.org/a.png) here"));
  // Image syntax is enough to count, with no need for a file extension in the address.
  doc.Children.push_back(block("paragraph", "![](https://x.org/pic) tail"));
  model::Block nested = block("list", "");
  nested.Children.push_back(block("image", ""));  // an image block without a source counts
  doc.Children.push_back(nested);
  auto s = collectDatabaseDocumentStats(&doc);
  // One Markdown image plus the nested image block make 2. The block has no source, so it raises
  // the count without being able to supply FirstImage.
  EXPECT_EQ(s.ImageCount, 2);
  EXPECT_EQ(s.FirstImage, "https://x.org/pic");
  EXPECT_FALSE(s.HasExplicitCover);

  // A blank cover with an image block: the field reads the image, "hascover" stays false.
  model::Block covered = Note({{"cover", " "}});
  covered.Children.push_back(block("image", "", {{"url", "assets/p.webp"}}));
  auto cs = collectDatabaseDocumentStats(&covered);
  const databaseComputedProperties computed;
  EXPECT_EQ(databaseRecordFieldValue(covered, {}, cs, Field("cover", "cover"), computed), Json("assets/p.webp"));
  EXPECT_EQ(databaseRecordFieldValue(covered, {}, cs, Field("hascover", "checkbox"), computed), Json(false));

  EXPECT_EQ(firstDatabaseMarkdownImage("[x](https://a/b.png)"), "");
  // The surrounding quotes and the title after the address are both stripped, leaving the bare
  // address.
  EXPECT_EQ(firstDatabaseMarkdownImage("![x](\"https://a/b.png\" title)"), "https://a/b.png");
  // The image sits on a child of a text item that has no source itself, so the search must go down
  // into "children".
  EXPECT_EQ(firstDatabaseInlineImage(Json::array({Json{{"type", "text"}, {"children", Json::array({Json{
                                                                               {"src", "/api/assets/a.gif"}}})}}})),
            "/api/assets/a.gif");
  // Leading spaces go first, then the quoted part is taken and the words after the closing quote
  // are dropped.
  EXPECT_EQ(normalizeDatabaseImageValue("  'a.png' more"), "a.png");

  // Hostile nesting walks without recursion.
  Json deep = Json::array();
  // Points at the innermost array. Each array gets one element before the pointer moves into it
  // and is never appended to again, so no later growth can move the element it points into.
  Json* at = &deep;
  for (int i = 0; i < 20000; ++i) {
    at->push_back(Json{{"type", "text"}, {"children", Json::array()}});
    at = &(*at)[0]["children"];
  }
  // The structure is 20000 levels deep with no image, so the search has to reach the bottom before
  // it can answer with empty text.
  EXPECT_EQ(firstDatabaseInlineImage(deep), "");
}

TEST(FieldValuesTest, DocumentSchemasAndDiscoveredProperties) {
  Json schema = {{"stage", {{"type", "select"}, {"options", Json::array({"Todo", Json{{"name", "Done"}, {"color", "g"}}, ""})}}},
                 {"_hidden", {{"name", "H"}}},
                 {"icon", {{"name", "Icon"}}},
                 {"size", {{"name", "Size"}, {"type", "number"}}},
                 {"x", "not an object"}};
  model::Block a = Note({{"_property_schema", schema}, {"stage", "Todo"}, {"size", "3"}, {"icon", "i"}});
  // The second document declares the same schema but holds no values, which separates counting
  // declarations from finding a sample.
  model::Block b = Note({{"_property_schema", schema}});
  b.ID = "doc-2";

  auto f = databaseFieldForDocumentPropertySchema("stage", schema["stage"]);
  // This schema entry has no name, so the key serves as the field's name.
  EXPECT_EQ(f.Name, "stage");
  EXPECT_EQ(f.Type, "select");
  EXPECT_TRUE(f.Groupable);
  ASSERT_EQ(f.Options.size(), 2u);
  EXPECT_EQ(f.Options[0].ID, "todo");
  EXPECT_EQ(f.Options[1].Color, "g");
  // A schema entry that isn't an object still yields a field, with type "text".
  EXPECT_EQ(databaseFieldForDocumentPropertySchema("x", "junk").Type, "text");

  std::map<std::string, databaseDiscoveredPath> paths;
  collectDiscoveredProperties(&a, paths);
  collectDiscoveredProperties(&b, paths);
  // Keys starting with an underscore and reserved keys such as "icon" are skipped even though the
  // schema declares them.
  EXPECT_FALSE(paths.contains("note._hidden"));
  EXPECT_FALSE(paths.contains("note.icon"));
  ASSERT_TRUE(paths.contains("note.stage"));
  // Both documents declare "stage", so the count is 2, though only the first has a value and
  // supplies the sample.
  EXPECT_EQ(paths["note.stage"].Count, 2);
  EXPECT_EQ(paths["note.stage"].Sample, "Todo");
  EXPECT_EQ(paths["note.stage"].SampleDocs, (std::vector<std::string>{"doc-1", "doc-2"}));

  // Many documents and paths: four sample documents, the 80 most common paths.
  std::map<std::string, databaseDiscoveredPath> many;
  for (int d = 0; d < 6; ++d) {
    Json s = Json::object();
    // Document 0 declares p0 to p100, the other five only p0 to p89. That leaves 90 paths with
    // count 6 and 11 with count 1, so the cap of 80 cuts even among the most common ones.
    for (int k = 0; k <= 100; ++k) {
      if (k < 90 || d == 0) s["p" + std::to_string(k)] = Json{{"type", "text"}};
    }
    model::Block doc = Note({{"_property_schema", s}});
    doc.ID = "d" + std::to_string(d);
    collectDiscoveredProperties(&doc, many);
  }
  auto sorted = sortedDiscoveredPaths(many);
  ASSERT_EQ(sorted.size(), 80u);
  // Ninety paths tie at 6, and "note.p0" is the smallest of them as text.
  EXPECT_EQ(sorted[0].Path, "note.p0");
  EXPECT_EQ(sorted[0].Count, 6);
  // Count goes on to 6 while the list of sample documents stops at 4.
  EXPECT_EQ(sorted[0].SampleDocs.size(), 4u);

  databaseConfig db;
  db.Fields.push_back(Field("size", "number"));
  Json values = Json::object();
  addDocumentSchemaPropertyValues(values, &a, db);
  EXPECT_EQ(values, (Json{{"stage", "Todo"}}));  // "size" is a field; "icon" is reserved
  EXPECT_EQ(isReservedDocumentPropertyKey("card_note_source_color"), true);
  EXPECT_EQ(isReservedDocumentPropertyKey("stage"), false);
}

}  // namespace
}  // namespace tarnwick::database
