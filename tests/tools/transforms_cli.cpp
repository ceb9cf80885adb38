// A small command-line driver of the lossless transforms, for the Python property tests and the
// benchmark.
//
//   tool_transforms_cli COMMAND < input > output
//   tool_transforms_cli --time RUNS COMMAND < input     prints "{best seconds} {output bytes}"
//   tool_transforms_cli --batch COMMAND < inputs        many inputs in one process
//
// A batch is a sequence of frames "{byte length}\n{bytes}", on stdin one per input and on stdout
// one per output (an error's output is its message prefixed with "error: ").
//
// Commands that rewrite stdin: fold_json, unfold_json, dict_json, undict_json, compact_schema,
// fold_log, unfold_log, compact_logs, compact_diff_keep, compact_diff_drop, and dict_json_literal
// (the literal rewrite that serialises every subtree, the benchmark's baseline).
// Commands that answer "1" or "0": fold_json_round_trips, dict_json_round_trips,
// fold_log_round_trips (each transforms stdin and checks its own round trip).
// log_vars writes one "begin end" line per variable of stdin, as byte offsets.
// A transform error goes to stderr with exit status 1; a usage error exits with status 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "json_dict_reference.h"
#include "match/log_vars.h"
#include "transforms/diff.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"
#include "transforms/log_fold.h"
#include "transforms/logs.h"
#include "transforms/schema.h"

namespace {

using namespace nimbrel;

struct Outcome {
  std::string text;
  bool ok = true;  // false: `text` is an error message
};

template <typename R>
Outcome from_result(R r) {
  if (!r) return {r.error().message, false};
  return {std::move(*r), true};
}

std::string log_vars(std::string_view in) {
  std::string out;
  match::for_each_log_var(in, [&](match::VarMatch m) {
    out += std::to_string(m.begin) + " " + std::to_string(m.end) + "\n";
  });
  return out;
}

std::optional<Outcome> run_command(std::string_view command, const std::string& in) {
  if (command == "fold_json") return from_result(json_fold::fold_json(in));
  if (command == "unfold_json") return from_result(json_fold::unfold_json(in));
  if (command == "dict_json") return from_result(json_dict::dict_json(in));
  if (command == "undict_json") return from_result(json_dict::undict_json(in));
  if (command == "dict_json_literal") return Outcome{testing::reference_dict_json(in)};
  if (command == "compact_schema") return from_result(schema::compact_schema(in, 1));
  if (command == "fold_log") return Outcome{log_fold::fold_log(in)};
  if (command == "unfold_log") return Outcome{log_fold::unfold_log(in)};
  if (command == "compact_logs") return Outcome{logs::compact(in)};
  if (command == "compact_diff_keep") return Outcome{diff::compact_diff(in, true)};
  if (command == "compact_diff_drop") return Outcome{diff::compact_diff(in, false)};
  if (command == "fold_json_round_trips") {
    auto folded = json_fold::fold_json(in);
    return Outcome{folded && json_fold::round_trips(in, *folded) ? "1" : "0"};
  }
  if (command == "dict_json_round_trips") {
    auto out = json_dict::dict_json(in);
    return Outcome{out && json_dict::round_trips(in, *out) ? "1" : "0"};
  }
  if (command == "fold_log_round_trips")
    return Outcome{log_fold::round_trips(in, log_fold::fold_log(in)) ? "1" : "0"};
  if (command == "log_vars") return Outcome{log_vars(in)};
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr, "usage: tool_transforms_cli [--time RUNS] COMMAND < input\n");
  return 2;
}

int timed(int runs, std::string_view command, const std::string& in) {
  double best = 1e300;
  size_t out_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto outcome = run_command(command, in);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!outcome) return usage();
    if (!outcome->ok) {
      std::fprintf(stderr, "%s\n", outcome->text.c_str());
      return 1;
    }
    out_bytes = outcome->text.size();
    if (took.count() < best) best = took.count();
  }
  std::printf("%.6f %zu\n", best, out_bytes);
  return 0;
}

std::optional<std::string> read_frame(std::istream& in) {
  size_t length;
  if (!(in >> length) || in.get() != '\n') return std::nullopt;
  std::string data(length, '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(length))) return std::nullopt;
  return data;
}

int batch(std::string_view command) {
  while (auto input = read_frame(std::cin)) {
    auto outcome = run_command(command, *input);
    if (!outcome) return usage();
    std::string out = outcome->ok ? std::move(outcome->text) : "error: " + outcome->text;
    std::cout << out.size() << '\n' << out;
  }
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 4 && std::string_view(argv[1]) == "--time") {
    int runs = std::atoi(argv[2]);
    if (runs < 1) return usage();
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return timed(runs, argv[3], in);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--batch") return batch(argv[2]);
  if (argc != 2) return usage();
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto outcome = run_command(argv[1], in);
  if (!outcome) return usage();
  if (!outcome->ok) {
    std::fprintf(stderr, "%s\n", outcome->text.c_str());
    return 1;
  }
  std::fwrite(outcome->text.data(), 1, outcome->text.size(), stdout);
  return 0;
}
