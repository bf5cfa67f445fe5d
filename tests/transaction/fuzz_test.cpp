// A seeded random generator over the JSON reader and the transaction binder, the way the
// route feeds them: text (well-formed, mangled or hostile) -> ParseJSON with the request
// limit -> TransactionFromJSON -> validation -> the appliers on a small document ->
// normalisation and the store's encoding. Nothing may crash, and what passes one step
// must survive the round trips the stores rely on.
//
// Runs for TARNWICK_FUZZ_SECONDS (default 20) from TARNWICK_FUZZ_SEED (default fixed, so
// a failure found here repeats: the same seed replays the same inputs in the same order).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <fmt/core.h>

#include "core/json.h"
#include "model/block_tree.h"
#include "model/normalize.h"
#include "model/transaction.h"
#include "transaction/appliers.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

using core::Json;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(0, 99) < percent; }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) { return items[static_cast<std::size_t>(Int(0, N - 1))]; }

  std::string Id() {
    static const char* const ids[] = {"D", "A", "B", "B1", "C", "X", "Y", "", "D", "../x",
                                      "a b", "\u00e9", "notebook-1", "B"};
    if (Chance(10)) return RandomText(Int(0, 12));
    return Pick(ids);
  }

  std::string RandomText(int n) {
    static const char alphabet[] = "abcXYZ019 -_./\\\"'<>&\n\t\x01\xc3\xa9\xe2\x80\xa8\xff";
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[Int(0, sizeof alphabet - 2)];
    return s;
  }

  Json Number() {
    switch (Int(0, 7)) {
      case 0: return std::numeric_limits<int64_t>::max();
      case 1: return std::numeric_limits<int64_t>::min();
      case 2: return std::numeric_limits<uint64_t>::max();
      case 3: return Int(-3, 10);
      case 4: return 1.5;
      case 5: return 9.3e18;
      case 6: return -0.0;
      default: return Int(0, 1000000);
    }
  }

  Json Scalar() {
    switch (Int(0, 4)) {
      case 0: return nullptr;
      case 1: return Chance(50);
      case 2: return Number();
      default: return RandomText(Int(0, 8));
    }
  }

  // Any value; `depth` levels at most.
  Json Value(int depth) {
    if (depth <= 0 || Chance(40)) return Scalar();
    if (Chance(50)) {
      Json a = Json::array();
      for (int i = Int(0, 3); i > 0; --i) a.push_back(Value(depth - 1));
      return a;
    }
    Json o = Json::object();
    for (int i = Int(0, 3); i > 0; --i) o[RandomText(Int(0, 4))] = Value(depth - 1);
    return o;
  }

  // Right type most of the time, anything now and then.
  Json Typed(Json right) { return Chance(8) ? Value(2) : std::move(right); }

  Json Block(int depth) {
    static const char* const types[] = {"paragraph", "heading", "code", "doc", "list", ""};
    Json b = Json::object();
    if (Chance(90)) b["id"] = Typed(Id());
    if (Chance(70)) b["type"] = Typed(Pick(types));
    if (Chance(30)) b["content"] = Typed(Json::array({{{"type", "text"}, {"text", RandomText(5)}}}));
    if (Chance(30)) b["properties"] = Typed(Value(3).is_object() ? Value(3) : Json::object());
    if (Chance(10)) b["attrs"] = Typed(Json::object({{"color", "red"}}));
    if (Chance(10)) b["revision"] = Number();
    if (Chance(10)) b["childrenIds"] = Typed(Json::array({Id(), Id()}));
    if (depth > 0 && Chance(30)) {
      Json children = Json::array();
      for (int i = Int(0, 2); i > 0; --i) children.push_back(Block(depth - 1));
      b["children"] = Typed(std::move(children));
    }
    return b;
  }

  // A chain of blocks `depth` levels deep, for the tree limit.
  Json DeepBlock(int depth) {
    Json leaf = {{"id", "deep-leaf"}, {"type", "paragraph"}};
    for (int i = 0; i < depth; ++i) {
      Json parent = {{"id", fmt::format("deep-{}", i)}, {"type", "paragraph"}};
      parent["children"] = Json::array();
      parent["children"].push_back(std::move(leaf));
      leaf = std::move(parent);
    }
    return leaf;
  }

  Json Op() {
    Json op = Json::object();
    const auto& actions = model::kOperationActions;
    if (Chance(95)) {
      op["action"] = Typed(Chance(95) ? std::string(actions[static_cast<std::size_t>(
                                            Int(0, actions.size() - 1))])
                                      : RandomText(4));
    }
    if (Chance(90)) op["opId"] = Typed(fmt::format("op-{}", Int(0, 1 << 20)));
    if (Chance(90)) op["id"] = Typed(Id());
    if (Chance(60)) op["parentID"] = Typed(Id());
    if (Chance(30)) op["previousID"] = Typed(Id());
    if (Chance(20)) op["nextID"] = Typed(Id());
    if (Chance(70)) op["baseRevision"] = Chance(80) ? Json(Int(0, 5)) : Number();
    if (Chance(40)) op["block"] = Chance(3) ? DeepBlock(Int(1, core::kMaxBlockDepth + 2)) : Block(3);
    if (Chance(20)) op["attrs"] = Typed(Value(3).is_object() ? Value(3) : Json::object({{"k", Value(3)}}));
    if (Chance(10)) op["properties"] = Typed(Json::object({{"title", RandomText(4)}}));
    if (Chance(10)) op["data"] = Typed(RandomText(6));
    if (Chance(5)) op["docId"] = Typed(Id());
    return op;
  }

  Json Transaction() {
    Json tx = Json::object();
    if (Chance(80)) tx["docId"] = Typed(Id());
    if (Chance(50)) tx["id"] = Typed(RandomText(6));
    Json ops = Json::array();
    for (int i = Int(0, 4); i > 0; --i) ops.push_back(Op());
    tx["doOperations"] = Typed(std::move(ops));
    if (Chance(20)) tx["undoOperations"] = Typed(Json::array({Op()}));
    if (Chance(20)) tx["baseVersions"] = Typed(Json::object({{Id(), RandomText(3)}}));
    return tx;
  }

  // Some text a client could send.
  std::string Text() {
    switch (Int(0, 9)) {
      case 0: {
        // Hostile nesting around the request limit, or far past it.
        const int depth = Chance(50) ? core::kMaxRequestJSONDepth + Int(-2, 2) : Int(1000, 100000);
        const bool arrays = Chance(50);
        std::string s;
        for (int i = 0; i < depth; ++i) s += arrays ? "[" : "{\"k\":";
        s += "1";
        if (Chance(80)) {
          for (int i = 0; i < depth; ++i) s += arrays ? ']' : '}';
        }
        return s;
      }
      case 1:
        return RandomText(Int(0, 40));
      case 2: case 3: case 4:
        return Mangle(core::EncodeJSON(Transaction()));
      default:
        return core::EncodeJSON(Transaction());
    }
  }

  std::string Mangle(std::string s) {
    static const char pieces[] = "[]{}\",:\\0123456789eE.-+ntfu\x00\xff";
    for (int n = Int(1, 4); n > 0 && !s.empty(); --n) {
      const std::size_t at = static_cast<std::size_t>(Int(0, static_cast<int>(s.size()) - 1));
      switch (Int(0, 4)) {
        case 0: s[at] = pieces[Int(0, sizeof pieces - 2)]; break;
        case 1: s.insert(at, 1, pieces[Int(0, sizeof pieces - 2)]); break;
        case 2: s.erase(at, static_cast<std::size_t>(Int(1, 8))); break;
        case 3: s.insert(at, s.substr(at, static_cast<std::size_t>(Int(1, 16)))); break;
        default: s.resize(at); break;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// How far the inputs got, so that a generator gone blind shows in the log.
struct Reach {
  uint64_t parsed = 0, bound = 0, applied = 0, stored = 0;
};

// What one input must survive; the failures name the step.
void RunOne(const std::string& text, const model::Block& base, Reach& reach) {
  auto parsed = core::ParseJSON(text, core::kMaxRequestJSONDepth);
  if (!parsed) return;
  ++reach.parsed;
  // The writer takes back everything the reader accepted, exactly.
  auto encoded = core::TryEncodeJSON(*parsed);
  ASSERT_TRUE(encoded) << "encode: " << encoded.error().message;
  auto again = core::ParseJSON(*encoded);
  ASSERT_TRUE(again) << "reparse: " << again.error().message;
  ASSERT_EQ(*again, *parsed) << "round trip changed the value";

  auto tx = model::TransactionFromJSON(*parsed);
  if (!tx) return;
  ++reach.bound;
  // The binder reads back what it writes.
  auto tx_text = core::TryEncodeJSON(model::TransactionToJSON(*tx));
  ASSERT_TRUE(tx_text) << tx_text.error().message;
  auto tx_json = core::ParseJSON(*tx_text);
  ASSERT_TRUE(tx_json) << tx_json.error().message;
  ASSERT_TRUE(model::TransactionFromJSON(*tx_json)) << *tx_text;

  model::Block doc = model::CloneBlock(base);
  for (model::Operation& op : tx->DoOperations) {
    if (!model::ValidateOperation(op)) continue;
    if (applyOperation(doc, op)) ++reach.applied;
    // The worker refuses a tree past the limit before anything walks it further.
    if (model::BlockTreeDepth(doc) > core::kMaxBlockDepth) return;
  }
  model::NormalizeDocument(&doc);
  auto stored = model::TryEncodeBlockIndent(doc);
  if (!stored) return;  // refused by the writer: the stores would not write it either
  ++reach.stored;
  auto back = model::ParseBlock(*stored);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(model::SameEncoding(*back, doc)) << "stored document reads back differently";
}

TEST(TransactionFuzz, ReaderAndBinderSurviveRandomInput) {
  const uint64_t seed = EnvNumber("TARNWICK_FUZZ_SEED", 20261216);
  const auto budget = std::chrono::seconds(EnvNumber("TARNWICK_FUZZ_SECONDS", 20));
  model::Block base = testutil::MakeDoc("D", {{"A"}, {"B", {{"B1"}}}, {"C"}});
  model::NormalizeLoadedDocument(&base);

  Gen gen(seed);
  const auto end = std::chrono::steady_clock::now() + budget;
  uint64_t n = 0;
  Reach reach;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = gen.Text();
    RunOne(text, base, reach);
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << fmt::format("seed {} input #{} ({} bytes): {}", seed, n, text.size(),
                                   text.substr(0, 400));
      return;
    }
    ++n;
  }
  std::printf("%s\n", fmt::format("fuzz: seed {}, {} inputs in {}s: {} parsed, {} bound, {} "
                                   "operations applied, {} documents stored",
                                   seed, n, budget.count(), reach.parsed, reach.bound,
                                   reach.applied, reach.stored)
                           .c_str());
  EXPECT_GT(reach.applied, 0u) << "the generator no longer reaches the appliers";
}

}  // namespace
}  // namespace tarnwick::transaction
