#include "capture/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capture/hex.hpp"
#include "capture/seen.hpp"
#include "report/report.hpp"

namespace varnok {
namespace {

constexpr std::string_view SEPARATOR =
    "\n\n===========================================================================\n";
constexpr std::string_view BAD_CRC_NOTICE = "\n\nMPAK contains bad CRC.\n";
constexpr std::string_view BAD_CRC_MARKER = "BAD CRC";
constexpr std::size_t CONVERTED_CHARS = 36;

void write_message(byte_sink& err, std::string_view text) { err.write(text.data(), text.size()); }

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
    out_buffer& out;
    seen_set seen;
    packet_buffer_t packet{};
    std::array<std::uint8_t, BLOCK_SIZE> conversion{};
    // Set when the last line went straight into a block: the conversion area
    // is then that block, copied out only when a general line needs it.
    const std::uint8_t* conversion_at = nullptr;
    std::size_t stored = 0;  // blocks of the current packet
    bool bad_crc = false;

    void emit() {
        packet_view p(packet);
        std::uint32_t man = read_man(p, ROSI_MAN);
        bool repeat = seen.test_and_add(man, get_u8(p, PACKET_ID));
        if (man_filter == 0 || static_cast<std::int64_t>(man) == man_filter) {
            out.put(SEPARATOR);
            if (bad_crc) out.put(BAD_CRC_NOTICE);
            report_packet(out, p, repeat ? REPORT_REPEAT : REPORT_FULL);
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
        if (!ready.empty() && ready[0] == '\n') {
            reader.skip(1);
            take_converted(true);
            return true;
        }
        if (ready.size() <= CONVERTED_CHARS || ready[CONVERTED_CHARS] != '\n') return false;
        if (stored != 0 && stored >= get_u8(packet_view(packet), DATA_BLOCKS)) return false;  // a closing line
        std::uint8_t* block = packet.data() + stored * BLOCK_SIZE;
        std::array<std::uint8_t, BLOCK_SIZE> before;
        std::memcpy(before.data(), block, BLOCK_SIZE);
        if (!hex_to_block(reinterpret_cast<const char*>(ready.data()), block)) {
            std::memcpy(block, before.data(), BLOCK_SIZE);  // not the common line after all
            return false;
        }
        reader.skip(CONVERTED_CHARS + 1);
        conversion_at = block;
        count_block();
        return true;
    }

    void take_piece(std::span<const std::uint8_t> piece) {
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

    // A block was stored at the write position.
    void count_block() {
        if (get_u8(packet_view(packet), DATA_BLOCKS) < 2) {
            bad_crc = false;  // a frame, not a packet: the next line replaces it
            stored = 0;
        } else {
            ++stored;
        }
    }
};

int finish(out_buffer& out, byte_sink& err, int status) {
    out.flush();
    if (out.failed()) {
        write_message(err, "\nWrite error.\n");
        if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    return status;
}

int run_with(std::int32_t man_filter, byte_source& in, out_buffer& out, byte_sink& err) {
    try {
        if (man_filter != 0) {
            out.put("\nOnly parsing Mobitex Access Number (MAN): ");
            out.put_int(man_filter);
        }
        if (!in.rewind()) {
            out.flush();
            write_message(err, "\nFile seek failed.\n");
            return finish(out, err, EXIT_FAILURE_RUN);
        }
        piece_reader reader(in);
        run_state st{man_filter, out, {}, {}, {}, nullptr, 0, false};
        std::span<const std::uint8_t> piece;
        for (;;) {
            if (!st.take_common_line(reader)) {
                piece_reader::result r = reader.next(piece);
                if (r == piece_reader::READ_ERROR) {
                    out.put("\nRead error.\n");
                    return finish(out, err, EXIT_FAILURE_RUN);
                }
                if (r == piece_reader::END) break;
                st.take_piece(piece);
            }
            if (out.failed()) return finish(out, err, EXIT_FAILURE_RUN);
        }
        if (st.stored != 0) st.emit();
        out.put('\n');
        return finish(out, err, EXIT_OK);
    } catch (const std::bad_alloc&) {
        // The report written so far still goes out before the message.
        out.flush();
        write_message(err, "\nOut of memory.\n");
        return finish(out, err, EXIT_FAILURE_RUN);
    }
}

}  // namespace

int run_core(std::int32_t man_filter, byte_source& in, byte_sink& out_sink, byte_sink& err) {
    try {
        out_buffer out(out_sink);
        return run_with(man_filter, in, out, err);
    } catch (const std::bad_alloc&) {
        write_message(err, "\nOut of memory.\n");
        return EXIT_FAILURE_RUN;
    }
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
        return std::fwrite(data, 1, len, f_) == len && std::fflush(f_) == 0;
    }

  private:
    std::FILE* f_;
};

}  // namespace

void run_capture(std::int32_t man_filter, std::FILE* stream) {
    // The report is buffered in large blocks already; stdio's own buffers
    // would only add a copy.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    file_source in(stream);
    stream_sink out(stdout);
    stream_sink err(stderr);
    int status = run_core(man_filter, in, out, err);
    if (status == EXIT_OK) std::fclose(stream);
    std::exit(status);
}

}  // namespace varnok
