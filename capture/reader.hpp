#pragma once
// Reads a capture as text-mode lines of at most 99 characters, from large
// chunks of the underlying byte stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace varnok {

// Where capture bytes come from: a file, a string in a test, fuzzer input.
struct byte_source {
    // Back to the start; false when the source cannot seek.
    virtual bool rewind() = 0;
    // Up to cap bytes into dst: the count, 0 at the end, -1 on a read error.
    virtual long read(std::uint8_t* dst, std::size_t cap) = 0;
    // A live source: when its last read returned bytes, in milliseconds
    // since 1970 (UTC). -1 for a finished file, read at no particular time.
    virtual std::int64_t received_ms() const { return -1; }
    // At the end: true when a stop cut the input off rather than its end
    // (a last line without its line feed was never finished).
    virtual bool interrupted() const { return false; }
    // At the end: true when the input goes on with a new file (a followed
    // capture truncated, rewritten or replaced), read from its start.
    virtual bool next_file() { return false; }

    // A source that reads into chunks of its own lends them, so that they
    // are not copied again: borrow() sets chunk to the next one and gives
    // its size (0 at the end, -1 on a read error), with LEND_HEADROOM
    // bytes before it that the borrower may write too. It stays the
    // borrower's until give_back(), which returns the oldest chunk
    // borrowed; a borrower holds at most two.
    static constexpr std::size_t LEND_HEADROOM = 4096;
    virtual bool lends() const { return false; }
    virtual long borrow(std::uint8_t*& chunk) {
        chunk = nullptr;
        return -1;
    }
    virtual void give_back() {}

  protected:
    ~byte_source() = default;
};

constexpr std::size_t PIECE_MAX = 99;

// Text-mode translation (a CR right before a LF is dropped, other CRs stay,
// the first 0x1A ends the input), then pieces: up to 99 characters, ending
// after a line feed when one comes earlier.
//
// Translation is lazy: the common lines (hex digits and a line feed) hold
// neither a CR nor a 0x1A, so a caller that takes such lines straight from
// the raw bytes has translated them by looking at them. Only what it leaves
// is searched for CRs and 0x1A, a short stretch at a time.
class piece_reader {
  public:
    // Small enough that a chunk stays in cache between reading and parsing.
    static constexpr std::size_t DEFAULT_CHUNK = std::size_t{1} << 16;

    explicit piece_reader(byte_source& src, std::size_t chunk = DEFAULT_CHUNK);
    ~piece_reader();
    piece_reader(const piece_reader&) = delete;
    piece_reader& operator=(const piece_reader&) = delete;

    enum result { PIECE, END, READ_ERROR };
    // On PIECE, piece holds 1 to 99 bytes, valid until the next call. At
    // the end, an unfinished last line is the last piece, unless the input
    // was interrupted: then it is left out (see left_out).
    result next(std::span<const std::uint8_t>& piece);
    // The bytes of an unfinished last line that an interrupted input left
    // out.
    std::size_t left_out() const { return left_out_; }
    // After END: the source's next file, read from a clean start. False
    // when there is none, or a 0x1A ended the input.
    bool next_file();
    // A 0x1A ended the input.
    bool ended_by_sub() const { return stopped_; }

    // The bytes that are there without reading more: translated ones, then
    // raw ones not yet looked at. A caller may take from their start, with
    // skip(n), only whole lines that hold neither a CR nor a 0x1A (hex
    // digits, say, each ending in a line feed): no translation can change
    // those.
    std::span<const std::uint8_t> ready() const { return {buf_ + beg_, rend_ - beg_}; }
    void skip(std::size_t n) { beg_ += n; }
    // Translates the next stretch of raw bytes when the read position has
    // reached them, so that a line that is common only once translated (CR
    // LF) can be taken by the caller too. False when there was none.
    bool translate_ahead();

    // When the bytes that completed the pieces now ready were read (see
    // byte_source::received_ms). Complete pieces are all taken before the
    // next read, so this is when each piece's last byte came.
    std::int64_t received_ms() const { return received_ms_; }

  private:
    bool refill();  // false on a read error
    void translate(std::size_t want);

    // Reads go to a page-aligned address: the kernel's copy is much slower
    // into an unaligned one. The untaken bytes of the last chunk (fewer than
    // 99, and a held CR) are moved down to sit right before it.
    static constexpr std::size_t PAGE = 4096;
    static_assert(byte_source::LEND_HEADROOM == PAGE);
    struct page_free {
        void operator()(std::uint8_t* p) const;
    };

    byte_source& src_;
    std::size_t cap_;
    std::unique_ptr<std::uint8_t[], page_free> own_;
    // The buffer: own_, or the page before a chunk lent by the source.
    std::uint8_t* buf_;
    bool borrowed_ = false;  // buf_ is a lent chunk's
    std::size_t beg_ = PAGE;   // next untaken byte
    std::size_t tend_ = PAGE;  // end of the translated bytes (may lag beg_)
    std::size_t rend_ = PAGE;  // end of the bytes read
    bool src_end_ = false;  // the source returned 0
    bool stopped_ = false;  // a 0x1A was met
    std::size_t window_;  // raw bytes to translate next
    std::int64_t received_ms_ = -1;
    std::size_t left_out_ = 0;
};

}  // namespace varnok
