#include "capture/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capture/hex.hpp"
#include "capture/seen.hpp"
#include "report/render.hpp"

namespace varnok {
namespace {

constexpr std::string_view BAD_CRC_MARKER = "BAD CRC";
constexpr std::size_t CONVERTED_CHARS = 36;

void write_message(byte_sink& err, std::string_view text) { err.write(text.data(), text.size()); }

void write_message_to_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// "BAD CRC" anywhere in the text. Hex digits make a search on 'B' slow, so
// look for the blank inside the marker instead.
bool has_bad_crc(std::string_view text) {
    std::size_t from = 3;
    while (from < text.size()) {
        std::size_t blank = text.find(' ', from);
        if (blank == std::string_view::npos) return false;
        if (text.substr(blank - 3, BAD_CRC_MARKER.size()) == BAD_CRC_MARKER) return true;
        from = blank + 1;
    }
    return false;
}

struct run_state {
    std::int32_t man_filter;
    renderer& render;
    run_stats& stats;
    seen_set seen;
    packet_buffer_t packet{};
    std::array<std::uint8_t, BLOCK_SIZE> conversion{};
    // Set when the last line went straight into a block: the conversion area
    // is then that block, copied out only when a general line needs it.
    const std::uint8_t* conversion_at = nullptr;
    std::size_t stored = 0;  // blocks of the current packet
    bool bad_crc = false;
    bool line_start = true;  // the next piece begins a line
    std::uint64_t header_line = 0;  // line of the current packet's header

    void emit() {
        packet_view p(packet);
        std::uint32_t man = read_man(p, ROSI_MAN);
        bool repeat = seen.test_and_add(man, get_u8(p, PACKET_ID));
        ++stats.packets;
        if (man_filter == 0 || static_cast<std::int64_t>(man) == man_filter) {
            ++stats.reported;
            stats.repeats += repeat;
            stats.bad_crc += bad_crc;
            if (std::uint32_t stamp = get_u24(p, TIME_STAMP); stamp != 0) {
                if (stats.first_time == 0) stats.first_time = stamp;
                stats.last_time = stamp;
            }
            render.packet(p, packet_marks{repeat, bad_crc, header_line});
        }
        stored = 0;
        bad_crc = false;
    }

    // The common lines, taken without the general search for a zero byte
    // or the marker: an empty line, which converts nothing, and 36 hex
    // digits and a line feed stored in the packet, converted straight into
    // their block. The block is then the conversion area too.
    bool take_common_line(piece_reader& reader) {
        std::span<const std::uint8_t> ready = reader.ready();
        if (!line_start) return false;
        if (!ready.empty() && ready[0] == '\n') {
            reader.skip(1);
            ++stats.lines;
            ++stats.empty_lines;
            take_converted(true);
            return true;
        }
        if (ready.size() <= CONVERTED_CHARS || ready[CONVERTED_CHARS] != '\n') return false;
        std::uint8_t* block = packet.data() + stored * BLOCK_SIZE;
        const char* text = reinterpret_cast<const char*>(ready.data());
        if (stored != 0) {
            // Inside a packet: the rest of its blocks, as far as they are
            // common lines, in one call. A line that is not one is left
            // untouched for the general path.
            std::size_t wanted = get_u8(packet_view(packet), DATA_BLOCKS);
            if (stored >= wanted) return false;  // a closing line
            std::size_t n = hex_to_blocks(text, ready.size(), block, wanted - stored);
            if (n == 0) return false;
            reader.skip(n * (CONVERTED_CHARS + 1));
            stats.lines += n;
            stats.hex_lines += n;
            stored += n;
            conversion_at = block + (n - 1) * BLOCK_SIZE;
            return true;
        }
        if (!hex_to_block(text, block)) return false;  // the block is left as it was
        reader.skip(CONVERTED_CHARS + 1);
        ++stats.lines;
        ++stats.hex_lines;
        conversion_at = block;
        count_block();
        return true;
    }

    void count_line(std::span<const std::uint8_t> piece) {
        ++stats.lines;
        if (piece[0] == '\n') {
            ++stats.empty_lines;
            return;
        }
        // The block conversion tells whether the 36 are all hex digits.
        std::uint8_t scratch[BLOCK_SIZE];
        bool hex = piece.size() >= CONVERTED_CHARS && hex_to_block(reinterpret_cast<const char*>(piece.data()), scratch);
        ++(hex ? stats.hex_lines : stats.other_lines);
    }

    void take_piece(std::span<const std::uint8_t> piece) {
        if (line_start) count_line(piece);
        if (conversion_at != nullptr) {
            std::memcpy(conversion.data(), conversion_at, BLOCK_SIZE);
            conversion_at = nullptr;
        }
        const char* chars = reinterpret_cast<const char*>(piece.data());
        const void* nul = std::memchr(chars, 0, piece.size());
        std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : piece.size();
        std::string_view text(chars, len);
        if (has_bad_crc(text)) bad_crc = true;
        hex_to_bytes(text.substr(0, CONVERTED_CHARS), conversion);
        take_converted(piece[0] == '\n');
        line_start = piece.back() == '\n';
    }

    // The line is converted; it closes the packet, is skipped or is stored.
    void take_converted(bool empty_line) {
        packet_view p(packet);
        if (stored != 0 && stored >= get_u8(p, DATA_BLOCKS)) {
            emit();  // this line closes the packet and is not stored
            return;
        }
        if (empty_line) return;
        std::memcpy(packet.data() + stored * BLOCK_SIZE, conversion.data(), BLOCK_SIZE);
        count_block();
    }

    // A block was stored at the write position, from the current line.
    void count_block() {
        if (get_u8(packet_view(packet), DATA_BLOCKS) < 2) {
            bad_crc = false;  // a frame, not a packet: the next line replaces it
            stored = 0;
        } else {
            if (stored == 0) header_line = stats.lines;
            ++stored;
        }
    }
};

std::string iso_time(std::uint32_t minutes) {
    char buf[ISO_TIME_SIZE + 8];
    return std::string(buf, write_iso_time(buf, minutes));
}

int finish(const run_options& options, out_buffer& out, byte_sink& err, run_stats& stats,
           const run_state* st, int status) {
    if (st != nullptr) stats.distinct_mans = st->seen.distinct_mans();
    out.flush();
    if (out.failed()) {
        write_message(err, "\nWrite error.\n");
        if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    if (options.stats) write_message(err, stats_text(stats));
    return status;
}

int run_with(const run_options& options, byte_source& in, out_buffer& out, byte_sink& err, run_stats& stats) {
    text_renderer text(out, options.escape_controls);
    json_renderer json(out, err);
    renderer& render = options.format == output_format::JSON ? static_cast<renderer&>(json) : text;
    std::unique_ptr<run_state> st;
    if (options.hook != nullptr) options.hook->out = &out;
    try {
        render.begin(options.man_filter);
        if (!in.rewind()) {
            out.flush();
            write_message(err, "\nFile seek failed.\n");
            return finish(options, out, err, stats, nullptr, EXIT_FAILURE_RUN);
        }
        piece_reader reader(in);
        st.reset(new run_state{options.man_filter, render, stats, {}, {}, {}, nullptr, 0, false, true, 0});
        std::span<const std::uint8_t> piece;
        for (;;) {
            if (!st->take_common_line(reader)) {
                piece_reader::result r = reader.next(piece);
                if (r == piece_reader::READ_ERROR) {
                    render.read_error();
                    return finish(options, out, err, stats, st.get(), EXIT_FAILURE_RUN);
                }
                if (r == piece_reader::END) break;
                st->take_piece(piece);
            }
            if (out.failed()) return finish(options, out, err, stats, st.get(), EXIT_FAILURE_RUN);
        }
        if (st->stored != 0) st->emit();
        render.end();
        return finish(options, out, err, stats, st.get(), EXIT_OK);
    } catch (const std::bad_alloc&) {
        // The report written so far still goes out before the message.
        out.flush();
        write_message(err, "\nOut of memory.\n");
        return finish(options, out, err, stats, st.get(), EXIT_FAILURE_RUN);
    }
}

}  // namespace

std::string stats_text(const run_stats& s) {
    std::string t;
    auto line = [&t](std::string_view label, std::uint64_t v) {
        t += label;
        t += ": ";
        t += std::to_string(v);
        t += '\n';
    };
    line("Lines", s.lines);
    line("Hex lines", s.hex_lines);
    line("Empty lines", s.empty_lines);
    line("Other lines", s.other_lines);
    line("Packets", s.packets);
    line("Reported", s.reported);
    line("Repeats", s.repeats);
    line("Bad CRC", s.bad_crc);
    line("Distinct MANs", s.distinct_mans);
    t += "Time stamps: ";
    t += s.first_time == 0 ? std::string("none") : iso_time(s.first_time) + " to " + iso_time(s.last_time);
    t += '\n';
    return t;
}

int run_core(const run_options& options, byte_source& in, byte_sink& out_sink, byte_sink& err, run_stats* stats) {
    run_stats local;
    run_stats& s = stats ? *stats : local;
    try {
        out_buffer out(out_sink);
        return run_with(options, in, out, err, s);
    } catch (const std::bad_alloc&) {
        write_message(err, "\nOut of memory.\n");
        return EXIT_FAILURE_RUN;
    }
}

int close_stdout(bool write_failed, int status) {
    // Some errors show only when the stream is closed (a full disk over
    // NFS, for one); a write error already reported is not repeated.
    if (std::fclose(stdout) != 0 && !write_failed) {
        write_message_to_stderr("\nWrite error.\n");
        if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    return status;
}

bool memory_source::rewind() {
    if (!seekable_) return false;
    pos_ = 0;
    return true;
}

long memory_source::read(std::uint8_t* dst, std::size_t cap) {
    std::size_t n = std::min(cap, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
}

namespace {

class file_source final : public byte_source {
  public:
    explicit file_source(std::FILE* f) : f_(f) {}
    bool rewind() override { return std::fseek(f_, 0, SEEK_SET) == 0; }
    long read(std::uint8_t* dst, std::size_t cap) override {
        std::size_t got = std::fread(dst, 1, cap, f_);
        if (got == 0 && std::ferror(f_)) return -1;
        return static_cast<long>(got);
    }

  private:
    std::FILE* f_;
};

class stream_sink final : public byte_sink {
  public:
    explicit stream_sink(std::FILE* f) : f_(f) {}
    bool write(const char* data, std::size_t len) override {
        for (;;) {
            errno = 0;
            std::size_t put = std::fwrite(data, 1, len, f_);
            data += put;
            len -= put;
            if (len == 0 && std::fflush(f_) == 0) return true;
            // A stop signal in follow mode may cut a write short; go on.
            if (errno != EINTR) break;
            std::clearerr(f_);
        }
        failed = true;
        return false;
    }
    bool failed = false;

  private:
    std::FILE* f_;
};

}  // namespace

void run_source(const run_options& options, byte_source& in, std::FILE* stream) {
    // The report is buffered in large blocks already; stdio's own buffers
    // would only add a copy.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    stream_sink out(stdout);
    stream_sink err(stderr);
    int status = run_core(options, in, out, err);
    if (status == EXIT_OK && stream != nullptr) std::fclose(stream);
    std::exit(close_stdout(out.failed, status));
}

void run_capture(const run_options& options, std::FILE* stream) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    file_source in(stream);
    run_source(options, in, stream);
}

}  // namespace varnok
