// The JSON forms of the PDF state records, from the fixture table
// testdata/pdf_state_records.json: each input decodes and writes back as its expected
// output (the input itself when none is given), key order, omitted empties, optional
// versus zero and null versus [] included.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "filesys/pdf_state/pdf_state_records.h"
#include "support/temp_dir.h"

namespace tarnwick::filesys {
namespace {

using RoundTrip = std::function<core::Result<core::OrderedJson>(const core::Json&)>;

// Builds a decode-then-encode function for one record type, so that a fixture can pick its type by
// name at run time. A failed decode hands its own error on, which lets the caller print the
// decoder's message.
template <class T>
RoundTrip roundTrip() {
  return [](const core::Json& j) -> core::Result<core::OrderedJson> {
    auto v = DecodePDFRecord<T>(j);
    if (!v) return core::Fail(v.error());
    return ToJSON(*v);
  };
}

// Maps the name in a fixture's "record" field to its round trip. The table is built on the first
// call and then reused. A fixture that names a type without an entry here fails the lookup
// assertion, so a new record type needs its own entry.
const std::map<std::string, RoundTrip>& records() {
  static const std::map<std::string, RoundTrip> m = {
      {"PDFAnnotation", roundTrip<PDFAnnotation>()},     {"PDFMindmapEdge", roundTrip<PDFMindmapEdge>()},
      {"PDFState", roundTrip<PDFState>()},               {"PDFViewerState", roundTrip<PDFViewerState>()},
      {"PDFMindmapStore", roundTrip<PDFMindmapStore>()}, {"PDFPropertiesState", roundTrip<PDFPropertiesState>()},
      {"PDFOutlineState", roundTrip<PDFOutlineState>()},
  };
  return m;
}

TEST(PDFStateRecords, FixturesRoundTripByteForByte) {
  const auto text = testing::ReadFile(std::filesystem::path(TARNWICK_TESTDATA) / "pdf_state_records.json");
  // The expected side is compared as encoded text, so the parse has to keep the key order written
  // in the fixture.
  auto cases = core::ParseOrderedJSON(text);
  ASSERT_TRUE(cases) << cases.error().message;
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    auto it = records().find(c["record"].get<std::string>());
    ASSERT_NE(it, records().end());
    // ToJSON sees just the decoded record, so the order of the record's own fields in the result
    // comes from ToJSON and not from the fixture's input.
    auto got = it->second(core::Json(c["in"]));
    ASSERT_TRUE(got) << got.error().message;
    const core::OrderedJson& want = c.contains("out") ? c["out"] : c["in"];
    EXPECT_EQ(core::EncodeJSON(*got), core::EncodeJSON(want));
  }
}

// One wrong value is enough to fail the whole decode, even when it sits deep inside a list or a
// keyed table. The large revision is 2^63, one above the int64 maximum of 9223372036854775807, and
// the last input is an array where an object is needed.
TEST(PDFStateRecords, MistypedKeysFailTheDecode) {
  struct Case {
    const char* json;
  } cases[] = {
      {R"({"resourceId":"r","revision":7})"},                 // the state's revision is text
      {R"({"resourceId":"r","annotations":[{"pageNumber":1.5}]})"},  // integers are whole
      {R"({"resourceId":"r","annotations":[{"points":{}}]})"},
      {R"({"resourceId":"r","properties":[1]})"},             // tables are objects
      {R"({"resourceId":"r","viewerState":{"autoOcrEnabled":"yes"}})"},
      {R"({"resourceId":"r","ocrStatus":{"1":{"pageNumber":"1"}}})"},
      {R"({"resourceId":"r","annotations":[{"revision":9223372036854775808}]})"},
      {R"([1])"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodePDFRecordText<PDFState>(c.json)) << c.json;
  }
}

TEST(PDFStateRecords, NullsAndUnknownKeysLeaveZeroValues) {
  auto s = DecodePDFRecordText<PDFState>(
      R"({"resourceId":"r","annotations":null,"mindmapRoot":null,"extra":{"x":1},"viewerState":{"autoOcrEnabled":null}})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->Annotations.has_value());
  EXPECT_FALSE(s->MindmapRoot.has_value());
  // The viewer state itself was given as an object, so it is present although its one key is null.
  // The assertion must come before the next line, which dereferences it.
  ASSERT_TRUE(s->ViewerState.has_value());
  EXPECT_FALSE(s->ViewerState->AutoOCREnabled.has_value());
}

}  // namespace
}  // namespace tarnwick::filesys
