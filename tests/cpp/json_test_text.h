#pragma once
// Rearranging JSON objects as text in tests: split an object into its members, rebuild it in
// another order, as an array of its values, with members removed or replaced.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of a compact JSON object (no white space outside strings), values as text.
inline Members members(const std::string& object) {
  Members out;
  std::size_t i = 1;
  while (i + 1 < object.size()) {
    const auto key_end = object.find('"', i + 1);
    std::string key = object.substr(i + 1, key_end - i - 1);
    const std::size_t start = key_end + 2;
    std::size_t j = start;
    int depth = 0;
    bool in_string = false;
    for (; j + 1 < object.size(); ++j) {
      const char c = object[j];
      if (in_string) {
        if (c == '\\') ++j;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') --depth;
      else if (c == ',' && depth == 0) break;
    }
    out.emplace_back(std::move(key), object.substr(start, j - start));
    i = j + 1;
  }
  return out;
}

inline std::string object_of(const Members& m) {
  std::string s = "{";
  for (const auto& [k, v] : m) s += (s.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  return s + "}";
}

inline std::string array_of(const Members& m) {
  std::string s = "[";
  for (const auto& kv : m) s += (s.size() > 1 ? "," : "") + kv.second;
  return s + "]";
}

inline Members without(Members m, const std::vector<std::string>& keys) {
  std::erase_if(m, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) != keys.end(); });
  return m;
}

inline Members with(Members m, const std::string& key, const std::string& value) {
  for (auto& kv : m)
    if (kv.first == key) kv.second = value;
  return m;
}

}  // namespace quorvel::testing
