#pragma once
// A strict JSON reader for the fuzzer: one value per line, RFC 8259 grammar,
// strings of valid UTF-8 with no raw control characters. It keeps the
// top-level object's keys in order, with the text of each scalar value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz_json {

struct object {
    std::vector<std::pair<std::string, std::string>> members;  // key, raw scalar ("" for arrays and objects)
    const std::string* find(std::string_view key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

class reader {
  public:
    explicit reader(std::string_view text) : s_(text) {}

    // True when the whole text is one object (and nothing else).
    bool top_object(object& out) {
        skip_ws();
        if (!peek('{')) return false;
        if (!value(0, &out)) return false;
        skip_ws();
        return i_ == s_.size();
    }

  private:
    static constexpr int MAX_DEPTH = 16;
    std::string_view s_;
    std::size_t i_ = 0;

    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        if (peek('-')) ++i_;
        if (peek('0')) {
            ++i_;
        } else {
            if (i_ >= s_.size() || !digit(s_[i_])) return false;
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        if (peek('.')) {
            ++i_;
            if (i_ >= s_.size() || !digit(s_[i_])) return false;
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        if (peek('e') || peek('E')) {
            ++i_;
            if (peek('+') || peek('-')) ++i_;
            if (i_ >= s_.size() || !digit(s_[i_])) return false;
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        return true;
    }

    int hex4() {
        if (s_.size() - i_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            int d = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // A string; its decoded code points go to out as UTF-8 when given.
    bool string(std::string* out) {
        if (!peek('"')) return false;
        ++i_;
        for (;;) {
            if (i_ >= s_.size()) return false;
            auto c = static_cast<std::uint8_t>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) return false;
                char e = s_[i_++];
                std::uint32_t cp = 0;
                switch (e) {
                    case '"': cp = '"'; break;
                    case '\\': cp = '\\'; break;
                    case '/': cp = '/'; break;
                    case 'b': cp = 8; break;
                    case 'f': cp = 12; break;
                    case 'n': cp = 10; break;
                    case 'r': cp = 13; break;
                    case 't': cp = 9; break;
                    case 'u': {
                        int h = hex4();
                        if (h < 0) return false;
                        cp = static_cast<std::uint32_t>(h);
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (!literal("\\u")) return false;
                            int lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) return false;
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
                        }
                        break;
                    }
                    default: return false;
                }
                if (out) put_utf8(*out, cp);
                continue;
            }
            // UTF-8: shortest form, no surrogates, at most U+10FFFF.
            std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            if (n == 0 || s_.size() - i_ < n) return false;
            std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < n; ++k) {
                auto t = static_cast<std::uint8_t>(s_[i_ + k]);
                if ((t & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (t & 0x3F);
            }
            static constexpr std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < LEAST[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            if (out) out->append(s_.substr(i_, n));
            i_ += n;
        }
    }

    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Any value; an object at depth 0 fills top.
    bool value(int depth, object* top) {
        if (depth > MAX_DEPTH) return false;
        skip_ws();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '{') {
            ++i_;
            skip_ws();
            if (peek('}')) {
                ++i_;
                return true;
            }
            for (;;) {
                skip_ws();
                std::string key;
                if (!string(&key)) return false;
                skip_ws();
                if (!peek(':')) return false;
                ++i_;
                skip_ws();
                std::size_t from = i_;
                if (!value(depth + 1, nullptr)) return false;
                if (top) {
                    if (top->find(key)) return false;  // a key given twice
                    char first = s_[from];
                    bool scalar = first != '{' && first != '[';
                    top->members.emplace_back(key, scalar ? std::string(s_.substr(from, i_ - from)) : std::string());
                }
                skip_ws();
                if (peek(',')) {
                    ++i_;
                    continue;
                }
                if (!peek('}')) return false;
                ++i_;
                return true;
            }
        }
        if (c == '[') {
            ++i_;
            skip_ws();
            if (peek(']')) {
                ++i_;
                return true;
            }
            for (;;) {
                if (!value(depth + 1, nullptr)) return false;
                skip_ws();
                if (peek(',')) {
                    ++i_;
                    continue;
                }
                if (!peek(']')) return false;
                ++i_;
                return true;
            }
        }
        if (c == '"') return string(nullptr);
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return number();
    }
};

}  // namespace fuzz_json
