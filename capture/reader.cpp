#include "capture/reader.hpp"

#include <cstring>

namespace varnok {

piece_reader::piece_reader(byte_source& src, std::size_t chunk)
    : src_(src), cap_(chunk < 2 * PIECE_MAX ? 2 * PIECE_MAX : chunk), buf_(new std::uint8_t[cap_]) {}

piece_reader::result piece_reader::next(std::span<const std::uint8_t>& piece) {
    for (;;) {
        std::size_t avail = tend_ - beg_;
        std::size_t look = avail < PIECE_MAX ? avail : PIECE_MAX;
        const std::uint8_t* start = buf_.get() + beg_;
        if (const void* lf = std::memchr(start, '\n', look)) {
            std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) + 1;
            piece = {start, n};
            beg_ += n;
            return PIECE;
        }
        if (avail >= PIECE_MAX) {
            piece = {start, PIECE_MAX};
            beg_ += PIECE_MAX;
            return PIECE;
        }
        if (stopped_ || (src_end_ && tend_ == rend_)) {
            if (avail == 0) return END;
            beg_ = tend_;
            if (!stopped_ && src_.interrupted()) {
                left_out_ = avail;
                return END;
            }
            piece = {start, avail};
            return PIECE;
        }
        if (!refill()) return READ_ERROR;
    }
}

bool piece_reader::next_file() {
    if (stopped_ || !src_.next_file()) return false;
    beg_ = tend_ = rend_ = 0;
    src_end_ = false;
    return true;
}

bool piece_reader::refill() {
    // Keep the untaken bytes (fewer than 99, plus a held CR) at the front.
    std::size_t keep = rend_ - beg_;
    std::memmove(buf_.get(), buf_.get() + beg_, keep);
    tend_ -= beg_;
    rend_ = keep;
    beg_ = 0;
    if (!src_end_) {
        long got = src_.read(buf_.get() + rend_, cap_ - rend_);
        if (got < 0) return false;
        if (got == 0) {
            src_end_ = true;
        } else {
            rend_ += static_cast<std::size_t>(got);
            received_ms_ = src_.received_ms();
        }
    }
    translate();
    return true;
}

void piece_reader::translate() {
    std::uint8_t* b = buf_.get();
    std::size_t n = rend_ - tend_;
    const void* cr = std::memchr(b + tend_, '\r', n);
    const void* sub = std::memchr(b + tend_, 0x1A, n);
    if (sub != nullptr) {
        rend_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(sub) - b);
        stopped_ = true;
        if (cr != nullptr && cr > sub) cr = nullptr;
    }
    if (cr == nullptr) {
        tend_ = rend_;
        return;
    }
    std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(cr) - b);
    std::size_t o = i;
    while (i < rend_) {
        std::uint8_t c = b[i];
        if (c == '\r') {
            if (i + 1 < rend_) {
                if (b[i + 1] == '\n') {
                    ++i;
                    continue;
                }
            } else if (!src_end_ && !stopped_) {
                break;  // the next chunk decides whether this CR stays
            }
        }
        b[o++] = c;
        ++i;
    }
    // A held CR moves down to sit right after the translated bytes.
    std::size_t held = rend_ - i;
    if (held != 0) b[o] = b[i];
    tend_ = o;
    rend_ = o + held;
}

}  // namespace varnok
