// The render queue with a fake render whose jobs run until the test lets them finish:
// slots and the urgent slot, one slot for the ordinary renders of one PDF, priority and
// arrival order, reprioritise, cancel, and jobs that share a key each keeping their own
// slot and their own caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "pdfrender/job_queue.h"

namespace tarnwick::pdfrender {
namespace {

using namespace std::chrono_literals;
using pdfium::RenderedPage;
using pdfium::RenderedPagePtr;

// Named jobs whose work blocks until released; records which are inside their work.
class FakeRenders {
 public:
  RenderJob Job(const std::string& name, const std::string& hash, int page, int priority) {
    RenderJob j;
    j.ResourceHash = hash;
    j.Page = page;
    j.Width = 1530;
    j.Priority = priority;
    j.Run = [this, name](const core::Context&) -> core::Result<RenderedPagePtr> {
      std::unique_lock lock(mu_);
      inside_.insert(name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_.count(name) > 0; });
      inside_.erase(name);
      ++finished_;
      cv_.notify_all();
      auto page = std::make_shared<RenderedPage>();
      page->Bytes = name;
      return RenderedPagePtr(page);
    };
    return j;
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  void ReleaseAll(const std::vector<std::string>& names) {
    for (const auto& n : names) Release(n);
  }
  // The names inside their work, once `want` or after a wait.
  std::string WaitInside(const std::string& want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return joined() == want; });
    return joined();
  }

 private:
  std::string joined() const {
    std::string s;
    for (const auto& n : inside_) s += n;
    return s;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> inside_, released_;
  int finished_ = 0;
};

// One caller waiting in Enqueue on a thread of its own.
struct Caller {
  core::Context ctx = core::Context::Background().WithCancel();
  std::optional<core::Result<RenderedPagePtr>> result;
  std::thread thread;
};

class QueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::vector<std::string> all;
    for (auto& [n, c] : callers_) all.push_back(n);
    fake_->ReleaseAll(all);
    for (auto& [n, c] : callers_) {
      if (c->thread.joinable()) c->thread.join();
    }
    // A cancelled job's work may still be running on the queue's task.
    for (int i = 0; i < 2500 && queue_->RunningCount() > 0; ++i) std::this_thread::sleep_for(2ms);
  }
  // Queues a job and waits until the queue holds it.
  void Enqueue(const std::string& name, int page, int priority, const std::string& hash = "h") {
    auto c = std::make_unique<Caller>();
    const int before = queue_->PendingCount() + queue_->RunningCount();
    Caller* raw = c.get();
    RenderJob job = fake_->Job(name, hash, page, priority);
    c->thread = std::thread([this, raw, job] { raw->result = queue_->Enqueue(raw->ctx, job); });
    for (int i = 0; i < 500 && queue_->PendingCount() + queue_->RunningCount() == before; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    callers_[name] = std::move(c);
  }
  // Lets the job finish and waits for its caller's answer.
  core::Result<RenderedPagePtr> Finish(const std::string& name) {
    fake_->Release(name);
    return Join(name);
  }
  core::Result<RenderedPagePtr> Join(const std::string& name) {
    auto& c = *callers_.at(name);
    if (c.thread.joinable()) c.thread.join();
    return *c.result;
  }
  std::string Key(int page, const std::string& hash = "h") { return hash + ":" + std::to_string(page) + ":1530:0"; }

  std::shared_ptr<RenderJobQueue> queue_ = NewRenderJobQueue(2);
  std::unique_ptr<FakeRenders> fake_ = std::make_unique<FakeRenders>();
  std::map<std::string, std::unique_ptr<Caller>> callers_;
};

// Steps: "+n:page:prio[:hash]" queue job n (hash "h" unless given); "-n" let n finish; "xn" Cancel by n's key;
// "rn:prio" Reprioritize n's key; "gn" n's caller goes away; after each step, the jobs
// inside their work.
struct Scenario {
  const char* name;
  std::vector<std::pair<std::string, std::string>> steps;
};

TEST_F(QueueTest, Scenarios) {
  const std::vector<Scenario> cases = {
      {"urgent job takes the third slot",
       {{"+a:1:0", "a"}, {"+b:2:0:g", "ab"}, {"+c:3:0", "ab"}, {"+u:4:-100", "abu"}, {"-u", "ab"}, {"-a", "bc"}}},
      {"a second urgent job waits while one runs",
       {{"+a:1:0", "a"}, {"+b:2:0:g", "ab"}, {"+u:3:-100", "abu"}, {"+v:4:-100", "abu"}, {"-a", "bu"},
        {"-u", "bv"}}},
      {"with two running, one urgent, a new urgent job waits",
       {{"+a:1:0", "a"}, {"+u:2:-100", "au"}, {"+v:3:-100", "au"}, {"-a", "uv"}}},
      {"a cancelled urgent render frees the urgent slot while it finishes",
       {{"+a:1:0", "a"}, {"+u:2:-100", "au"}, {"+v:3:-100", "au"}, {"xu", "auv"}, {"-u", "av"}}},
      {"priority first, then arrival",
       {{"+a:1:0", "a"}, {"+b:2:0:g", "ab"}, {"+c:3:200:k", "ab"}, {"+d:4:50:l", "ab"}, {"+e:5:50:m", "ab"},
        {"-a", "bd"}, {"-b", "de"}, {"-d", "ce"}}},
      {"a job made urgent overtakes",
       {{"+a:1:0", "a"}, {"+b:2:0:g", "ab"}, {"+c:3:0", "ab"}, {"+d:4:0", "ab"}, {"rd:-100", "abd"}}},
      {"a pending job whose caller went away never runs",
       {{"+a:1:0", "a"}, {"+b:2:0:g", "ab"}, {"+c:3:0", "ab"}, {"gc", "ab"}, {"-a", "b"}, {"-b", ""}}},
      {"two running jobs with one key each hold a slot",
       {{"+a:1:0", "a"}, {"+b:1:-100", "ab"}, {"+c:2:0", "ab"}, {"-a", "bc"}}},
      {"a caller going away cancels only its own job of a shared key",
       {{"+a:1:0", "a"}, {"+b:2:0:g", "ab"}, {"+c:5:0:k", "ab"}, {"+d:5:0:k", "ab"}, {"gd", "ab"}, {"-a", "bc"},
        {"-b", "c"}}},
      // Two slow pages of one PDF leave the other slot to another PDF; an urgent render of
      // the first PDF still takes the urgent slot.
      {"the ordinary renders of one PDF hold one slot",
       {{"+a:1:0", "a"}, {"+b:2:50", "a"}, {"+o:1:200:g", "ao"}, {"+u:3:-100", "aou"}, {"-a", "ou"},
        {"-u", "bo"}, {"-b", "o"}}},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    TearDown();
    callers_.clear();
    queue_ = NewRenderJobQueue(2);
    fake_ = std::make_unique<FakeRenders>();
    std::map<std::string, int> pages;
    std::map<std::string, std::string> hashes;
    for (const auto& [step, want] : sc.steps) {
      SCOPED_TRACE(step);
      const std::string n = step.substr(1, 1);
      switch (step[0]) {
        case '+': {
          int page = 0, prio = 0;
          char c1, c2, c3;
          std::string hash;
          std::istringstream in(step.substr(2));
          in >> c1 >> page >> c2 >> prio;
          if (!(in >> c3 >> hash)) hash = "h";
          pages[n] = page;
          hashes[n] = hash;
          Enqueue(n, page, prio, hash);
          break;
        }
        case '-':
          Finish(n);
          break;
        case 'x':
          EXPECT_TRUE(queue_->Cancel(Key(pages[n], hashes[n])));
          break;
        case 'r':
          EXPECT_TRUE(queue_->Reprioritize(Key(pages[n], hashes[n]), std::stoi(step.substr(3))));
          break;
        case 'g':
          callers_.at(n)->ctx.Cancel();
          Join(n);
          break;
      }
      EXPECT_EQ(fake_->WaitInside(want), want);
      // A job leaves the running table just after its work returns.
      for (int i = 0; i < 2500 && queue_->RunningCount() != static_cast<int>(want.size()); ++i) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(queue_->RunningCount(), static_cast<int>(want.size()));
    }
  }
}

TEST_F(QueueTest, AnswersOfCancelledAndAbandonedJobs) {
  Enqueue("a", 1, 0);
  Enqueue("b", 2, 0, "g");
  Enqueue("c", 3, 0);
  ASSERT_EQ(fake_->WaitInside("ab"), "ab");
  // A waiting job cancelled by key answers "context canceled" at once.
  EXPECT_TRUE(queue_->Cancel(Key(3)));
  auto c = Join("c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "context canceled");
  // A running one too, though its work goes on until it returns; twice is once.
  EXPECT_TRUE(queue_->Cancel(" " + Key(1) + " "));
  EXPECT_FALSE(queue_->Cancel(Key(1)));
  auto a = Join("a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "context canceled");
  EXPECT_EQ(fake_->WaitInside("ab"), "ab");
  // The caller that goes away gets its own context's error; its job's deadline too.
  callers_.at("b")->ctx.Cancel(core::MakeError("deadline passed", std::string(core::kDeadline)));
  auto b = Join("b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "deadline passed");

  EXPECT_FALSE(queue_->Cancel(""));
  EXPECT_FALSE(queue_->Cancel(Key(9)));
  EXPECT_FALSE(queue_->Reprioritize(Key(9), -5));
  EXPECT_FALSE(queue_->Reprioritize("", -5));
}

TEST_F(QueueTest, ReprioritizeOnlyLowers) {
  Enqueue("a", 1, 0);
  Enqueue("b", 2, 0);
  Enqueue("c", 3, 10);
  EXPECT_FALSE(queue_->Reprioritize(Key(3), 20));
  EXPECT_FALSE(queue_->Reprioritize(Key(3), 10));
  EXPECT_TRUE(queue_->Reprioritize(Key(3), 5));
  EXPECT_TRUE(queue_->Reprioritize(Key(1), -1));  // a running job counts as urgent now
  EXPECT_FALSE(queue_->Reprioritize(Key(1), -1));
}

TEST_F(QueueTest, CancelResourceExceptKeepsChosenPagesAndOtherPDFs) {
  Enqueue("a", 2, 0);
  Enqueue("b", 3, 0);
  Enqueue("c", 4, 0);
  Enqueue("o", 2, 0, "other");
  ASSERT_EQ(fake_->WaitInside("ao"), "ao");
  EXPECT_EQ(queue_->CancelResourceExcept(" h ", {{3, true}, {4, false}}), 2);
  EXPECT_FALSE(Join("a"));  // running, page 2: cancelled
  EXPECT_FALSE(Join("c"));  // pending, page 4: cancelled
  // The cancelled render still holds its slot until its work returns.
  EXPECT_EQ(fake_->WaitInside("ao"), "ao");
  fake_->Release("a");
  EXPECT_EQ(fake_->WaitInside("bo"), "bo");
  EXPECT_TRUE(Finish("b"));
  EXPECT_TRUE(Finish("o"));
  EXPECT_EQ(queue_->CancelResourceExcept("", {}), 0);
}

TEST_F(QueueTest, InvalidJobsNeverEnterTheQueue) {
  RenderJob no_page = fake_->Job("z", "h", 0, 0);
  RenderJob no_work;
  no_work.Page = 1;
  for (const auto& job : {no_page, no_work}) {
    auto r = queue_->Enqueue(core::Context::Background(), job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid render job");
  }
  EXPECT_EQ(queue_->PendingCount() + queue_->RunningCount(), 0);
}

TEST(RenderJobKey, FormAndPage) {
  RenderJob j;
  j.ResourceHash = "  abc ";
  j.Page = 3;
  j.Width = 1530;
  EXPECT_EQ(renderJobKey(j), "abc:3:1530:0");
  EXPECT_EQ(renderJobKeyPage("abc:3:1530:0"), 3);
  EXPECT_EQ(renderJobKeyPage("abc"), 0);
  EXPECT_EQ(renderJobKeyPage("abc:x:1"), 0);
}

}  // namespace
}  // namespace tarnwick::pdfrender
