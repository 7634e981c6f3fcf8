#include "report/markup.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace varnok {
namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto at = [&s](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = at(i);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3 && ((c == 0xE0 && at(i + 1) < 0xA0) || (c == 0xED && at(i + 1) >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && at(i + 1) < 0x90) || (c == 0xF4 && at(i + 1) >= 0x90))) return 0;
    return n;
}

// The character reference of a character that must not stand as it is in
// text or a quoted attribute; empty for any other.
constexpr std::string_view reference(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&#39;";
        default: return {};
    }
}

bool put_reference(std::string& t, char c) {
    std::string_view ref = reference(c);
    t += ref;
    return !ref.empty();
}

// U+200E-U+200F, U+202A-U+202E, U+2066-U+2069: they reorder the text shown
// around them, so that a name could display as another.
bool bidi_control(std::string_view c) {
    auto b1 = static_cast<std::uint8_t>(c[1]), b2 = static_cast<std::uint8_t>(c[2]);
    if (static_cast<std::uint8_t>(c[0]) != 0xE2) return false;
    return (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
           (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

void put_byte_escape(std::string& t, std::uint8_t c) {
    static constexpr char HEX[] = "0123456789abcdef";
    t += "\\x";
    t += HEX[c >> 4];
    t += HEX[c & 15];
}

}  // namespace

std::string html_text(std::string_view bytes) {
    std::string t;
    t.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_length(bytes, i);
        auto c = static_cast<std::uint8_t>(bytes[i]);
        bool control = n == 1   ? c < 0x20 || c == 0x7F
                       : n == 2 ? c == 0xC2 && static_cast<std::uint8_t>(bytes[i + 1]) < 0xA0
                       : n == 3 && bidi_control(bytes.substr(i, 3));
        if (n == 0 || control) {
            for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) put_byte_escape(t, static_cast<std::uint8_t>(bytes[i + k]));
            i += n == 0 ? 1 : n;
            continue;
        }
        if (n != 1 || !put_reference(t, bytes[i])) t.append(bytes.substr(i, n));
        i += n;
    }
    return t;
}

std::string html_attribute(std::string_view text) {
    std::string t;
    t.reserve(text.size() + text.size() / 8);
    for (char c : text)
        if (!put_reference(t, c)) t += c;
    return t;
}

void escape_for_script(out_buffer& out, char* start) {
    char* end = out.end();
    std::string_view object(start, static_cast<std::size_t>(end - start));
    // The JSON renderer writes no character above U+00FF (a test holds it
    // to that), so the line separators, which start with the byte 0xE2,
    // cannot come: one look for "<" tells. Where one is, the separators are
    // escaped too.
    if (std::memchr(object.data(), '<', object.size()) == nullptr) return;
    std::string copy(object);
    out.commit(start);
    std::size_t done = 0;
    for (std::size_t at = 0; at < copy.size(); ++at) {
        std::string_view escape;
        std::size_t skip = 1;
        if (copy[at] == '<') {
            escape = "\\u003c";
        } else if (copy.compare(at, 3, "\xE2\x80\xA8") == 0 || copy.compare(at, 3, "\xE2\x80\xA9") == 0) {
            escape = copy[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            skip = 3;
        } else {
            continue;
        }
        out.put(std::string_view(copy).substr(done, at - done));
        out.put(escape);
        done = at + skip;
        at += skip - 1;
    }
    out.put(std::string_view(copy).substr(done));
}

bool attribute_sink::write(const char* data, std::size_t len) {
    if (held_) out_.put('\n');
    held_ = len != 0 && data[len - 1] == '\n';
    if (held_) --len;
    static constexpr auto SPECIAL = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : {'&', '\'', '<', '>'}) t[c] = true;
        return t;
    }();
    const char* end = data + len;
    for (const char* p = data; p != end;) {
        const char* q = p;
        while (q != end && !SPECIAL[static_cast<unsigned char>(*q)]) ++q;
        out_.put(std::string_view(p, static_cast<std::size_t>(q - p)));
        if (q == end) break;
        out_.put(reference(*q));
        p = q + 1;
    }
    return true;
}

}  // namespace varnok
