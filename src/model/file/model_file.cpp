#include "model/file/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "model/file/model_checks.h"
#include "model/model_record.h"
#include "model/file/model_record_file.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

constexpr std::uint32_t kFormatVersion = 1;

// The document's top-level record.
struct ModelSnapshot {
  std::uint32_t format_version = kFormatVersion;
  QuorvelModel model;
  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(ModelSnapshot, format_version), QV_FIELD(ModelSnapshot, model));
  }
};

}  // namespace

template <>
struct RecordFile<ModelSnapshot> {
  static constexpr std::string_view name = "ModelSnapshot";
  static constexpr std::array<std::string_view, 0> optional{};
  static constexpr std::array<std::string_view, 0> absent_true{};
};

namespace {

// The most features a record without binned data describes: its per-feature lists and the
// features its trees split on.
std::uint64_t described_features(const QuorvelModel& m) {
  std::uint64_t n = std::max({m.cat_features.size(), m.monotone_constraints.size(), m.feature_gain_prior.size(),
                              m.feature_usage_ema.size()});
  for (const auto& tree : m.trees)
    for (const std::uint32_t f : tree.split_features)
      if (f != kLeafFeature && f != kScoreSplitFeature) n = std::max<std::uint64_t>(n, std::uint64_t{f} + 1);
  return n;
}

// Counts that size what queries and predictions allocate must be backed by arrays of the
// record, so that a number in a file never decides an allocation on its own.
std::optional<std::string> count_inconsistency(const QuorvelModel& m) {
  if (m.binned) {
    if (m.n_features > m.binned->n_features)
      return "n_features is " + std::to_string(m.n_features) + " but the binned data has " +
             std::to_string(m.binned->n_features) + " features";
  } else if (const std::uint64_t described = described_features(m); m.n_features > described) {
    return "n_features is " + std::to_string(m.n_features) + " but the record describes " +
           std::to_string(described) + " features";
  }
  // A multiclass prediction gives every row n_classes values; a trained model has at least one
  // tree or one start score per class.
  if (m.task == "multiclass") {
    if (!m.trees.empty() && m.n_classes == 0) return std::string("n_classes is 0 in a multiclass model with trees");
    const std::uint64_t backed = std::max(m.trees.size(), m.class_base_scores.size());
    if (m.n_classes > backed)
      return "n_classes is " + std::to_string(m.n_classes) + " but the model has " + std::to_string(m.trees.size()) +
             " trees and " + std::to_string(m.class_base_scores.size()) + " class start scores";
  }
  return std::nullopt;
}

// Multiclass trees are walked without a running score, so a split on it has no meaning there
// (and the coded walks would read it as a column).
std::optional<std::string> multiclass_score_split(const QuorvelModel& m) {
  if (m.task != "multiclass") return std::nullopt;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const auto& f = m.trees[t].split_features;
    const auto it = std::find(f.begin(), f.end(), kScoreSplitFeature);
    if (it != f.end())
      return "tree " + std::to_string(t) + ": node " + std::to_string(it - f.begin()) +
             " splits on the running score in a multiclass model";
  }
  return std::nullopt;
}

// The first relation between fields that a loaded record breaks, or none.
std::optional<std::string> model_inconsistency(const QuorvelModel& m) {
  if (auto what = count_inconsistency(m)) return what;
  // Every fit stores its binned data, which prediction, the leaf queries and saving need (its
  // edges bin the rows): trees without it would load and then fail all of them as untrained. A
  // record without trees and binned data is an untrained model's.
  if (!m.binned && !m.trees.empty())
    return std::string("the model has trees but no binned data");
  if (auto what = option_inconsistency(m)) return what;
  const std::uint64_t feature_limit =
      std::max<std::uint64_t>(m.n_features, m.binned ? m.binned->n_features : std::uint64_t{0});
  for (std::size_t t = 0; t < m.trees.size(); ++t)
    if (auto what = tree_inconsistency(m.trees[t], feature_limit)) return "tree " + std::to_string(t) + ": " + *what;
  if (auto what = multiclass_score_split(m)) return what;
  if (auto what = tree_weight_inconsistency(m)) return what;
  if (m.binned)
    if (auto what = binned_inconsistency(*m.binned)) return "binned data: " + *what;
  if (auto what = engineered_inconsistency(m)) return what;
  if (auto what = row_read_inconsistency(m)) return what;
  return virtual_inconsistency(m);
}

std::string os_error_text(int err) { return std::strerror(err); }

// Writes the whole buffer, retrying interrupted and partial writes; 0 or an errno.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error write_error(const std::string& path, const std::string& reason) {
  return Error::os("write model '" + path + "': " + reason);
}

// `path` with the symbolic links of its last component followed, into `out` (the final target
// need not exist yet); 0, or an errno when the links loop or cannot be read.
int resolve_links(const std::string& path, std::string& out) {
  std::filesystem::path p(path);
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = p.string();
      return 0;
    }
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    link.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(link);
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return ELOOP;
}

}  // namespace

namespace {

// Writes the document into w; an error names the first non-finite value met.
Result<void> write_document(JsonWriter& w, const QuorvelModel& model) {
  RecordWriter c(w);
  w.put(std::string_view("{\"format_version\":1,\"model\":"));
  record_io::write_value(c, model, Encoding::natural);
  w.put('}');
  if (c.non_finite())
    return Error::runtime("serialize model: non-finite value in field `" + c.non_finite_path() + "`");
  return {};
}

// Filesystems where the pages of a file whose blocks fallocate has reserved are written through
// a shared mapping without allocating anything more, so no page of the mapping can fault for
// want of space (the process would get SIGBUS): ext2/3/4, XFS, tmpfs.
bool maps_safely(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: case 0x58465342: case 0x01021994: return true;
    default: return false;
  }
}

// Writes the document into fd, a new empty file open for reading and writing: 0, an errno, or
// -1 for a write that made no progress. A large document is made straight into the file's
// pages, its runs side by side: writing it from a buffer would make every page twice (the
// buffer's and the file's), and in the kernel's copy one at a time.
int write_document_file(int fd, const JsonWriter& document) {
  constexpr std::size_t kMapFrom = std::size_t{1} << 20;
  const std::size_t size = document.size();
  if (size >= kMapFrom && maps_safely(fd)) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) {
      void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        document.write_to(static_cast<char*>(map));
        return ::munmap(map, size) == 0 ? 0 : errno;
      }
    }
    // Any refusal: write from a buffer instead, into an empty file again; a real fault (no
    // space, no quota) is then reported as the write meets it.
    if (::ftruncate(fd, 0) != 0) return errno;
  }
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(size)), &std::free);
  if (buffer == nullptr) throw std::bad_alloc();
  document.write_to(buffer.get());
  return write_all(fd, std::string_view(buffer.get(), size));
}

// Reads what is left of fd from offset `size` on into text (grown as needed), as far as its end: 0 or an errno.
int read_rest(int fd, std::unique_ptr<char, decltype(&std::free)>& text, std::size_t& size, std::size_t& capacity,
              std::size_t expected) {
  for (;;) {
    if (size == capacity) {
      // One byte beyond the expected size, so that the end is seen without growing.
      const std::size_t want = std::max<std::size_t>({expected + 1, capacity * 2, std::size_t{1} << 16});
      char* grown = static_cast<char*>(std::realloc(text.get(), want));
      if (grown == nullptr) throw std::bad_alloc();
      text.release();
      text.reset(grown);
      capacity = want;
    }
    const ssize_t n = ::read(fd, text.get() + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    size += static_cast<std::size_t>(n);
  }
}

// Reads the whole file into raw memory (a std::string would fill every byte before the read
// does): the part its size announces in pieces side by side, as the kernel copies one piece at
// a time, then the rest as it comes (a file that grew, or one of no size such as a pipe).
int read_file(int fd, std::unique_ptr<char, decltype(&std::free)>& text, std::size_t& size) {
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  const std::size_t expected = regular ? static_cast<std::size_t>(st.st_size) : 0;
  size = 0;
  std::size_t capacity = std::max<std::size_t>(expected + 1, std::size_t{1} << 16);
  text.reset(static_cast<char*>(std::malloc(capacity)));
  if (text == nullptr) throw std::bad_alloc();
  if (expected > kPiece) {
    const std::size_t pieces = chunk_count(expected, kPiece);
    std::vector<std::size_t> got(pieces, 0);
    std::vector<int> error(pieces, 0);
    char* const out = text.get();
    parallel_for_each_index(pieces, [&](std::size_t i) {
      const std::size_t begin = i * kPiece, end = std::min(expected, begin + kPiece);
      std::size_t at = begin;
      while (at < end) {
        const ssize_t n = ::pread(fd, out + at, end - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error[i] = errno;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      got[i] = at - begin;
    });
    // What a reading from the start would have met: the first failure, or the first early end.
    for (std::size_t i = 0; i < pieces; ++i) {
      if (error[i] != 0) return error[i];
      size += got[i];
      if (got[i] < std::min(expected, (i + 1) * kPiece) - i * kPiece) break;
    }
    if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return errno;
  }
  return read_rest(fd, text, size, capacity, expected);
}

}  // namespace

std::optional<std::string> first_non_finite_field(const QuorvelModel& model) {
  if (record_io::all_finite(model)) return std::nullopt;
  // Only now is the path worth a writer: the one that save_model's error would name.
  JsonWriter w(std::size_t{1} << 16, true);
  RecordWriter c(w);
  record_io::write_value(c, model, Encoding::natural);
  return c.non_finite_path();
}

Result<std::string> serialize_model(const QuorvelModel& model) {
  JsonWriter w(std::size_t{1} << 16, true);
  if (auto done = write_document(w, model); !done.ok()) return std::move(done).error();
  return w.take();
}

Result<QuorvelModel> parse_model_document(std::string_view text, std::string_view path) {
  ModelSnapshot snapshot;
  JsonReader reader(text);
  try {
    read_record(reader, snapshot);
    reader.end_document();
  } catch (const JsonError& e) {
    return Error::runtime("deserialize model '" + std::string(path) + "': " + e.text());
  }
  if (snapshot.format_version != kFormatVersion)
    return Error::runtime("unsupported model format version " + std::to_string(snapshot.format_version) +
                          " (expected " + std::to_string(kFormatVersion) + ")");
  // A file may hold option values the constructor would have normalised (an older writer, an
  // edited file): they become what the constructor stores, so the model trains as it would.
  normalise_loaded_options(snapshot.model);
  if (auto what = model_inconsistency(snapshot.model))
    return Error::runtime("deserialize model '" + std::string(path) + "': invalid model: " + *what);
  return std::move(snapshot.model);
}

Result<void> save_model_file(const QuorvelModel& model, const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error::value("embedded null byte");
  // Trained means fitted: a fit of zero rounds keeps no tree, predicts its start scores and is
  // saved like any other.
  if (!model.binned)
    return Error::runtime("Model not trained yet. Call fit() before save_model().");
  // The long runs are only measured here, and made when the file is written.
  JsonWriter document(std::size_t{1} << 16, true);
  if (auto done = write_document(document, model); !done.ok()) return std::move(done).error();

  // Write beside the file the path names (through symbolic links, so a link keeps pointing at
  // the saved model), then rename over it: the file is replaced whole or not at all.
  std::string resolved;
  if (const int link_err = resolve_links(path, resolved)) return write_error(path, os_error_text(link_err));
  const std::filesystem::path target(resolved);
  const std::filesystem::path folder = target.parent_path();
  const std::string base = target.filename().string();
  // A replaced file keeps its permission bits; a new one gets 0666 less the umask, as open gives.
  std::optional<mode_t> keep_mode;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) keep_mode = old.st_mode & 07777;

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (folder / ("." + base + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp")).string();
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return write_error(path, os_error_text(errno));
  }
  if (fd < 0) return write_error(path, os_error_text(EEXIST));

  // No fsync: the rename already guarantees that readers see the old file or the new one whole;
  // syncing would only add power-loss durability, at the cost of doubling the save time.
  int err;
  try {
    err = write_document_file(fd, document);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (err == 0 && keep_mode && ::fchmod(fd, *keep_mode) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return write_error(path, err < 0 ? "failed to write whole buffer" : os_error_text(err));
  }
  return {};
}

Result<QuorvelModel> load_model_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error::value("embedded null byte");
  const auto read_error = [&](int err) { return Error::os("read model '" + path + "': " + os_error_text(err)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_error(errno);
  std::unique_ptr<char, decltype(&std::free)> text(nullptr, &std::free);
  std::size_t size = 0;
  int err;
  try {
    err = read_file(fd, text, size);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (err != 0) return read_error(err);
  return parse_model_document(std::string_view(text.get(), size), path);
}

}  // namespace quorvel
