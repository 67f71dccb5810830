/*
 * Builds and searches a hash index over flat entry arrays. Each constructor fills the arrays and
 * then calls index(), which fills the slots and also removes repeated keys, so afterwards the keys
 * are unique. Lookup and comparison both rely on that.
 */
#include "model/encoding_tables.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "platform/failure.h"

namespace quorvel {
namespace {

// Each step can be undone, so different keys keep different hashes; collisions come only from
// masking to the table size. The mixing matters because the mask keeps just the low bits.
std::uint64_t slot_hash(std::uint64_t key) {
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebULL;
  return key ^ (key >> 31);
}

}  // namespace

CfeTable::CfeTable(std::initializer_list<std::pair<std::uint64_t, CfeEntry>> entries) {
  for (const auto& [key, entry] : entries) {
    keys_.push_back(key);
    counts_.push_back(entry.count);
    sums_.insert(sums_.end(), entry.sums.begin(), entry.sums.end());
    offsets_.push_back(sums_.size());
  }
  index();
}

CfeTable::CfeTable(std::vector<std::uint64_t> keys, std::vector<double> counts, std::vector<std::size_t> offsets,
                   std::vector<double> sums)
    : keys_(std::move(keys)), counts_(std::move(counts)), offsets_(std::move(offsets)), sums_(std::move(sums)) {
  // The length test comes first: it proves offsets_ is not empty before front() and back() are
  // read.
  check(counts_.size() == keys_.size() && offsets_.size() == keys_.size() + 1 && offsets_.front() == 0 &&
            offsets_.back() == sums_.size() && std::is_sorted(offsets_.begin(), offsets_.end()),
        "fold evidence: table arrays of unequal lengths");
  index();
}

// Members are initialised in declaration order, so keys_ already holds the moved keys when
// offsets_ takes its size from it.
CfeTable::CfeTable(std::vector<std::uint64_t> keys, std::vector<double> counts, std::vector<double> sums,
                   std::size_t width)
    : keys_(std::move(keys)), counts_(std::move(counts)), offsets_(keys_.size() + 1), sums_(std::move(sums)) {
  check(counts_.size() == keys_.size() && sums_.size() == keys_.size() * width,
        "fold evidence: table arrays of unequal lengths");
  for (std::size_t i = 0; i <= keys_.size(); ++i) offsets_[i] = i * width;
  index();
}

// The probe ends because at least half the slots are empty. The returned cell points into sums_,
// so it must not outlive the table or a change to it.
std::optional<CfeCell> CfeTable::find(std::uint64_t key) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = slot_hash(key) & mask;; s = (s + 1) & mask) {
    const std::uint32_t at = slots_[s];
    if (at == 0) return std::nullopt;
    if (keys_[at - 1] == key) return cell(at - 1);
  }
}

void CfeTable::index() {
  slots_.clear();
  if (keys_.empty()) return;
  // Slots store entry + 1 in 32 bits, which bounds the number of entries.
  if (keys_.size() >= std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("fold-evidence table");
  // At most half full, so that probes stay short.
  slots_.assign(std::bit_ceil(2 * keys_.size()), 0);
  const std::size_t mask = slots_.size() - 1;
  bool repeated = false;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    std::size_t s = slot_hash(keys_[i]) & mask;
    while (slots_[s] != 0 && keys_[slots_[s] - 1] != keys_[i]) s = (s + 1) & mask;
    // The probe stops at an empty slot or at the same key, so an occupied slot here means a
    // repeat, and the later entry takes it over.
    repeated = repeated || slots_[s] != 0;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
  }
  if (!repeated) return;
  // A key given twice keeps its later entry: the earlier ones are dropped and the index rebuilt.
  std::vector<std::uint8_t> kept(keys_.size(), 0);
  for (const std::uint32_t at : slots_)
    if (at != 0) kept[at - 1] = 1;
  std::vector<std::uint64_t> keys;
  std::vector<double> counts, sums;
  std::vector<std::size_t> offsets{0};
  // Keys 7, 9, 7 leave the slot of 7 on the last entry, so entry 0 is dropped and the order
  // becomes 9, 7.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (!kept[i]) continue;
    keys.push_back(keys_[i]);
    counts.push_back(counts_[i]);
    sums.insert(sums.end(), sums_.begin() + static_cast<std::ptrdiff_t>(offsets_[i]),
                sums_.begin() + static_cast<std::ptrdiff_t>(offsets_[i + 1]));
    offsets.push_back(sums.size());
  }
  keys_ = std::move(keys);
  counts_ = std::move(counts);
  sums_ = std::move(sums);
  offsets_ = std::move(offsets);
  // The keys are now unique, so this second pass returns before the removal and the recursion goes
  // no deeper.
  index();
}

// With equal sizes and unique keys, finding each key of a in b is enough; no reverse pass is
// needed. A NaN count or sum makes tables unequal.
bool operator==(const CfeTable& a, const CfeTable& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::optional<CfeCell> other = b.find(a.key(i));
    const CfeCell mine = a.cell(i);
    if (!other || other->count != mine.count || !std::equal(mine.sums.begin(), mine.sums.end(),
                                                            other->sums.begin(), other->sums.end()))
      return false;
  }
  return true;
}

}  // namespace quorvel
