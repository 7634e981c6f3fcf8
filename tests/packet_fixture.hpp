#pragma once
// Packets and captures built byte by byte, and the text the report writes
// for them: one header text, one dump model, one hex line writer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/out.hpp"
#include "base/packet.hpp"
#include "base/simd.hpp"
#include "capture/reader.hpp"
#include "report/decode.hpp"
#include "report/report.hpp"

namespace varnok::test {

// Every vector level this processor has, the scalar one first: a path
// test runs each.
inline std::vector<simd_level> levels_here() {
    std::vector<simd_level> v;
    for (int l = SIMD_SCALAR; l <= simd_supported(); ++l) v.push_back(static_cast<simd_level>(l));
    return v;
}

struct string_sink final : byte_sink {
    std::string text;
    bool write(const char* data, std::size_t len) override {
        text.append(data, len);
        return true;
    }
};

// Hands out at most `step` bytes a read; once `error_at` bytes (if set,
// and no more than there are) are out, the next read fails.
class step_source final : public byte_source {
  public:
    step_source(std::string_view bytes, std::size_t step, long error_at = -1)
        : bytes_(bytes), step_(step), error_at_(error_at) {}
    bool rewind() override {
        pos_ = 0;
        return true;
    }
    long read(std::uint8_t* dst, std::size_t cap) override {
        ++reads;
        std::size_t end = bytes_.size();
        if (error_at_ >= 0) {
            if (pos_ >= static_cast<std::size_t>(error_at_)) return -1;
            end = std::min(end, static_cast<std::size_t>(error_at_));
        }
        std::size_t n = std::min({cap, step_, end - pos_});
        std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }
    std::size_t pos() const { return pos_; }
    int reads = 0;

  private:
    std::string bytes_;
    std::size_t pos_ = 0;
    std::size_t step_;
    long error_at_;
};

// The full report of the worked example packet: MAN 258 to 700, two
// blocks, packet ID 42, body "Hello, radio world".
inline const std::string WORKED_EXAMPLE_REPORT =
    "\nRadio Oriented Synchronous Information (ROSI) Header"
    "\n----------------------------------------------------"
    "\nMobitex Access Number (MAN): 258"
    "\nFrame ID: 3"
    "\nSequence Number: 7"
    "\nData Blocks: 2"
    "\n"
    "\nMobitex Packet (MPAK) Header"
    "\n----------------------------"
    "\nSender MAN: 258"
    "\nAddressee MAN: 700"
    "\nFlags: Store & forward mail; Use address list"
    "\nTraffic State: N/A"
    "\nPacket Type: Text"
    "\nTime Stamp: N/A"
    "\nPacket ID: 42"
    "\n"
    "\nMobitex Packet (MPAK) Body"
    "\n--------------------------"
    "\n48 65 6C 6C 6F 2C 20 72 61  64 69 6F 20 77 6F 72 6C 64   Hello, radio world";

// How often part occurs in text, not overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Everything fn writes to an out_buffer, as one string.
template <class Fn>
std::string render(Fn&& fn) {
    string_sink sink;
    {
        out_buffer out(sink);
        fn(out);
        out.flush();
    }
    return sink.text;
}

inline void put_man(packet_buffer_t& p, std::size_t off, std::uint32_t man) {
    p[off] = static_cast<std::uint8_t>(man >> 16);
    p[off + 1] = static_cast<std::uint8_t>(man >> 8);
    p[off + 2] = static_cast<std::uint8_t>(man);
}

struct header_fields {
    std::uint32_t rosi_man = 258;
    std::uint8_t frame_id = 3;
    std::uint8_t sequence_number = 7;
    std::uint8_t data_blocks = 2;
    std::uint32_t sender_man = 258;
    std::uint32_t addressee_man = 700;
    std::uint8_t state_byte = 0xA5;
    std::uint8_t packet_type = 1;
    std::uint32_t time_stamp = 0;
    std::uint8_t packet_id = 42;
};

// The header sections with the decoded lines given as they should read.
struct header_text {
    std::string man = "258", frame = "3", seq = "7", blocks = "2";
    std::string sender = "258", addressee = "700";
    std::string flags = "Store & forward mail; Use address list", traffic = "N/A";
    std::string type = "Text", stamp = "N/A", id = "42";

    std::string str() const {
        return "\nRadio Oriented Synchronous Information (ROSI) Header"
               "\n----------------------------------------------------"
               "\nMobitex Access Number (MAN): " + man +
               "\nFrame ID: " + frame + "\nSequence Number: " + seq + "\nData Blocks: " + blocks +
               "\n\nMobitex Packet (MPAK) Header"
               "\n----------------------------"
               "\nSender MAN: " + sender + "\nAddressee MAN: " + addressee + "\nFlags: " + flags +
               "\nTraffic State: " + traffic + "\nPacket Type: " + type + "\nTime Stamp: " + stamp +
               "\nPacket ID: " + id +
               "\n\nMobitex Packet (MPAK) Body"
               "\n--------------------------";
    }
};

// A zeroed buffer holding the header block h.
inline packet_buffer_t make_packet(const header_fields& h) {
    packet_buffer_t p{};
    put_man(p, ROSI_MAN, h.rosi_man);
    p[FRAME_ID] = h.frame_id;
    p[SEQUENCE_NUMBER] = h.sequence_number;
    p[DATA_BLOCKS] = h.data_blocks;
    put_man(p, SENDER_MAN, h.sender_man);
    put_man(p, ADDRESSEE_MAN, h.addressee_man);
    p[STATE_BYTE] = h.state_byte;
    p[PACKET_TYPE] = h.packet_type;
    put_man(p, TIME_STAMP, h.time_stamp);
    p[PACKET_ID] = h.packet_id;
    return p;
}

// Marks of a packet whose first `blocks` blocks all came whole from its
// own lines (as assembly gives them for complete 36-digit lines).
inline packet_marks own_blocks(std::size_t blocks, packet_marks m = {}) {
    static const std::array<std::uint8_t, MAX_BLOCKS> whole = [] {
        std::array<std::uint8_t, MAX_BLOCKS> a;
        a.fill(static_cast<std::uint8_t>(BLOCK_SIZE));
        return a;
    }();
    m.own = std::span(whole.data(), blocks);
    m.all_own = true;
    return m;
}

// Bytes at body offset x (packet byte 18 + x).
inline void put_body(packet_buffer_t& p, std::size_t x, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) p[BLOCK_SIZE + x + i] = static_cast<std::uint8_t>(bytes[i]);
}
inline void put_body(packet_buffer_t& p, std::size_t x, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) p[BLOCK_SIZE + x++] = b;
}

// A text field at body offset x: its length byte, then the text.
inline void put_field(packet_buffer_t& p, std::size_t x, std::string_view text) {
    p[BLOCK_SIZE + x] = static_cast<std::uint8_t>(text.size());
    put_body(p, x + 1, text);
}

// The worked e-mail example: a 6-block original e-mail on the addressee's
// frame (MAN 700), every body byte zero but its fields.
inline packet_buffer_t worked_email_packet() {
    header_fields h;
    h.rosi_man = 700;
    h.addressee_man = 700;
    h.data_blocks = 6;
    packet_buffer_t p = make_packet(h);
    put_body(p, 0, "CMIME");
    put_field(p, 9, "55");
    put_field(p, 13, "77");
    put_body(p, 33, {0x54});
    put_field(p, 44, "to");
    put_field(p, 48, "fr");
    put_field(p, 58, "su");
    put_field(p, 76, "bod");
    return p;
}

// The dump written the plain way: "\n", then rows of 18, "%02X " per byte
// with one more blank before the tenth, blanks for the missing bytes of a
// short row, two blanks and the bytes as characters ('.' outside
// 0x20-0x7F, and for DEL too on a terminal); rows joined by line feeds.
inline std::string reference_dump(const std::uint8_t* data, std::size_t length, bool terminal = false) {
    std::string s = "\n";
    char tmp[8];
    for (std::size_t row = 0; row < length; row += 18) {
        if (row != 0) s += '\n';
        std::size_t k = length - row < 18 ? length - row : 18;
        for (std::size_t i = 0; i < 18; ++i) {
            if (i == 9) s += ' ';
            if (i < k) {
                std::snprintf(tmp, sizeof tmp, "%02X ", data[row + i]);
                s += tmp;
            } else {
                s += "   ";
            }
        }
        s += "  ";
        for (std::size_t i = 0; i < k; ++i) {
            std::uint8_t c = data[row + i];
            s += c >= 0x20 && c < (terminal ? 0x7F : 0x80) ? static_cast<char>(c) : '.';
        }
    }
    return s;
}
inline std::string reference_dump(packet_view data, bool terminal = false) {
    return reference_dump(data.data(), data.size(), terminal);
}

// Dump rows written out by hand, each after its line feed.
inline std::string dump_rows(const std::vector<std::string>& rows) {
    std::string s;
    for (const std::string& row : rows) s += "\n" + row;
    return s;
}

// ---- captures ----

// The 18 bytes of a header block.
inline std::vector<std::uint8_t> header_block(const header_fields& h) {
    packet_buffer_t p = make_packet(h);
    return std::vector<std::uint8_t>(p.begin(), p.begin() + BLOCK_SIZE);
}

// Bytes as upper-case hex digits, nothing between, no line feed.
inline std::string hex_line(packet_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t v : bytes) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// A capture line for each block of 18 bytes, then the closing line.
inline std::string capture_lines(packet_view blocks, const std::string& closing = "\n") {
    std::string s;
    for (std::size_t i = 0; i < blocks.size(); i += BLOCK_SIZE) s += hex_line(get_bytes(blocks, i, BLOCK_SIZE)) + "\n";
    return s + closing;
}

// The data_blocks blocks of a packet in a buffer, as capture lines.
inline std::string capture_lines(const packet_buffer_t& p, const std::string& closing = "\n") {
    return capture_lines(get_bytes(packet_view(p), 0, std::size_t{p[DATA_BLOCKS]} * BLOCK_SIZE), closing);
}

// The header or body sections of a packet, decoded.
inline void report_header(out_buffer& out, packet_view packet) { varnok::report_header(out, decode_header(packet)); }
inline void report_body(out_buffer& out, packet_view packet) { varnok::report_body(out, decode_body(packet)); }

// A dump of a computed range, whose length may be negative: no bytes then.
inline void dump_bytes(out_buffer& out, packet_view packet, long offset, long length) {
    if (offset < 0 || length <= 0) {
        varnok::dump_bytes(out, packet_view{});
        return;
    }
    varnok::dump_bytes(out, get_bytes(packet, static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

// The plain form of the tag rule: tag lies wholly within the first
// length - 1 bytes of area (the last byte never counts, zero bytes do not
// end it).
inline bool body_has_tag(packet_view area, std::string_view tag, std::size_t length) {
    if (length == 0) return false;
    packet_view searched = get_bytes(area, 0, length - 1);
    std::string_view text(reinterpret_cast<const char*>(searched.data()), searched.size());
    return text.find(tag) != std::string_view::npos;
}

}  // namespace varnok::test
