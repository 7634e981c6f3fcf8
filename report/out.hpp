#pragma once
// All report text goes through one large buffer that is handed to a sink in
// big writes; callers reserve room and write bytes directly.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace varnok {

// Where bytes end up: standard output, a string in a test, /dev/null in the
// benchmark. write returns false when the bytes could not be written.
struct byte_sink {
    virtual bool write(const char* data, std::size_t len) = 0;

  protected:
    ~byte_sink() = default;
};

class out_buffer {
    static constexpr char DIGIT_PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

    struct byte_text {
        char text[4];
        std::size_t size;
    };
    static constexpr auto BYTE_TEXTS = [] {
        std::array<byte_text, 256> t{};
        for (std::size_t v = 0; v < t.size(); ++v) {
            byte_text& b = t[v];
            if (v >= 100) b.text[b.size++] = static_cast<char>('0' + v / 100);
            if (v >= 10) b.text[b.size++] = static_cast<char>('0' + v / 10 % 10);
            b.text[b.size++] = static_cast<char>('0' + v % 10);
        }
        return t;
    }();

  public:
    static constexpr std::size_t CAPACITY = std::size_t{1} << 16;

    explicit out_buffer(byte_sink& sink) : sink_(sink), data_(new char[CAPACITY]) {}
    out_buffer(const out_buffer&) = delete;
    out_buffer& operator=(const out_buffer&) = delete;
    ~out_buffer() = default;

    // Returns a pointer with room for at least n (<= CAPACITY) bytes; the
    // caller writes and then calls commit with the end of what it wrote.
    char* reserve(std::size_t n) {
        if (CAPACITY - len_ < n) flush();
        return data_.get() + len_;
    }
    void commit(char* end) { len_ = static_cast<std::size_t>(end - data_.get()); }

    void put(char c) {
        char* w = reserve(1);
        *w = c;
        commit(w + 1);
    }
    void put(std::string_view s) {
        while (s.size() > CAPACITY / 2) {  // rare: very long texts
            put(s.substr(0, CAPACITY / 2));
            s.remove_prefix(CAPACITY / 2);
        }
        char* w = reserve(s.size());
        std::memcpy(w, s.data(), s.size());
        commit(w + s.size());
    }
    void put_int(std::int32_t v) {
        char* w = reserve(11);
        if (v < 0) {
            *w++ = '-';
            w = write_uint(w, 0u - static_cast<std::uint32_t>(v));
        } else {
            w = write_uint(w, static_cast<std::uint32_t>(v));
        }
        commit(w);
    }

    // Decimal digits of v at w; returns the end. Two digits per step, from
    // a table of "00" to "99".
    static char* write_uint(char* w, std::uint32_t v) {
        // Counted first, then written from the end, in place.
        char* end = w + decimal_digits(v);
        char* t = end;
        while (v >= 100) {
            t -= 2;
            std::memcpy(t, DIGIT_PAIRS + 2 * (v % 100), 2);
            v /= 100;
        }
        if (v >= 10) {
            std::memcpy(t - 2, DIGIT_PAIRS + 2 * v, 2);
        } else {
            t[-1] = static_cast<char>('0' + v);
        }
        return end;
    }

    // Digits of v: log10 from the bit length (1233/4096 ~ log10(2)), then
    // one comparison to settle it.
    static std::size_t decimal_digits(std::uint32_t v) {
        static constexpr std::uint32_t POW10[] = {1,      10,      100,      1000,      10000,
                                                  100000, 1000000, 10000000, 100000000, 1000000000};
        std::uint32_t x = v | 1;
        std::size_t t = (static_cast<std::size_t>(std::bit_width(x)) * 1233) >> 12;
        return t + 1 - (x < POW10[t] ? 1 : 0);
    }

    // A number written once and then copied where it comes again: the
    // frame's MAN is the sender's or the addressee's. 8 bytes are copied,
    // as many as a 24-bit number has digits at most, so the caller must
    // have written on past the number and have room for 8 at the copy.
    struct written_number {
        std::uint32_t value;
        const char* text;
        std::size_t size;
        char* write(char* at, std::uint32_t v) const {
            if (v != value) return write_uint(at, v);
            std::memcpy(at, text, 8);
            return at + size;
        }
    };
    static written_number write_remembered(char*& w, std::uint32_t v) {
        char* start = w;
        w = write_uint(w, v);
        return {v, start, static_cast<std::size_t>(w - start)};
    }

    // A byte in decimal: its digits from a table, stored as one 4-byte move
    // (up to 4 bytes at w are written).
    static char* write_u8(char* w, std::uint8_t v) {
        std::memcpy(w, BYTE_TEXTS[v].text, 4);
        return w + BYTE_TEXTS[v].size;
    }

    static char* write_uint64(char* w, std::uint64_t v) {
        if (v <= UINT32_MAX) return write_uint(w, static_cast<std::uint32_t>(v));
        w = write_uint64(w, v / 1000000000u);
        std::uint32_t low = static_cast<std::uint32_t>(v % 1000000000u);
        for (std::uint32_t limit = 100000000u; limit > 1 && low < limit; limit /= 10) *w++ = '0';
        return write_uint(w, low);
    }

    void flush() {
        if (len_ != 0 && !failed_) {
            if (!sink_.write(data_.get(), len_)) failed_ = true;
        }
        len_ = 0;
    }
    // True once any write to the sink has failed; later output is dropped.
    bool failed() const { return failed_; }

  private:
    byte_sink& sink_;
    std::unique_ptr<char[]> data_;
    std::size_t len_ = 0;
    bool failed_ = false;
};

}  // namespace varnok
