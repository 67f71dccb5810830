#include "model/file/file_records.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace quorvel {
namespace {

template <class K>
constexpr bool is_newtype_kind() {
  return requires { K::is_newtype; };
}

const std::string& variant_list() {
  static const std::string list = [] {
    std::string s = "one of ";
    for (std::size_t k = 0; k < kVirtualFeatureKindNames.size(); ++k) {
      if (k) s += ", ";
      s += "`" + std::string(kVirtualFeatureKindNames[k]) + "`";
    }
    return s;
  }();
  return list;
}

// Index of the kind named by a string just read (the reader stands after its closing quote).
std::size_t match_kind(JsonReader& r, std::string_view name) {
  for (std::size_t k = 0; k < kVirtualFeatureKindNames.size(); ++k)
    if (kVirtualFeatureKindNames[k] == name) return k;
  JsonError e{"unknown variant `" + std::string(name) + "`, expected " + variant_list()};
  r.fix(e);
  throw e;
}

template <std::size_t I>
void read_kind_body(JsonReader& r, VirtualFeatureKind& kind) {
  auto& body = kind.emplace<I>();
  using K = std::variant_alternative_t<I, VirtualFeatureKind>;
  if constexpr (is_newtype_kind<K>()) {
    body.column = static_cast<std::uint32_t>(r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
  } else {
    read_record(r, body);
  }
}

template <std::size_t... I>
constexpr auto kind_body_readers(std::index_sequence<I...>) {
  return std::array<void (*)(JsonReader&, VirtualFeatureKind&), sizeof...(I)>{&read_kind_body<I>...};
}

}  // namespace

void FileCodec<VirtualFeatureDef>::write(RecordWriter& c, const VirtualFeatureDef& d, Encoding) {
  std::visit(
      [&](const auto& body) {
        using K = std::decay_t<decltype(body)>;
        c.w.put('{');
        c.w.write_string(K::name);
        c.w.put(':');
        const bool before = c.non_finite();
        if constexpr (is_newtype_kind<K>()) c.w.write_u64(body.column);
        else write_record(c, body);
        if (!before && c.non_finite()) c.prefix_name(K::name);
        c.w.put('}');
      },
      d.kind);
}

void FileCodec<VirtualFeatureDef>::read(JsonReader& r, VirtualFeatureDef& d, Encoding) {
  static constexpr auto readers = kind_body_readers(std::make_index_sequence<kVirtualFeatureKindCount>{});
  const int b = r.peek_ws();
  if (b == '"') {
    // A bare name: no kind is a plain name, so this never yields a definition.
    r.eat();
    const std::size_t k = match_kind(r, r.parse_str());
    throw JsonReader::invalid_type("unit variant", k == 0 ? "newtype variant" : "struct variant");
  }
  if (b != '{') r.fail_peek(b < 0 ? json_msg::eof_value : json_msg::expected_value);
  r.enter();
  r.eat();
  const int k = r.peek_ws();
  if (k < 0) r.fail_peek(json_msg::eof_value);
  if (k == '}') r.fail_peek(json_msg::expected_value);
  if (k != '"') r.fail_peek(json_msg::key_must_be_string);
  r.eat();
  const std::size_t kind = match_kind(r, r.parse_str());
  JsonReader::Map(r).colon();
  readers[kind](r, d.kind);
  r.leave();
  const int end = r.peek_ws();
  if (end == '}') {
    r.eat();
    return;
  }
  r.fail(end < 0 ? json_msg::eof_object : json_msg::expected_value);
}

}  // namespace quorvel
