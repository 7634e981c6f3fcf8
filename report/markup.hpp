#pragma once
// Markup escaping, in one place: text from outside and text of our own
// for the page's HTML and SVG, and JSON made safe inside a script element
// or a quoted attribute.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/out.hpp"

namespace varnok {

// Bytes from outside (a path, the command line) as HTML text, safe in a
// quoted attribute too: & < > " ' as character references, control
// characters (the bidirectional ones too) and bytes that are not UTF-8 as
// \xNN.
std::string html_text(std::string_view bytes);
// Text of our own (valid UTF-8) for a quoted attribute: & < > " ' as
// character references.
std::string html_attribute(std::string_view text);

// A JSON object just written at the end of out, from start, made safe
// inside a script element: "<" as \u003c, so that nothing in it can close
// the element or open a comment, and U+2028 and U+2029 as \u2028 and
// \u2029. The JSON stays the same JSON. Most objects hold none of these
// and stay where they are.
void escape_for_script(out_buffer& out, char* start);

// JSON handed on into a single-quoted attribute: & ' < > as character
// references. The JSON's many double quotes then stand as they are. Its
// last line feed is left out: each write's final one waits for the next
// write.
class attribute_sink final : public byte_sink {
  public:
    explicit attribute_sink(out_buffer& out) : out_(out) {}
    bool write(const char* data, std::size_t len) override;

  private:
    out_buffer& out_;
    bool held_ = false;
};

}  // namespace varnok
