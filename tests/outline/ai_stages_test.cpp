// The outline's AI stages on their own: the payloads they send (one byte for byte), how
// strict their reply readers are, and what they keep of an answer: merged page summaries,
// candidates from summaries and page chunks, the title lists and the agent's review set
// and merge.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/json.h"
#include "outline/ai_correction.h"
#include "outline/ai_page_summaries.h"
#include "outline/ai_title_list.h"
#include "outline/page_chunks.h"
#include "outline/summary_candidates.h"
#include "support/fake_endpoint.h"

namespace tarnwick::outline {
namespace ai_stages_test {

using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;

// Builds a chat completion reply whose choices array holds one assistant message. Going through
// the JSON dump escapes the quotes, newlines and fences in the content, so tests can pass the
// model's raw answer text.
std::string completion(std::string_view content) {
  core::Json j = {{"choices", {{{"message", {{"role", "assistant"}, {"content", std::string(content)}}}}}}};
  return j.dump();
}

// The request is normalised before it is returned, so each stage sees its settings as a real run
// would. A test that needs another provider sets it on the result, after normalisation.
pdfAutoOutlineGenerateRequest requestFor(const std::string& base_url, std::string language = "zh-CN") {
  pdfAutoOutlineGenerateRequest r;
  r.UseAI = true;
  r.Language = std::move(language);
  r.AI.BaseURL = base_url;
  r.AI.Model = "outline-model";
  r.AI.APIKey = "tw-test-key";
  return normalizePDFAutoOutlineRequest(r);
}

// A rule-made summary, the starting state that the AI stages improve on. The page number in the
// summary text lets merge tests tell which page a kept summary came from, and the AIInput argument
// decides whether the page has text to send.
pdfAutoOutlinePageSummary ruleSummary(int page, std::string input = "page text") {
  pdfAutoOutlinePageSummary s;
  s.Page = page;
  s.Summary = "rule summary " + std::to_string(page);
  s.Keywords = {"rule", "words"};
  s.PossibleTitle = "Rule Title";
  s.Evidence = {"rule evidence"};
  s.Source = "rule";
  s.AIInput = std::move(input);
  return s;
}

TEST(AIPayloads, APageSummaryBatchIsSentByteForByte) {
  FakeEndpoint ep([](const FakeRequest&, FakeConnection& c) {
    // The answer sits in a lower-case json fence and names page 3, the page that was sent. The
    // test therefore covers fence stripping and the reading of items and warnings as well as the
    // request.
    c.Reply(200, "application/json",
            completion("```json\n{\"items\":[{\"page\":3,\"summary\":\"AI summary\"}],\"warnings\":[\"w1\"]}\n```"));
  });
  pdfAutoOutlinePageSummary s;
  s.Page = 3;
  s.Summary = "rule summary";
  s.Keywords = {"not", "sent"};
  s.PossibleTitle = "第一章 总论";
  s.StartsNewTopic = true;
  s.ContinuesPreviousPage = true;  // not sent
  s.TopicShiftScore = 0.5;
  s.Evidence = {"e1"};
  s.AIInput = "  page <text> & more  ";
  pdfAutoOutlineAILimiterRegistry limiters;
  auto out = runPDFAutoOutlineAIPageSummaryBatch(core::Context::Background(), {s}, requestFor(ep.URL()), limiters);
  ASSERT_FALSE(out.error) << out.error->text();
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.items[0].Summary, "AI summary");
  EXPECT_EQ(out.warnings, std::vector<std::string>{"w1"});

  ASSERT_EQ(ep.Requests().size(), 1u);
  const auto req = ep.Requests()[0];
  EXPECT_EQ(req.target, "/chat/completions");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tw-test-key");
  // Parsed only to reach the messages. The checks on the start and end of the body run on the raw
  // text, because key order and number formatting are part of what is fixed here.
  auto body = core::ParseOrderedJSON(req.body);
  ASSERT_TRUE(body) << req.body;
  // The body: model, messages, then the temperature written out as 0.
  EXPECT_TRUE(req.body.starts_with(R"({"model":"outline-model","messages":[{"role":"system","content":"你是 PDF)"))
      << req.body;
  EXPECT_TRUE(req.body.ends_with(R"("}],"temperature":0})")) << req.body;
  const auto& messages = (*body)["messages"];
  ASSERT_EQ(messages.size(), 2u);
  const std::string system = messages[0]["content"];
  // Seven line breaks mean eight lines of instructions, the last of which is checked in full
  // below.
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 7);
  EXPECT_TRUE(system.ends_with("\n输出必须是严格 JSON，不要 Markdown，不要解释。"));
  EXPECT_EQ(messages[1]["role"], "user");
  // The user message is itself JSON with its keys in sorted order, and outputSchema is a string
  // inside it, which is why its quotes are escaped. The rule's keywords and its
  // continuesPreviousPage value are absent; the latter name appears only in the schema and the
  // list of required outputs.
  const std::string want =
      R"({"language":"zh-CN","mode":"page-summary-only",)"
      R"("outputSchema":"{\"items\":[{\"page\":5,\"summary\":\"...\",\"keywords\":[\"...\"],\"possibleTitle\":\"...\",)"
      R"(\"startsNewTopic\":true,\"continuesPreviousPage\":false,\"topicShiftScore\":0.82,\"evidence\":[\"...\"],)"
      R"(\"source\":\"ai_page_summary\"}],\"warnings\":[]}",)"
      R"("pages":[{"page":3,"requiredOutputPerPage":["summary","keywords","possibleTitle","startsNewTopic",)"
      R"("continuesPreviousPage","topicShiftScore","evidence"],"ruleEvidence":["e1"],)"
      R"("rulePossibleTitle":"第一章 总论","ruleStartsNewTopic":true,"ruleSummary":"rule summary",)"
      R"("ruleTopicShiftScore":0.5,"text":"page \u003ctext\u003e \u0026 more"}]})";
  // Compared as text, not as parsed JSON, so a change in key order, escaping or number format
  // fails the test even when the meaning stays the same.
  EXPECT_EQ(messages[1]["content"].get<std::string>(), want);
}

TEST(AIPayloads, TheOtherStagesSendTheirModesTemperaturesAndClaudeShape) {
  // The handler captures these by reference, so they are declared before the endpoint and outlive
  // it. The mutex covers handler calls made away from the test's own thread.
  std::vector<std::string> bodies;
  std::mutex mu;
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    {
      std::lock_guard lock(mu);
      bodies.push_back(r.body);
    }
    // The reply shape differs from the chat one: a content array of text blocks, with the model's
    // JSON as a string in the first. An empty items list is a valid answer for both stages.
    c.Reply(200, "application/json", R"({"content":[{"type":"text","text":"{\"items\":[]}"}]})");
  });
  auto req = requestFor(ep.URL());
  // Set after normalisation. It changes the body to one with max_tokens and a user message first,
  // so the payload is read from messages[0] here and from messages[1] in the chat shape.
  req.AI.Provider = "claude";
  pdfAutoOutlineAILimiterRegistry limiters;
  pdfAutoOutlineCandidateLine c;
  c.LineIndex = 1;
  c.CleanTitle = "第1章 总论";
  c.PrintedPage = 2;
  c.Source = "heading_candidate";
  // Three decimals are sent for a score and two for a font size: 4.56789 goes out as 4.568 and
  // 12.125 as 12.13.
  c.Score = 4.56789;
  c.FontSize = 12.125;
  auto titles = runPDFAutoOutlineTitleListAI(core::Context::Background(), {c}, req, limiters);
  ASSERT_FALSE(titles.error) << titles.error->text();
  // The fields are title, page, level, line index, confidence and source. Line index 1 ties the
  // item to the candidate above, and its low confidence together with the missing level hint makes
  // it doubtful, without which the agent stage would send nothing.
  pdfAutoOutlineAIItem item{"第1章 总论", 2, 1, 1, 0.5, "heading_candidate"};
  auto fixed = runPDFAutoOutlineAgentCorrection(core::Context::Background(), {c}, {}, req, {item}, limiters);
  ASSERT_FALSE(fixed.error) << fixed.error->text();
  // The handler stores bodies in arrival order and the two stages run one after the other, so
  // index 0 is the title list and index 1 the agent correction.
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) {
    EXPECT_TRUE(b.starts_with(R"({"model":"outline-model","max_tokens":4096,"messages":[{"role":"user")")) << b;
  }
  EXPECT_TRUE(bodies[0].ends_with(R"(,"temperature":0.1})")) << bodies[0];
  EXPECT_TRUE(bodies[1].ends_with(R"(,"temperature":0})")) << bodies[1];
  // Two parses are needed because the payload is a JSON string inside the JSON body. Copying it
  // out with get keeps the text valid after the outer parsed value is gone.
  auto payload = core::ParseJSON(core::ParseJSON(bodies[0])->at("messages")[0]["content"].get<std::string>());
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["mode"], "layout-framework-first-outline-generation");
  EXPECT_TRUE((*payload)["outputSchema"].is_string());
  EXPECT_EQ((*payload)["rules"].size(), 13u);
  const auto& entry = (*payload)["titleList"][0];
  // Fields the candidate leaves unset are still sent, with empty or zero values. The role is not a
  // stored field: it is inferred from the candidate, here from the numbering in its title.
  EXPECT_EQ(entry.dump(),
            R"({"fontSize":12.13,"indent":0,"isBold":false,"layoutKind":"","layoutRole":"numbered-heading",)"
            R"("levelHint":0,"lineIndex":1,"page":2,"pagePosition":"","score":4.568,"source":"heading_candidate",)"
            R"("title":"第1章总论"})");  // cleaned: no blank between CJK characters
  auto agent = core::ParseJSON(core::ParseJSON(bodies[1])->at("messages")[0]["content"].get<std::string>());
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)["mode"], "outline-agent-correction");
  // The target is the context object itself, its candidate included.
  ASSERT_EQ((*agent)["targets"].size(), 1u);
  EXPECT_EQ((*agent)["targets"][0], (*agent)["contextItems"][0]);
  EXPECT_EQ((*agent)["targets"][0]["candidate"]["score"], 4.568);
}

TEST(AIReplies, OnlyALowerCaseJsonFenceIsStripped) {
  struct Case {
    const char* reply;
    bool ok;
  };
  // A fence with no label is accepted too; what fails is a capitalised label, text before or after
  // the JSON, or an items value that is an object instead of an array.
  const Case cases[] = {
      {R"({"items":[{"title":"A","page":1}],"warnings":["w"]})", true},
      {"```json\n{\"items\":[{\"title\":\"A\",\"page\":1}]}\n```", true},
      {"```\n{\"items\":[{\"title\":\"A\",\"page\":1}]}\n```", true},
      {"```JSON\n{\"items\":[{\"title\":\"A\",\"page\":1}]}\n```", false},
      {"Here it is: {\"items\":[]}", false},
      {"{\"items\":[]} trailing", false},
      {"{\"items\":{}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto items = parsePDFAutoOutlineAIResponse(c.reply);
    EXPECT_EQ(items.has_value(), c.ok);
    auto pages = parsePDFAutoOutlineAIPageSummaryResponse(c.reply);
    auto chunks = parsePDFAutoOutlineAIChunkCandidateResponse(c.reply);
    if (!c.ok) {
      // Each reader starts its error with its own stage name, so a warning built from it later
      // still tells which stage failed.
      EXPECT_TRUE(items.error().text().starts_with("AI output is not strict JSON: ")) << items.error().text();
      EXPECT_TRUE(pages.error().text().starts_with("AI page summary output is not strict JSON: "));
      EXPECT_TRUE(chunks.error().text().starts_with("AI page chunk output is not strict JSON: "));
    }
  }
  // A missing items key counts as an empty answer, unlike an items key of the wrong type, which is
  // an error.
  auto empty = parsePDFAutoOutlineAIResponse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(empty->warnings.empty());
}

TEST(AIPageSummaries, BatchesOfSixSkipPagesWithoutText) {
  std::vector<pdfAutoOutlinePageSummary> rule;
  // Page 4 holds only blanks and is dropped before batching. That leaves 13 pages: 1, 2, 3, 5, 6,
  // 7, then 8 to 13, then 14 alone, which is why index 3 of the first batch is page 5.
  for (int p = 1; p <= 14; ++p) rule.push_back(ruleSummary(p, p == 4 ? "  " : "text"));
  const auto batches = buildPDFAutoOutlineAIPageSummaryBatches(rule, 0);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 6u);
  EXPECT_EQ(batches[0][3].Page, 5);
  EXPECT_EQ(batches[1].size(), 6u);
  EXPECT_EQ(batches[2].size(), 1u);
}

TEST(AIPageSummaries, TheMergeKeepsRuleSummariesWhereTheAIGivesNothingUsable) {
  std::vector<pdfAutoOutlinePageSummary> rule = {ruleSummary(1), ruleSummary(2), ruleSummary(3)};
  // The odd source value shows that the merge writes its own source and does not copy the one from
  // the answer.
  auto ai = [](int page, std::string summary) {
    pdfAutoOutlinePageSummary s;
    s.Page = page;
    s.Summary = std::move(summary);
    s.Source = "whatever";
    return s;
  };
  auto p1 = ai(1, "  first   take ");
  p1.TopicShiftScore = 1.7;
  auto p1b = ai(1, "second take");
  p1b.TopicShiftScore = -0.2;
  // K1 repeats k1 when case is ignored and is dropped, and the list stops at eight entries, so k1
  // to k8 remain and nothing after them does.
  p1b.Keywords = {"k1", "K1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "abcdefghijklmnopqrstuvwxyz"};
  auto p2 = ai(2, "   ");  // blank: ignored
  auto p3 = ai(3, "third");
  p3.TopicShiftScore = 1.7;
  p3.StartsNewTopic = true;
  // Pages 0 and 9 have no rule summary to merge into, so they add nothing and the result keeps the
  // three rule pages in order.
  const auto merged = mergePDFAutoOutlineAIPageSummaries(rule, {ai(0, "zero"), p1, p1b, p2, p3, ai(9, "no rule page")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Summary, "second take");  // the later one for a page wins
  // Scores are clamped to the range 0 to 1: -0.2 becomes 0 here and page 3's 1.7 becomes 1.
  EXPECT_EQ(merged[0].TopicShiftScore, 0);
  EXPECT_EQ(merged[0].Keywords, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}));
  EXPECT_EQ(merged[0].Source, "ai_page_summary");
  EXPECT_EQ(merged[0].AIInput, "page text");
  EXPECT_EQ(merged[0].PossibleTitle, "Rule Title");  // filled from the rule
  EXPECT_EQ(merged[1].Summary, "rule summary 2");
  EXPECT_EQ(merged[1].Source, "rule");
  EXPECT_EQ(merged[2].TopicShiftScore, 1);
  // Page 3's answer has no keywords, so the rule's stay; an empty field never wipes out what the
  // rule found.
  EXPECT_EQ(merged[2].Keywords, rule[2].Keywords);
  EXPECT_TRUE(merged[2].StartsNewTopic);
}

TEST(AIPageSummaries, AFailedOrUnparsableBatchKeepsItsRuleSummariesWithAWarning) {
  FakeEndpoint ep([](const FakeRequest& r, FakeConnection& c) {
    // Batch one answers in a capitalised fence, batch two properly.
    if (r.body.find(R"(\"page\":1,)") != std::string::npos) {
      c.Reply(200, "application/json", completion("```JSON\n{\"items\":[]}\n```"));
    } else {
      c.Reply(200, "application/json", completion(R"({"items":[{"page":7,"summary":"AI seven"}]})"));
    }
  });
  std::vector<pdfAutoOutlinePageSummary> rule;
  // Eight pages make two batches, 1 to 6 and 7 to 8. The handler tells them apart by content,
  // looking for page 1 with escaped quotes because the payload is a string inside the body, so the
  // order of arrival does not matter.
  for (int p = 1; p <= 8; ++p) rule.push_back(ruleSummary(p));
  pdfAutoOutlineAILimiterRegistry limiters;
  const auto out = enhancePDFAutoOutlinePageSummariesWithAI(core::Context::Background(), rule, requestFor(ep.URL()),
                                                            limiters);
  ASSERT_EQ(out.summaries.size(), 8u);
  EXPECT_EQ(out.summaries[0].Source, "rule");
  EXPECT_EQ(out.summaries[6].Summary, "AI seven");
  // A failed batch gives one warning, not one for each of its six pages, and does not stop the
  // other batch from being merged.
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_TRUE(out.warnings[0].starts_with("AI 页摘要失败，已保留规则摘要：AI page summary output is not strict JSON"))
      << out.warnings[0];
}

// The source set here is what the candidate builders look for; the same summary marked as a rule
// summary yields no candidates.
pdfAutoOutlinePageSummary aiSummary(int page, std::string title, std::vector<std::string> keywords = {}) {
  pdfAutoOutlinePageSummary s;
  s.Page = page;
  s.Summary = "summary";
  s.PossibleTitle = std::move(title);
  s.Keywords = std::move(keywords);
  s.Source = "ai_page_summary";
  return s;
}

TEST(SummaryCandidates, DetailTitlesAreNewPerPageAndAtMostFourASummary) {
  const std::vector<std::string> six = {"3 Harbour Lights", "Mountain Passes", "River Crossings",
                                        "Desert Roads",     "Forest Trails",   "Coastal Paths"};
  // The last argument is the number of pages in the document. Six keywords are offered and only
  // the first four become candidates.
  auto details = pdfAutoOutlineDetailCandidatesFromPageSummaries({aiSummary(5, "", six)}, {}, {}, 10);
  ASSERT_EQ(details.size(), 4u);
  EXPECT_EQ(details[0].CleanTitle, "Harbour Lights");  // the leading number goes
  EXPECT_EQ(details[0].Source, "page_summary_detail");
  EXPECT_EQ(details[0].LevelHint, 2);
  EXPECT_EQ(details[0].Score, 3.45);
  // The PDF page index counts from zero and the printed page from one, so page 5 has index 4.
  EXPECT_EQ(details[0].SourcePdfPageIndex, 4);
  EXPECT_EQ(details[0].PrintedPage, 5);

  pdfAutoOutlineCandidateLine existing;
  existing.CleanTitle = "Harbour Lights";
  existing.PrintedPage = 5;
  auto again = pdfAutoOutlineDetailCandidatesFromPageSummaries(
      {aiSummary(5, "", {"Harbour Lights"}), aiSummary(6, "", {"Harbour Lights"})}, {existing}, {}, 10);
  // Duplicates are judged by page as well as title: the heading already on page 5 blocks the
  // repeat there, while the same words on page 6 are still a new candidate.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].PrintedPage, 6);

  // Only AI summaries of pages inside the document count.
  auto rule = aiSummary(5, "", six);
  rule.Source = "rule";
  EXPECT_TRUE(pdfAutoOutlineDetailCandidatesFromPageSummaries({rule, aiSummary(11, "", six), aiSummary(0, "", six)}, {},
                                                              {}, 10)
                  .empty());
  EXPECT_TRUE(pdfAutoOutlineCandidatesFromPageSummaries({rule}, {}, 10).empty());
}

TEST(SummaryCandidates, AStrongTopicShiftOpensATopicOnceAndNotOnAHeadedPage) {
  auto s = aiSummary(4, "第三章 海港");
  s.StartsNewTopic = true;
  s.TopicShiftScore = 0.9;
  // The summary for page 6 repeats the title but neither claims a new topic nor has a shift score,
  // so only page 4 yields a candidate.
  auto topics = pdfAutoOutlineCandidatesFromPageSummaries({s, aiSummary(6, "第三章 海港")}, {}, 10);
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].CleanTitle, "第三章海港");
  EXPECT_EQ(topics[0].Source, "page_summary_topic");
  EXPECT_EQ(topics[0].Score, 3.9);
  EXPECT_EQ(topics[0].Warnings, std::vector<std::string>{"来自 AI 页摘要的新主题候选，需要人工复核。"});

  pdfAutoOutlineCandidateLine heading;
  // The title differs from the summary's on purpose: a heading on the same page is enough to hold
  // the topic back, whatever it says.
  heading.CleanTitle = "第二章 山路";
  heading.PrintedPage = 4;
  heading.Source = "heading_candidate";
  EXPECT_TRUE(pdfAutoOutlineCandidatesFromPageSummaries({s}, {heading}, 10).empty());
}

TEST(TitleLists, RolesAndFrameworkMembership) {
  // The default title has no numbering, so the role must come from the source, the layout kind or
  // the level and font size.
  auto cand = [](std::string source, std::string kind, std::string title = "Harbour Lights") {
    pdfAutoOutlineCandidateLine c;
    c.CleanTitle = std::move(title);
    c.Source = std::move(source);
    c.LayoutKind = std::move(kind);
    c.PrintedPage = 3;
    return c;
  };
  // The source is weighed before the layout kind: a contents line marked as a header stays a
  // contents line, while a heading candidate with that same kind is noise.
  EXPECT_EQ(inferAutoOutlineCandidateLayoutRole(cand("toc_line", "header")), "toc-line");
  EXPECT_TRUE(isPDFAutoOutlineFrameworkCandidate("Harbour Lights", cand("toc_line", "header")));
  EXPECT_EQ(inferAutoOutlineCandidateLayoutRole(cand("heading_candidate", "header")), "layout-noise");
  EXPECT_EQ(inferAutoOutlineCandidateLayoutRole(cand("heading_candidate", "Layout-Title")), "layout-title");
  auto display = cand("heading_candidate", "");
  display.LevelHint = 1;
  display.FontSize = 20;
  EXPECT_EQ(inferAutoOutlineCandidateLayoutRole(display), "display-heading");
  // A display heading needs a score of at least 4 to join the framework: 3.9 is refused and 4 is
  // accepted.
  display.Score = 3.9;
  EXPECT_FALSE(isPDFAutoOutlineFrameworkCandidate("Harbour Lights", display));
  display.Score = 4;
  EXPECT_TRUE(isPDFAutoOutlineFrameworkCandidate("Harbour Lights", display));

  // Without a page a candidate is in neither list; a repeated framework key is sent once.
  auto pageless = cand("toc_line", "");
  // Both sources of a page number have to be cleared, the printed page and the PDF page index, for
  // the candidate to count as having no page.
  pageless.PrintedPage.reset();
  pageless.SourcePdfPageIndex = -1;
  // Differs from the plain title only in case and in a doubled blank, which the framework key
  // ignores.
  auto twice = cand("toc_line", "", "Harbour  lights");
  const auto framework = buildPDFAutoOutlineAIFrameworkTitleCandidates({pageless, cand("toc_line", ""), twice}, 0);
  EXPECT_EQ(framework.entries.size(), 1u);
  EXPECT_EQ(buildPDFAutoOutlineAITitleListCandidates({pageless}, 0).entries.size(), 0u);
}

TEST(TitleLists, AnOverlongListFallsBackToItsStrongEntriesOnlyWhenThereAreEnough) {
  // Both runs offer 1000 candidates against a limit of 900. With 350 strong ones only those are
  // sent; 250 are too few, so the list is cut to 900 with weaker entries included.
  for (const int strong : {350, 250}) {
    SCOPED_TRACE(strong);
    std::vector<pdfAutoOutlineCandidateLine> cands(1000);
    for (int i = 0; i < 1000; ++i) {
      auto& c = cands[i];
      c.LineIndex = i + 1;
      // Each title and page is distinct, so removing duplicates cannot shrink the list and the
      // counts below depend on the scores alone.
      c.CleanTitle = fmt::format("plain words {}", i);
      c.PrintedPage = i + 1;
      c.Source = "heading_candidate";
      c.LevelHint = 3;
      c.Score = i < strong ? 4.7 : 3;
    }
    const auto list = buildPDFAutoOutlineAITitleListCandidates(cands, 0);
    if (strong == 350) {
      EXPECT_EQ(list.entries.size(), 350u);
      // Narrowing to the strong entries leaves out 650 candidates without a warning; only the
      // plain cut reports one.
      EXPECT_TRUE(list.warnings.empty());
    } else {
      EXPECT_EQ(list.entries.size(), 900u);
      EXPECT_EQ(list.warnings,
                std::vector<std::string>{"标题候选超过 900 条，已截断给 AI；程序校验仍只接受可追溯标题。"});
    }
  }
}

TEST(AgentCorrection, ReviewSetMergeAndAppend) {
  std::vector<pdfAutoOutlineCandidateLine> cands(3);
  for (int i = 0; i < 3; ++i) {
    cands[i].LineIndex = i + 1;
    cands[i].Score = 5;
    cands[i].LevelHint = 1;
    cands[i].Source = "heading_candidate";
  }
  cands[2].LevelHint = 0;  // an unhinted heading
  std::vector<pdfAutoOutlineAIItem> items = {{"A", 1, 1, 1, 0.9, "heading_candidate"},
                                             {"B", 2, 1, 2, 0.67, "heading_candidate"},
                                             {"C", 3, 1, 3, 0.9, "heading_candidate"},
                                             {"D", 4, 1, 9, 0.9, "toc_line"}};
  EXPECT_EQ(selectPDFAutoOutlineAgentReviewLineIndexes(cands, items), (std::set<int>{2, 3}));
  // Nothing doubtful: no request at all.
  auto none = runPDFAutoOutlineAgentCorrection(core::Context::Background(), cands, {}, requestFor("http://127.0.0.1:1"),
                                               {items[0], items[3]});
  // The base URL has no endpoint behind it, so a request would have come back as an error.
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.items.empty());

  const std::vector<pdfAutoOutlineAIItem> corrections = {{"  Better B  ", 7, 7, 2, 1.2, "x"},
                                                         {"Best B", 7, 2, 2, 0.95, "x"},
                                                         {"", 0, 0, 1, 0.5, "x"},
                                                         {"Ghost", 1, 1, 42, 1, "x"}};
  const auto merged = mergePDFAutoOutlineAgentCorrections(items, corrections);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[1].Title, "Best B");
  EXPECT_EQ(merged[1].Level, 2);
  EXPECT_EQ(merged[1].Confidence, 0.95);
  EXPECT_EQ(merged[1].Page, 2);  // never the correction's
  EXPECT_EQ(merged[0].Title, "A");
  EXPECT_EQ(merged[0].Confidence, 0.9);  // never lowered
  // The first correction on its own: the title is trimmed, level 7 is held to 4, and a confidence
  // of 1.2, being out of range, leaves the old 0.67 in place.
  auto capped = mergePDFAutoOutlineAgentCorrections(items, {{"  Better B  ", 7, 7, 2, 1.2, "x"}});
  EXPECT_EQ(capped[1].Title, "Better B");
  EXPECT_EQ(capped[1].Level, 4);
  EXPECT_EQ(capped[1].Confidence, 0.67);

  const auto appended = appendMissingPDFAutoOutlineAIItems(
      items, {{"a", 1, 1, 77, 1, "x"}, {"New", 5, 1, 0, 1, "x"}, {"New", 5, 1, 0, 1, "x"}, {"Other", 6, 1, 3, 1, "x"}});
  ASSERT_EQ(appended.size(), 5u);
  EXPECT_EQ(appended[4].Title, "New");
}

TEST(PageChunks, AnswersBecomeTraceableScoredCandidates) {
  // The fields are index, first page, last page, summary count, candidate count and reason, so
  // this chunk covers pages 11 to 20.
  pdfAutoOutlinePlanPageChunk chunk{1, 11, 20, 3, 0, "candidate_coverage_low"};
  pdfAutoOutlinePageSummary p12 = ruleSummary(12, "Chapter 3 The Harbour\nboats come and go all day");
  pdfAutoOutlinePageSummary p13 = ruleSummary(13, "quiet streets of the old town");
  // The map holds pointers to the two summaries, which must stay alive while it is in use.
  pdfAutoOutlineUsableSummaries usable = {{12, &p12}, {13, &p13}};
  // The fields are title, page, level, confidence, evidence and reason. An answer is kept only if
  // its title or evidence can be found in the text of its page, ignoring case, and at most two are
  // kept for one page.
  std::vector<pdfAutoOutlineAIChunkCandidateItem> answers = {
      {"Chapter 3 The Harbour", 12, 7, 0.9, "", "opens a chapter"},
      {"Old Town Streets", 13, 0, 0, "quiet streets of the old town", ""},  // traced by its evidence
      {"Invented Title", 13, 0, 0.8, "", ""},                               // traced by nothing
      {"Harbour Walks", 25, 0, 0.8, "boats", ""},                           // outside the chunk
      {"Boats Come And Go", 12, 0, 0.5, "", ""},
      {"All Day Boats", 12, 0, 0.5, "boats come and go all day", ""},  // a third on page 12
  };
  const auto got = pdfAutoOutlineCandidatesFromChunkAIItems(chunk, usable, answers);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].CleanTitle, "Chapter 3 The Harbour");
  EXPECT_EQ(got[0].LevelHint, 4);
  // A confidence of 0.9 counts only as 0.82, the upper limit: 1.107 + 3.65 + 0.35 = 5.107.
  EXPECT_DOUBLE_EQ(got[0].Score, 5.107);  // 0.82 * 1.35 + 3.65 + 0.35 for the numbering
  EXPECT_EQ(got[0].Warnings,
            (std::vector<std::string>{"来自页块正文回退的新主题候选，需要人工复核。", "opens a chapter"}));
  EXPECT_EQ(got[1].CleanTitle, "Old Town Streets");
  // A confidence of 0 is replaced by 0.62 and does not pull the score down: 0.837 + 3.65 = 4.487.
  EXPECT_DOUBLE_EQ(got[1].Score, 4.487);  // 0.62 * 1.35 + 3.65
  EXPECT_EQ(got[1].RawText, "quiet streets of the old town");
  EXPECT_EQ(got[2].CleanTitle, "Boats Come And Go");
  EXPECT_EQ(got[2].Source, "page_chunk_topic");
  EXPECT_EQ(got[2].PrintedPage, 12);
  EXPECT_EQ(got[2].SourcePdfPageIndex, 11);

  // Two titles that compare equal on one page leave the higher score.
  auto low = got[2];
  low.Score = 4.0;
  auto high = got[2];
  high.CleanTitle = "boats come and go";
  high.Score = 4.5;
  // The weaker twin comes first in the input, so keeping the first one seen would fail here.
  // Titles are compared without regard to case, and the higher score leads the result.
  const auto kept = dedupePDFAutoOutlineChunkCandidates({low, got[0], high});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Score, 5.107);
  EXPECT_EQ(kept[1].Score, 4.5);
}

TEST(PageChunks, AtMostFortyEightRequestsAndNoneWithoutReadableText) {
  std::atomic<int> calls{0};
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) {
    ++calls;
    c.Reply(200, "application/json", completion(R"({"items":[]})"));
  });
  pdfAutoOutlineBuildPlan plan;
  std::vector<pdfAutoOutlinePageSummary> summaries;
  for (int i = 0; i < 60; ++i) {
    // Chunk i covers four pages from i * 4 + 1, and its one summary is for the second of them:
    // chunk 1 has pages 1 to 4 and a summary for page 2. Every chunk therefore has text to send,
    // and only the limit can stop a request.
    plan.FallbackChunks.push_back({i + 1, i * 4 + 1, i * 4 + 4, 1, 0, "candidate_coverage_low"});
    summaries.push_back(ruleSummary(i * 4 + 2));
  }
  pdfAutoOutlineAILimiterRegistry limiters;
  const auto req = requestFor(ep.URL());
  auto out = runPDFAutoOutlinePageChunkCandidateAI(core::Context::Background(), summaries, req, plan, limiters);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(calls, 48);
  EXPECT_EQ(out.warnings, std::vector<std::string>{"页块回退超过 48 批，已先处理前 48 批；建议先 OCR 或使用内置目录。"});

  for (auto& s : summaries) {
    // The input text is cleared and the summary becomes the notice that no reliable text was
    // extracted, which does not count as readable text.
    s.AIInput.clear();
    s.Summary = "未提取到可靠文本";
  }
  auto unread = runPDFAutoOutlinePageChunkCandidateAI(core::Context::Background(), summaries, req, plan, limiters);
  EXPECT_EQ(calls, 48);
  // The plan still has 60 chunks, yet the warning about the limit of 48 is absent: with nothing
  // readable this is the only one given.
  EXPECT_EQ(unread.warnings, std::vector<std::string>{"页块回退没有可读正文，未生成目录候选。"});

  // The chunk record keeps its own key order at the head of the sorted payload.
  summaries[0] = ruleSummary(2);
  // With one chunk left a single request goes out, so the last one recorded belongs to this call.
  plan.FallbackChunks.resize(1);
  (void)runPDFAutoOutlinePageChunkCandidateAI(core::Context::Background(), summaries, req, plan, limiters);
  const auto last = ep.Requests().back();
  // Stored as a std::string so that the text is copied before the temporary parsed body is
  // destroyed at the end of the statement.
  const std::string user = core::ParseJSON(last.body)->at("messages")[1]["content"];
  EXPECT_TRUE(user.starts_with(R"({"chunk":{"index":1,"startPage":1,"endPage":4,"summaryCount":1,"candidateCount":0,)"
                               R"("reason":"candidate_coverage_low"},"language":"zh-CN","mode":"page-chunk-outline-)"
                               R"(candidate-extraction","outputSchema":")"))
      << user;
  EXPECT_NE(user.find(R"("pages":[{"continuesPreviousPage":false,"evidence":["rule evidence"],"page":2,)"),
            std::string::npos)
      << user;
}

}  // namespace ai_stages_test
}  // namespace tarnwick::outline
