// The assistant's history file over HTTP: layout, round trip, normalisation, the older
// record form and damaged records.
#include <gtest/gtest.h>

#include "api/ai/agent.h"
#include "api/workspace_fixture.h"
#include "core/base64.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;

class AgentHistoryTest : public WorkspaceTest {
 protected:
  // The file behind the routes. Tests read it to check what was saved and write it to set up
  // damaged records.
  fs::path File() const { return tmp_.path() / "data" / "storage" / "agent-history.md"; }
};

core::Json Msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

// The time line of a laid-out file, which the tests cannot know in advance.
std::string WithoutTime(const std::string& md) {
  // Only the first label is cut, which is the one in the file's head; the times of single
  // conversations further down stay and are compared. The newline is kept. The label must be
  // present: without it both positions are npos and the second substr throws.
  const auto at = md.find("更新时间：");
  const auto end = md.find('\n', at);
  return md.substr(0, at) + md.substr(end);
}

// A history that was never saved is not an error. The reply carries the same layout a saved file
// would have, made for the answer alone.
TEST_F(AgentHistoryTest, GetBeforeAnyPutIsEmptyAndWritesNothing) {
  auto r = Call("GET", "/api/agent/history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["messages"], core::Json::array());
  EXPECT_EQ(r.body["conversations"], core::Json::array());
  EXPECT_EQ(r.body["path"], File().string());
  const std::string md = r.body["markdown"];
  // The four newlines in a row are the blank lines around the removed time. With nothing stored,
  // the record is just an empty "messages" list, without a "conversations" key.
  EXPECT_EQ(WithoutTime(md),
            "# Kavrix 助手历史记录\n\n> 自动保存的 Agent 会话历史。刷新页面后会从这里恢复。\n\n\n\n"
            "<!-- agent-history-json:" + core::Base64Encode(R"({"messages":[]})") + " -->\n\n暂无历史记录。\n");
  // The time of the request, as an RFC 3339 time.
  const auto at = md.find("更新时间：") + std::string("更新时间：").size();
  EXPECT_TRUE(core::ParseRFC3339(md.substr(at, md.find('\n', at) - at)));
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(AgentHistoryTest, PutThenGetRoundTrips) {
  // The input needs each kind of normalising: padded text, a role in mixed case, a system message
  // to drop, and a conversation without id or updatedAt and with an empty title.
  core::Json body = {
      {"messages", {Msg("user", " 你好 <b>&</b> "), Msg(" Assistant ", "答复\n\n第二段"), Msg("system", "dropped")}},
      {"conversations",
       {{{"id", "c1"}, {"title", "旧话题"}, {"updatedAt", "yesterday"}, {"messages", {Msg("user", "q"), Msg("assistant", "a")}}},
        {{"title", ""}, {"messages", {Msg("user", "untitled")}}}}}};
  auto put = Call("PUT", "/api/agent/history", body);
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string file = tarnwick::testing::ReadFile(File());
  // The reply's markdown is the file byte for byte, so a client need not read it again after
  // saving.
  EXPECT_EQ(put.body["markdown"], file);

  const core::Json messages = {Msg("user", "你好 <b>&</b>"), Msg("assistant", "答复\n\n第二段")};
  // The second conversation takes its id from its place in the list, a set title for an untitled
  // one, and an empty string for the missing time.
  const core::Json conversations = {
      {{"id", "c1"}, {"title", "旧话题"}, {"updatedAt", "yesterday"}, {"messages", {Msg("user", "q"), Msg("assistant", "a")}}},
      {{"id", "conversation-2"}, {"title", "未命名对话"}, {"updatedAt", ""}, {"messages", {Msg("user", "untitled")}}}};
  EXPECT_EQ(put.body["messages"], messages);
  EXPECT_EQ(put.body["conversations"], conversations);

  // Fields in their declared order, "<", ">" and "&" escaped.
  const std::string record =
      R"({"messages":[{"role":"user","content":"你好 \u003cb\u003e\u0026\u003c/b\u003e"},)"
      R"({"role":"assistant","content":"答复\n\n第二段"}],"conversations":[{"id":"c1","title":"旧话题",)"
      R"("updatedAt":"yesterday","messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]},)"
      R"({"id":"conversation-2","title":"未命名对话","updatedAt":"","messages":[{"role":"user","content":"untitled"}]}]})";
  // The record is compared in Base64, so any change to key order or escaping alters it. The
  // readable part below keeps "<b>" unescaped, since the escapes belong to the record only. The
  // second conversation has an empty updatedAt and therefore gets no time line.
  EXPECT_EQ(WithoutTime(file),
            "# Kavrix 助手历史记录\n\n> 自动保存的 Agent 会话历史。刷新页面后会从这里恢复。\n\n\n\n"
            "<!-- agent-history-json:" + core::Base64Encode(record) + " -->\n\n"
            "## 当前对话\n\n### 用户\n\n你好 <b>&</b>\n\n### Kavrix 助手\n\n答复\n\n第二段\n\n"
            "## 历史对话\n\n### 旧话题\n\n更新时间：yesterday\n\n#### 用户\n\nq\n\n#### Kavrix 助手\n\na\n\n"
            "### 未命名对话\n\n#### 用户\n\nuntitled\n\n");

  auto get = Call("GET", "/api/agent/history");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body["markdown"], file);
  EXPECT_EQ(get.body["messages"], messages);
  EXPECT_EQ(get.body["conversations"], conversations);

  // Putting what came back changes nothing but the time.
  auto again = Call("PUT", "/api/agent/history", {{"messages", get.body["messages"]}, {"conversations", get.body["conversations"]}});
  // This works because the first save has already filled in the id and title and trimmed the
  // texts, so a second pass finds nothing left to normalise.
  EXPECT_EQ(WithoutTime(again.body["markdown"]), WithoutTime(file));
}

TEST_F(AgentHistoryTest, LimitsAndNumbering) {
  core::Json many = core::Json::array();
  // Messages m0 to m249; keeping the last 200 drops m0 to m49, so the first one left is m50.
  for (int i = 0; i < 250; ++i) many.push_back(Msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  core::Json convs = core::Json::array();
  // Conversations are cut from the other end: numbers 0 to 29 are kept, and 1 is then lost because
  // its only message is a system one, leaving 29.
  for (int i = 0; i < 35; ++i) {
    core::Json msgs = i == 1 ? core::Json{Msg("system", "only system")} : core::Json{Msg("user", "x")};
    // Number 2 has no id. It would be "conversation-3" by its place in the input, but only id0 is
    // kept before it, so it becomes "conversation-2". The title and time are longer than their
    // limits of 120 and 80.
    convs.push_back({{"id", i == 2 ? "" : "id" + std::to_string(i)}, {"messages", msgs},
                     {"title", std::string(130, 't')}, {"updatedAt", std::string(90, 'u')}});
  }
  // Five characters over the limit for one message. Unlike the chat route, which refuses text that
  // is too long, the history cuts it and saves the rest.
  const std::string long_content = std::string(120005, 'c');
  auto r = Call("PUT", "/api/agent/history", {{"messages", many}, {"conversations", convs}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["messages"].size(), 200u);
  EXPECT_EQ(r.body["messages"][0]["content"], "m50");  // the last 200
  const auto& kept = r.body["conversations"];
  ASSERT_EQ(kept.size(), 29u);  // the first 30, less the one left empty
  EXPECT_EQ(kept[0]["id"], "id0");
  EXPECT_EQ(kept[1]["id"], "conversation-2");  // numbered among the kept ones
  EXPECT_EQ(kept[1]["title"], std::string(120, 't'));
  EXPECT_EQ(kept[1]["updatedAt"], std::string(80, 'u'));

  r = Call("PUT", "/api/agent/history", {{"messages", {Msg("user", long_content), Msg("user", "   ")}}});
  ASSERT_EQ(r.body["messages"].size(), 1u);
  EXPECT_EQ(r.body["messages"][0]["content"], std::string(120000, 'c'));

  // Not the expected shape: nothing is written.
  const std::string before = tarnwick::testing::ReadFile(File());
  // The fault sits one level deeper each time: the body itself, the list of messages, then the
  // role of a single message. All three get the same general error.
  for (core::Json bad : {core::Json("text"), core::Json{{"messages", "x"}}, core::Json{{"messages", {{{"role", 1}}}}}}) {
    auto b = Call("PUT", "/api/agent/history", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, core::Json({{"ok", false}, {"error", "invalid request"}}));
  }
  EXPECT_EQ(tarnwick::testing::ReadFile(File()), before);
}

// Both replies are written as the JSON writer writes them: keys in their order, the
// writer's escapes, compact.
TEST_F(AgentHistoryTest, RepliesAreTheWritersTextOfWhatWasWritten) {
  // Gathers characters that JSON writers treat differently: quotes, a backslash, angle brackets, a
  // control byte, the two Unicode line separators, a character outside the basic plane and a tab.
  // It neither starts nor ends with whitespace, so trimming leaves it whole.
  const std::string tricky = "a \"q\" \\ <x> & \x01 \u2028 \u2029 😀 \t end";
  core::Json body = {{"messages", {Msg("user", tricky)}},
                     {"conversations", {{{"id", "c\"1"}, {"title", "<t>"}, {"messages", {Msg("assistant", tricky)}}}}}};
  // Goes around Call, which hands back a parsed body; this test compares the bytes of the replies.
  auto send = [&](const std::string& method, const std::string& payload) {
    tarnwick::testing::HttpRequest r;
    r.method = method;
    r.target = "/api/agent/history";
    r.body = payload;
    if (!payload.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return tarnwick::testing::Send("127.0.0.1", server_->port(), r);
  };
  // The empty payload has to come second. The check after the loop relies on it to show that a
  // save replaces the earlier history, even for the "conversations" it does not mention.
  for (const std::string& payload : {core::EncodeJSON(body), core::EncodeJSON(core::Json{{"messages", core::Json::array()}})}) {
    auto put = send("PUT", payload);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.Header("Content-Type"), "application/json; charset=utf-8");
    // The ordered parser keeps the keys as they were sent. Encoding the result again must give the
    // same bytes, which pins down escapes and spacing as well as order.
    auto parsed = core::ParseOrderedJSON(put.body);
    ASSERT_TRUE(parsed) << put.body.substr(0, 200);
    EXPECT_EQ(put.body, core::EncodeJSON(*parsed));
    const std::vector<std::string> keys{"ok", "markdown", "messages", "conversations", "path"};
    std::vector<std::string> got;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ((*parsed)["markdown"], tarnwick::testing::ReadFile(File()));

    auto get = send("GET", "");
    ASSERT_EQ(get.status, 200);
    auto read = core::ParseOrderedJSON(get.body);
    ASSERT_TRUE(read);
    EXPECT_EQ(get.body, core::EncodeJSON(*read));
    // Equal down to the time in the markdown, because reading returns the time stored by the save
    // and does not make a new one.
    EXPECT_EQ(get.body, put.body) << "the reply of the save differs from what reading gives";
  }
  auto r = Call("GET", "/api/agent/history");
  EXPECT_EQ(r.body["messages"], core::Json::array());
  EXPECT_EQ(r.body["conversations"], core::Json::array());
}

TEST_F(AgentHistoryTest, ReadsOlderAndDamagedRecords) {
  // The older form is a bare list instead of an object. The spaces around it, the upper-case role
  // and the system message show that it goes through the same normalising as a new record.
  const std::string legacy = core::Base64Encode(R"( [{"role":"USER","content":" a "},{"role":"system","content":"s"}] )");
  const std::string object = core::Base64Encode(R"({"messages":[{"role":"user","content":"x"}]})");
  struct Case {
    const char* name;
    std::string file;
    core::Json messages;
  } cases[] = {
      {"bare list of messages", "# t\n<!-- agent-history-json: " + legacy + " -->\n", {Msg("user", "a")}},
      {"comment removed", "# t\n\n## 当前对话\n\n### 用户\n\nhi\n", core::Json::array()},
      {"unterminated", "<!-- agent-history-json:" + object, core::Json::array()},
      {"not base64", "<!-- agent-history-json: ***not*** -->", core::Json::array()},
      {"not the record", "<!-- agent-history-json:" + core::Base64Encode("{\"messages\":5}") + " -->", core::Json::array()},
      // Only the first marker counts, even when a message quotes it later.
      {"quoted marker later", "<!-- agent-history-json:" + object + " -->\n<!-- agent-history-json:" + legacy + " -->",
       {Msg("user", "x")}},
  };
  for (const auto& c : cases) {
    // Written straight to disk, since the PUT route could not produce these files.
    tarnwick::testing::WriteFile(File(), c.file);
    auto r = Call("GET", "/api/agent/history");
    ASSERT_EQ(r.status, 200) << c.name;
    // The file comes back as it is even when its record is unusable. Messages are taken from the
    // record alone: the "comment removed" case shows "hi" in its text and still gives an empty
    // list.
    EXPECT_EQ(r.body["markdown"], c.file) << c.name;
    EXPECT_EQ(r.body["messages"], c.messages) << c.name;
    EXPECT_EQ(r.body["conversations"], core::Json::array()) << c.name;
  }
  // A file that exists but cannot be read is a 500.
  fs::remove(File());
  // A directory under the file's name exists but cannot be read as a file. The file has to be
  // removed first, as create_directory does not replace one.
  fs::create_directory(File());
  EXPECT_EQ(Call("GET", "/api/agent/history").status, 500);
}

}  // namespace
}  // namespace tarnwick::api::testing
