// Mutation fuzzing of model files: takes seed documents, mutates them (numbers made huge,
// negative, zero or non-numeric; arrays truncated and extended; members deleted, duplicated and
// swapped; values of another type; raw byte edits), loads each result and, when it loads, runs
// every query and prediction over a small matrix with missing, infinite and out-of-range values,
// then saves it again. A load error is a pass; an internal failure, a memory error or a saved
// model that does not read back is a finding; a crash, a hang or a leak ends the run with the
// document written beside the log (run under the sanitizers).
//
//   quorvel_model_fuzz --seeds DIR [--seed S] [--start I] [--count N] [--out DIR] [--quiet]
//
// File i of a run is a function of (S, i) alone, so "--start i --count 1" repeats it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tbb/global_control.h>

#include "model/features/augmented_matrix.h"
#include "model/file/model_file.h"
#include "model/loop/boosting_loop.h"
#include "model/model_record.h"
#include "model/predict/batch_predict.h"
#include "model/predict/prediction_matrix.h"
#include "model/predict/score_column.h"
#include "platform/failure.h"

extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace {

using quorvel::QuorvelModel;

// ---- A small JSON tree: numbers keep their text, so mutations can write any literal. ----
struct Json {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  std::string text;  // number literal, string contents (already escaped) or "true"/"false"
  std::vector<Json> items;
  std::vector<std::string> keys;  // object member names, parallel to items
};

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}
  Json parse() {
    Json v = value();
    ws();
    if (i_ != s_.size()) throw std::runtime_error("seed: trailing bytes");
    return v;
  }

 private:
  void ws() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) != nullptr) ++i_;
  }
  std::string str() {
    const std::size_t start = ++i_;
    while (s_.at(i_) != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    return s_.substr(start, i_++ - start);
  }
  Json value() {
    ws();
    Json v;
    const char c = s_.at(i_);
    if (c == '{' || c == '[') {
      v.kind = c == '{' ? Json::object : Json::array;
      ++i_;
      ws();
      const char close = c == '{' ? '}' : ']';
      if (s_.at(i_) == close) {
        ++i_;
        return v;
      }
      for (;;) {
        if (v.kind == Json::object) {
          ws();
          v.keys.push_back(str());
          ws();
          ++i_;  // ':'
        }
        v.items.push_back(value());
        ws();
        if (s_.at(i_++) == close) return v;
      }
    }
    if (c == '"') {
      v.kind = Json::string;
      v.text = str();
      return v;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && std::strchr(",]} \t\r\n", s_[i_]) == nullptr) ++i_;
    v.text = s_.substr(start, i_ - start);
    v.kind = v.text == "null" ? Json::null : (v.text == "true" || v.text == "false") ? Json::boolean : Json::number;
    return v;
  }
  const std::string& s_;
  std::size_t i_ = 0;
};

void write(const Json& v, std::string& out) {
  switch (v.kind) {
    case Json::null: out += "null"; break;
    case Json::boolean:
    case Json::number: out += v.text; break;
    case Json::string: out += '"' + v.text + '"'; break;
    case Json::array:
    case Json::object:
      out += v.kind == Json::array ? '[' : '{';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k > 0) out += ',';
        if (v.kind == Json::object) out += '"' + v.keys[k] + "\":";
        write(v.items[k], out);
      }
      out += v.kind == Json::array ? ']' : '}';
  }
}

// ---- Randomness: splitmix64, seeded per file. ----
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Small integers name features, virtual ones included (the seeds have four to eight columns).
const char* const kNumbers[] = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "-1", "-2", "255", "256", "65534", "65535", "65536", "4294967294", "4294967295",
    "4294967296", "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
    "100000000", "1e308", "-1e308", "1e309", "3.4028234e38", "3.5e38", "-3.5e38", "1e-320", "0.5", "-0.0",
    "1.5", "1e3", "\"NaN\"", "\"inf\"", "-9223372036854775809", "1e-45", "2e-46"};

void collect(Json& v, std::vector<Json*>& all) {
  all.push_back(&v);
  for (auto& c : v.items) collect(c, all);
}

// One structural mutation somewhere in the tree.
void mutate_tree(Json& root, Rng& rng) {
  std::vector<Json*> all;
  collect(root, all);
  // Prefer nodes inside the model record (everything but the top two levels).
  Json& v = *all[std::min(all.size() - 1, 2 + rng.below(all.size() - 2))];
  const std::size_t op = rng.below(10);
  switch (op) {
    case 0:
    case 1: {  // a number from the edge list, or the node's own number scaled
      if (rng.chance(70) || v.kind != Json::number) {
        const std::string n = kNumbers[rng.below(std::size(kNumbers))];
        v = Json{};
        v.kind = n[0] == '"' ? Json::string : Json::number;
        v.text = n[0] == '"' ? n.substr(1, n.size() - 2) : n;
      } else {
        v.text = v.text + (rng.chance(50) ? "0" : "000000000");
      }
      break;
    }
    case 2: {  // truncate an array or object
      if (v.items.empty()) break;
      const std::size_t keep = rng.chance(30) ? 0 : rng.below(v.items.size());
      v.items.resize(keep);
      if (v.kind == Json::object) v.keys.resize(keep);
      break;
    }
    case 3: {  // extend: repeat an element, a few or many times
      if (v.items.empty()) {
        if (v.kind == Json::array) v.items.push_back(*all[rng.below(all.size())]);
        break;
      }
      const std::size_t from = rng.below(v.items.size());
      const std::size_t times = rng.chance(80) ? 1 + rng.below(3) : 1 + rng.below(300);
      if (v.kind == Json::object) {
        for (std::size_t k = 0; k < times && k < 3; ++k) {  // a duplicated member
          v.keys.push_back(v.keys[from]);
          v.items.push_back(v.items[from]);
        }
      } else {
        const Json copy = v.items[from];
        v.items.insert(v.items.begin() + static_cast<std::ptrdiff_t>(rng.below(v.items.size() + 1)), times, copy);
      }
      break;
    }
    case 4: {  // delete or remove one element / member
      if (v.items.empty()) break;
      const std::size_t k = rng.below(v.items.size());
      v.items.erase(v.items.begin() + static_cast<std::ptrdiff_t>(k));
      if (v.kind == Json::object) v.keys.erase(v.keys.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
    case 5: {  // swap two elements of one array (a reordering) or two values of an object
      if (v.items.size() < 2) break;
      std::swap(v.items[rng.below(v.items.size())], v.items[rng.below(v.items.size())]);
      break;
    }
    case 6: {  // a value of another type
      static const char* const kinds[] = {"null", "true", "false", "\"x\"", "[]", "{}", "[0]", "[[0]]", "0"};
      const std::string t = kinds[rng.below(std::size(kinds))];
      Json w = Parser(t).parse();
      v = std::move(w);
      break;
    }
    case 7: {  // graft a copy of another node
      const Json copy = *all[rng.below(all.size())];
      v = copy;
      break;
    }
    case 8: {  // every number of an array changed alike (sizes stay, contents go out of range)
      const std::string n = kNumbers[rng.below(std::size(kNumbers) - 5)];
      for (auto& c : v.items)
        if (c.kind == Json::number) c.text = n;
      break;
    }
    default: {  // a boolean flipped, or a small number nudged
      if (v.kind == Json::boolean) {
        v.text = v.text == "true" ? std::string("false") : std::string("true");
      } else if (v.kind == Json::number && v.text.find_first_of(".eE") == std::string::npos) {
        try {
          const long long x = std::stoll(v.text);
          const bool up = rng.chance(50);
          const bool at_end = x == std::numeric_limits<long long>::max() || x == std::numeric_limits<long long>::min();
          v.text = at_end ? std::string("0") : std::to_string(up ? x + 1 : x - 1);
        } catch (...) {
          v.text = "7";
        }
      }
    }
  }
}

// Byte-level edits on the text: breaks structure while keeping most tokens.
void mutate_text(std::string& text, const std::string& seed_text, Rng& rng) {
  static const std::string alphabet = "{}[],:\"\\-+.eE0123456789ntrufals \n\x01\xff";
  const std::size_t edits = 1 + rng.below(3);
  for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = rng.below(text.size());
    switch (rng.below(4)) {
      case 0: text[at] = alphabet[rng.below(alphabet.size())]; break;
      case 1: text.erase(at, 1 + rng.below(8)); break;
      case 2: text.insert(at, 1, alphabet[rng.below(alphabet.size())]); break;
      default: text.replace(at, 1 + rng.below(16), seed_text.substr(rng.below(seed_text.size()), 1 + rng.below(64)));
    }
  }
}

// ---- Findings ----
struct Stats {
  std::uint64_t files = 0, loaded = 0, engineered = 0, with_virtual = 0, calls = 0;
  double slowest_ms = 0.0;
  std::uint64_t slowest_file = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> findings;  // message -> (count, first file)
};

Stats g_stats;
const std::string* g_current = nullptr;
std::uint64_t g_current_index = 0;
std::string g_out_dir = ".";
std::uint64_t g_seed = 1;

void dump_current(const char* why) {
  if (g_current == nullptr) return;
  const std::string name = g_out_dir + "/" + why + "-" + std::to_string(g_seed) + "-" +
                           std::to_string(g_current_index) + ".json";
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "fuzz: file %llu of seed %llu written to %s\n",
               static_cast<unsigned long long>(g_current_index), static_cast<unsigned long long>(g_seed),
               name.c_str());
}

void on_death() { dump_current("crash"); }

void on_alarm(int) {
  dump_current("hang");
  _exit(3);
}

void finding(const std::string& what) {
  auto& f = g_stats.findings[what];
  if (f.first++ == 0) {
    f.second = g_current_index;
    std::fprintf(stderr, "fuzz: finding in file %llu: %s\n", static_cast<unsigned long long>(g_current_index),
                 what.c_str());
    dump_current("finding");
  }
}

// Runs one call; a refusal (an error result) is fine, an exception is a finding.
template <class F>
void call(const char* name, F&& f) {
  ++g_stats.calls;
  try {
    f();
  } catch (const quorvel::InternalFailure& e) {
    finding(std::string(name) + ": internal failure: " + e.message());
  } catch (const std::bad_alloc&) {
    finding(std::string(name) + ": memory error");
  } catch (const std::exception& e) {
    finding(std::string(name) + ": exception: " + e.what());
  }
}

// A matrix of `cols` columns: ordinary values, category-like integers, NaN, infinities and
// values far outside the edges.
std::vector<double> matrix(std::size_t rows, std::size_t cols, Rng& rng) {
  std::vector<double> x(rows * cols);
  for (auto& v : x) {
    switch (rng.below(10)) {
      case 0: v = std::numeric_limits<double>::quiet_NaN(); break;
      case 1: v = rng.chance(50) ? INFINITY : -INFINITY; break;
      case 2: v = (rng.unit() - 0.5) * 1e12; break;
      case 3:
      case 4: v = static_cast<double>(rng.below(9)) - 1.0; break;
      default: v = (rng.unit() - 0.5) * 6.0;
    }
  }
  return x;
}

void predictions(const QuorvelModel& m, Rng& rng);

void exercise(QuorvelModel& m, Rng& rng) {
  call("tree_info", [&] { (void)quorvel::tree_info(m); });
  call("feature_split_counts", [&] { (void)quorvel::feature_split_counts(m); });
  call("split_op_counts", [&] { (void)quorvel::split_op_counts(m); });
  call("lookup_op_counts", [&] { (void)quorvel::lookup_op_counts(m); });
  if (rng.chance(20)) quorvel::set_soft_predict_bandwidth(m, rng.chance(50) ? 0.5 : 3.0);

  // Every loaded model predicts: engineered columns are rebuilt and virtual features evaluated
  // from the rows.
  if (quorvel::has_engineered_columns(m)) ++g_stats.engineered;
  if (m.binned && !m.binned->virtual_defs.empty()) ++g_stats.with_virtual;
  predictions(m, rng);

  // Saving again: a document that serializes must read back to the same record.
  call("save", [&] {
    auto doc = quorvel::serialize_model(m);
    if (!doc.ok()) return;
    auto back = quorvel::parse_model_document(doc.value(), "again.json");
    if (!back.ok())
      finding("save: the saved document does not load: " + back.error().message.substr(0, 160));
    else if (!(back.value() == m))
      finding("save: the saved document loads to another record");
  });
}

// Columns of the matrices the model was trained on: the binned data's input columns less the
// engineered ones that prediction rebuilds from them.
std::size_t raw_width(const QuorvelModel& m) {
  if (!m.binned) return 0;
  const std::size_t input = quorvel::input_column_count(m, *m.binned);
  const std::size_t engineered = quorvel::engineered_column_count(m);
  return input > engineered ? input - engineered : 0;
}

void predictions(const QuorvelModel& m, Rng& rng) {
  std::size_t cols = 4;
  if (const std::size_t w = raw_width(m); w > 0 && w <= 64 && rng.chance(95)) cols = w;
  const std::size_t rows = rng.chance(95) ? 1 + rng.below(24) : 513 + rng.below(40);
  const std::vector<double> x = matrix(rows, cols, rng);
  const std::size_t k = m.task == "multiclass" ? std::min<std::uint64_t>(m.n_classes, 64) : 1;
  std::vector<double> init(rows * std::max<std::size_t>(k, 1));
  for (auto& v : init) v = rng.unit() - 0.5;
  const bool with_init = rng.chance(25);
  const double* ip = with_init ? init.data() : nullptr;
  const std::size_t il = with_init ? init.size() : 0;

  call("predict", [&] { (void)quorvel::predict_batch(m, x.data(), rows, cols, ip, il); });
  const std::uint64_t n_trees = rng.chance(70) ? rng.below(m.trees.size() + 2) : ~0ull;
  call("predict_truncated", [&] { (void)quorvel::predict_truncated_batch(m, x.data(), rows, cols, n_trees, ip, il); });
  std::vector<std::uint64_t> checkpoints(rng.below(4));
  for (auto& c : checkpoints) c = rng.chance(80) ? rng.below(m.trees.size() + 2) : ~0ull;
  call("predict_checkpoints", [&] {
    if (quorvel::predict_checkpoints_precheck(m).ok())
      (void)quorvel::predict_checkpoints_batch(m, x.data(), rows, cols, checkpoints, ip, il);
  });
  std::vector<std::uint8_t> mask(rng.below(m.trees.size() + 3));
  for (auto& b : mask) b = static_cast<std::uint8_t>(rng.below(2));
  call("predict_with_tree_mask",
       [&] { (void)quorvel::predict_with_tree_mask_batch(m, x.data(), rows, cols, mask); });
  const double taus[] = {0.0, 0.5, 5.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e300};
  const double tau = taus[rng.below(std::size(taus))];
  call("predict_pruned", [&] { (void)quorvel::predict_pruned_batch(m, x.data(), rows, cols, tau); });
  call("leaf_indices", [&] { (void)quorvel::leaf_indices_batch(m, x.data(), rows, cols); });
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed_dir;
  std::uint64_t start = 0, count = 1000;
  bool quiet = false;
  for (int a = 1; a < argc; ++a) {
    const std::string opt = argv[a];
    const auto next = [&]() -> std::string {
      if (a + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", opt.c_str());
        std::exit(2);
      }
      return argv[++a];
    };
    if (opt == "--seeds") seed_dir = next();
    else if (opt == "--seed") g_seed = std::stoull(next());
    else if (opt == "--start") start = std::stoull(next());
    else if (opt == "--count") count = std::stoull(next());
    else if (opt == "--out") g_out_dir = next();
    else if (opt == "--quiet") quiet = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::vector<std::string> seeds;
  std::vector<Json> trees;
  for (const auto& e : std::filesystem::directory_iterator(seed_dir))
    if (e.path().extension() == ".json") seeds.push_back(read_file(e.path()));
  std::sort(seeds.begin(), seeds.end());
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed documents in '%s'\n", seed_dir.c_str());
    return 2;
  }
  for (const auto& s : seeds) {
    trees.push_back(Parser(s).parse());
    if (!quorvel::parse_model_document(s, "seed.json").ok()) {
      std::fprintf(stderr, "a seed document does not load\n");
      return 2;
    }
  }

  // One worker: several runs share the machine, and results never depend on the count.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  if (&__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(on_death);
  signal(SIGALRM, on_alarm);

  std::string text;
  g_current = &text;
  for (std::uint64_t i = start; i < start + count; ++i) {
    g_current_index = i;
    Rng rng{g_seed * 0x100000001B3ull ^ (i * 0x9E3779B97F4A7C15ull)};
    rng.next();
    const std::size_t s = rng.below(seeds.size());
    if (rng.chance(12)) {
      text = seeds[s];
      mutate_text(text, seeds[s], rng);
    } else {
      Json doc = trees[s];
      const std::size_t n = 1 + rng.below(rng.chance(20) ? 8 : 3);
      for (std::size_t k = 0; k < n; ++k) mutate_tree(doc, rng);
      text.clear();
      write(doc, text);
    }
    alarm(60);
    const auto began = std::chrono::steady_clock::now();
    ++g_stats.files;
    auto r = quorvel::parse_model_document(text, "fuzz.json");
    if (r.ok()) {
      ++g_stats.loaded;
      exercise(r.value(), rng);
    }
    alarm(0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (ms > g_stats.slowest_ms) {
      g_stats.slowest_ms = ms;
      g_stats.slowest_file = i;
    }
    if (!quiet && (i - start + 1) % 10000 == 0)
      std::fprintf(stderr, "fuzz: %llu files, %llu loaded\n", static_cast<unsigned long long>(i - start + 1),
                   static_cast<unsigned long long>(g_stats.loaded));
  }
  g_current = nullptr;
  std::printf("fuzz: seed %llu files %llu loaded %llu (engineered %llu, virtual %llu) calls %llu findings %zu\n",
              static_cast<unsigned long long>(g_seed), static_cast<unsigned long long>(g_stats.files),
              static_cast<unsigned long long>(g_stats.loaded), static_cast<unsigned long long>(g_stats.engineered),
              static_cast<unsigned long long>(g_stats.with_virtual),
              static_cast<unsigned long long>(g_stats.calls), g_stats.findings.size());
  std::printf("  slowest file %llu: %.1f ms\n", static_cast<unsigned long long>(g_stats.slowest_file),
              g_stats.slowest_ms);
  for (const auto& [what, f] : g_stats.findings)
    std::printf("  %llu x (first file %llu) %s\n", static_cast<unsigned long long>(f.first),
                static_cast<unsigned long long>(f.second), what.c_str());
  return g_stats.findings.empty() ? 0 : 1;
}
