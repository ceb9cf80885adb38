// Concurrent calls into the engine from real threads (the Python binding serialises its callers on
// the interpreter lock, so only this test runs the engine truly in parallel): the first calls race
// to build the process-wide tokenizer and the compiled matchers, every later call races with the
// others on one filesystem store, and every thread sees exactly the results of a single thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "budget.h"
#include "codec.h"
#include "input.h"
#include "json/value.h"
#include "json/writer.h"
#include "pipeline.h"
#include "report.h"
#include "retrieval_reference.h"
#include "retrieval_store.h"
#include "transforms/redaction.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kRounds = 3;

// One call, reduced to text that compares by value: the output and the report (without timings),
// or the error.
using Call = std::function<std::string()>;

std::string describe(const Result<CompressionOutput>& out) {
  if (!out) return "error " + std::to_string(int(out.error().kind)) + ": " + out.error().message;
  CompressionReport report = out->report;
  for (auto& t : report.transforms) t.elapsed_micros.reset();
  return out->output + "\n" + json::to_compact(to_json(report));
}

std::string describe(const Result<std::string>& out) {
  return out ? "ok: " + *out : "error: " + out.error().message;
}

// Records whose messages are long enough that pruning markers pay off.
std::string records_document(int n) {
  std::string doc = "{\"records\":[";
  for (int i = 0; i < n; ++i) {
    if (i) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"level\":\"" + (i % 7 ? "info" : "error") +
           "\",\"message\":\"request " + std::to_string(i);
    for (int w = 0; w < 60; ++w) doc += " w" + std::to_string((i * 31 + w * 7) % 97);
    doc += "\"}";
  }
  return doc + "]}";
}

CompressionPolicy lossy_policy(const fs::path& root, bool inspect) {
  CompressionPolicy policy;
  policy.lossy = true;
  policy.lossy_ratio = 0.3;
  policy.inspect_only = inspect;
  policy.retrieval_path = root.string();
  policy.retrieval_namespace = "threads";
  return policy;
}

std::vector<Call> workload(const fs::path& root) {
  const std::string rows = records_document(40);
  const std::string few_rows = records_document(12);  // each stored item costs two fsyncs
  const std::string chat =
      R"({"messages": [{"role": "system", "content": "be brief"},
          {"role": "user", "content": "Authorization: Bearer abc.def-123 and sk-)" +
      std::string(24, 'Q') + R"("}]})";
  std::string logs;
  for (int i = 0; i < 150; ++i)
    logs += "worker " + std::to_string(i % 5) + " finished job " + std::to_string(i * 7) + " in " +
            std::to_string(i % 13) + " ms\n";
  CompressionPolicy toon;
  toon.encoding = Encoding::kToon;
  CompressionPolicy target;
  target.target_tokens = 40;

  auto run = [](std::string payload, InputFormat format, CompressionPolicy policy) -> Call {
    return [=] { return describe(compress(CompressionInput{payload, format}, policy)); };
  };
  std::vector<Call> calls = {
      run(rows, InputFormat::kJson, {}),
      run(rows, InputFormat::kJson, toon),
      run(rows, InputFormat::kJson, target),
      run(few_rows, InputFormat::kJson, lossy_policy(root, false)),
      run(rows, InputFormat::kJson, lossy_policy(root, true)),
      run(chat, InputFormat::kOpenaiJson, {}),
      run(logs, InputFormat::kPlainText, {}),
      run(logs, InputFormat::kCommandOutput, target),
      run("{\"a\":", InputFormat::kJson, {}),
      [=] { return describe(codec::decode(rows, codec::DecodeFormat::kAuto)); },
      [=] { return describe(codec::encode_toon(rows)); },
      [=] { return redact(chat).text; },
      [=] {
        auto ref = parse_retrieval_reference("[nimbrel:retrieve hash=" + std::string(64, 'A') +
                                             " namespace=threads]");
        return ref ? ref->hash + "/" + ref->namespace_name.value_or("") : ref.error().message;
      },
  };
  return calls;
}

// Runs every call kRounds times on each of kThreads threads, each in its own order, all starting
// at once. Returns the results per call, per thread.
std::vector<std::vector<std::string>> run_concurrently(const std::vector<Call>& calls) {
  std::vector<std::vector<std::string>> seen(calls.size());
  std::mutex seen_lock;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<size_t> order;
      for (int r = 0; r < kRounds; ++r)
        for (size_t i = 0; i < calls.size(); ++i) order.push_back(i);
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      start.arrive_and_wait();
      for (size_t i : order) {
        std::string result = calls[i]();
        std::lock_guard<std::mutex> guard(seen_lock);
        seen[i].push_back(std::move(result));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return seen;
}

class ConcurrentCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nimbrel_concurrency_" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The first calls of the process are among the concurrent ones: the tokenizer and the matchers are
// built while other threads wait for them.
TEST_F(ConcurrentCalls, GiveTheResultsOfOneThread) {
  const std::vector<Call> calls = workload(root_);
  const auto seen = run_concurrently(calls);
  ASSERT_NE(calls[3]().find("\"$nb_ref\""), std::string::npos) << "the lossy call drops nothing";
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string expected = calls[i]();
    ASSERT_EQ(seen[i].size(), size_t{kThreads * kRounds});
    for (const auto& got : seen[i]) EXPECT_EQ(got, expected) << "call " << i;
  }
}

TEST_F(ConcurrentCalls, StoreEveryDroppedItemOnce) {
  const std::vector<Call> calls = workload(root_);
  run_concurrently(calls);
  // Every entry in the namespace is complete and holds the bytes its name promises.
  RetrievalStore store = RetrievalStore::filesystem(root_);
  size_t entries = 0;
  for (const auto& file : fs::directory_iterator(root_ / "threads")) {
    const std::string name = file.path().filename().string();
    ASSERT_NE(name.front(), '.') << "a staging file was left behind: " << name;
    if (!name.ends_with(".bin")) continue;
    const std::string hash = name.substr(0, name.size() - 4);
    Retrieved r = store.retrieve(hash, "threads").value();
    ASSERT_EQ(r.status, RetrievalStatus::kFound) << name;
    EXPECT_EQ(hex_sha256(r.bytes), hash);
    ++entries;
  }
  EXPECT_GT(entries, 1u);
}

}  // namespace
}  // namespace nimbrel
