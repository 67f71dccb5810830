/*
 * Renders the option table as the parameter section of a numpydoc docstring. options_reference
 * walks the documented entries and the model's option list side by side: name, kind and default
 * come from the option list, the prose from the entry with the same index. type_text turns the
 * kind into a Python type name, and append_wrapped breaks the prose into lines. The environment
 * variables follow through the same wrapping with a hanging indent. The string is built anew on
 * each call, and no state is kept between calls.
 */
#include "python/option_docs.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::python {

namespace {

// Names the type as a Python caller sees it, so kinds that differ only in their C++ width share a
// text, such as u64 and u8, or u32_list and i8_list. The switch has no default case, which lets
// the compiler warn when a new kind is added without a text here.
std::string_view type_text(OptionKind kind) {
  switch (kind) {
    case OptionKind::f64: return "float";
    case OptionKind::u64:
    case OptionKind::u8: return "int";
    case OptionKind::opt_u64: return "int or None";
    case OptionKind::flag: return "bool";
    case OptionKind::string: return "str";
    case OptionKind::f64_list: return "list of float";
    case OptionKind::u32_list:
    case OptionKind::i8_list: return "list of int";
    case OptionKind::flag_list: return "list of bool";
  }
  // Reached only for a value outside the listed kinds; the function still has to return something
  // then.
  return "";
}

// `text` filled into lines of at most `width` characters after their indent: `first` before the
// first line of each paragraph (a newline in the text starts one), `next` before the others.
void append_wrapped(std::string& out, std::string_view text, std::string_view first, std::string_view next,
                    std::size_t width) {
  // Each pass takes one paragraph off the front of the text. Empty text adds nothing at all, not
  // even the indent.
  while (!text.empty()) {
    // Without a newline this is npos, and substr then takes the whole rest as the last paragraph.
    const std::size_t nl = text.find('\n');
    std::string_view para = text.substr(0, nl);
    // The newline is skipped, and a newline at the very end leaves an empty rest, so it does not
    // create an extra blank paragraph. Two newlines in a row do give a paragraph without words,
    // which comes out as the indent alone on a line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counts the characters on the current line without the indent. It counts bytes, so text
    // outside ASCII would wrap early.
    std::size_t line = 0;
    out += first;
    while (!para.empty()) {
      const std::size_t sp = para.find(' ');
      const std::string_view word = para.substr(0, sp);
      para = sp == std::string_view::npos ? std::string_view{} : para.substr(sp + 1);
      // Two spaces in a row, or a leading one, produce an empty word. Skipping it reduces each run
      // of spaces to a single one in the output.
      if (word.empty()) continue;
      // The 1 is the space that would go before the word. At width 76 with 70 characters on the
      // line, a word of 5 fits exactly (70 + 1 + 5 = 76), and a word of 6 starts a new line. The
      // test for line > 0 lets a word longer than the width stand on a line of its own instead of
      // breaking before it again and again.
      if (line > 0 && line + 1 + word.size() > width) {
        out += '\n';
        out += next;
        line = 0;
      }
      // Tested after the possible line break, which resets the count, so that the first word of a
      // line gets no space in front of it.
      if (line > 0) {
        out += ' ';
        ++line;
      }
      out += word;
      line += word.size();
    }
    out += '\n';
  }
}

}  // namespace

// Builds the Parameters section and, after it, the Environment section. The underlines and the
// "name : type" lines follow the numpydoc layout that documentation tools parse, so the spaces
// around the colon and the length of the dashes matter.
std::string options_reference() {
  std::string out = "Parameters\n----------\n";
  for (std::size_t i = 0; i < kOptionDocs.size(); ++i) {
    // Uses the same index as the prose further down. The pairing is correct only because static
    // assertions beside the table compare its size and names with kModelOptions during
    // compilation.
    const OptionInfo& info = kModelOptions[i];
    out += info.name;
    out += " : ";
    out += type_text(info.kind);
    out += ", default ";
    // The default is derived from the option list and is not repeated in the prose, so changing a
    // default there also changes this text.
    out += option_default_text(info);
    out += '\n';
    // An indent of 4 and a width of 76 keep the lines within 80 columns, unless a single word is
    // longer than that.
    append_wrapped(out, kOptionDocs[i].text, "    ", "    ", 76);
  }
  if (!kEnvironmentDoc.empty()) {
    out += "\nEnvironment\n-----------\n";
    // The hanging indent sets each variable apart: a paragraph starts at the margin with the
    // variable's name, and its further lines are indented by 4. The width leaves out the indent,
    // so first lines end by column 76 and the others by column 80.
    append_wrapped(out, kEnvironmentDoc, "", "    ", 76);
  }
  return out;
}

}  // namespace quorvel::python
