#include "capture/reader.hpp"

#include <cstring>
#include <new>

namespace varnok {
namespace {

// Raw bytes translated at a time: a few lines, so that the occasional odd
// line costs a short search; a stretch that held a CR LF doubles the next
// one, so that a CR LF capture is turned into common lines in long runs.
constexpr std::size_t WINDOW = 128;
constexpr std::size_t WIDE_WINDOW = std::size_t{1} << 14;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void piece_reader::page_free::operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(PAGE)); }

piece_reader::piece_reader(byte_source& src, std::size_t chunk)
    : src_(src),
      cap_(chunk < 2 * PIECE_MAX ? 2 * PIECE_MAX : chunk),
      own_(static_cast<std::uint8_t*>(::operator new[](PAGE + round_up(cap_, PAGE), std::align_val_t(PAGE)))),
      buf_(own_.get()),
      window_(WINDOW) {}

piece_reader::~piece_reader() {
    if (borrowed_) src_.give_back();
}

piece_reader::result piece_reader::next(std::span<const std::uint8_t>& piece) {
    for (;;) {
        if (tend_ < beg_) tend_ = beg_;
        std::size_t avail = tend_ - beg_;
        std::size_t look = avail < PIECE_MAX ? avail : PIECE_MAX;
        const std::uint8_t* start = buf_ + beg_;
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
        if (tend_ < rend_) {
            std::size_t before = tend_;
            translate(window_);
            if (tend_ != before || stopped_) continue;  // else only a held CR is left
        }
        if ((stopped_ || src_end_) && tend_ == rend_) {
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

bool piece_reader::translate_ahead() {
    if (beg_ < tend_ || beg_ >= rend_ || stopped_) return false;
    std::size_t before = beg_;
    translate(window_);
    return tend_ != before || stopped_;
}

bool piece_reader::next_file() {
    if (stopped_ || !src_.next_file()) return false;
    beg_ = tend_ = rend_ = PAGE;
    src_end_ = false;
    window_ = WINDOW;
    return true;
}

bool piece_reader::refill() {
    // Keep the untaken bytes (fewer than 99, plus a held CR) right before
    // the aligned read area.
    if (tend_ < beg_) tend_ = beg_;
    std::size_t keep = rend_ - beg_;
    std::size_t to = PAGE - keep;
    if (!src_end_ && src_.lends()) {
        // The next chunk lent, and the untaken bytes moved before it; at
        // the end the last chunk is kept.
        std::uint8_t* chunk = nullptr;
        long got = src_.borrow(chunk);
        if (got < 0) return false;
        if (got == 0) {
            src_end_ = true;
        } else {
            std::memcpy(chunk - keep, buf_ + beg_, keep);
            if (borrowed_) src_.give_back();
            buf_ = chunk - PAGE;
            borrowed_ = true;
            tend_ = to + (tend_ - beg_);
            beg_ = to;
            rend_ = PAGE + static_cast<std::size_t>(got);
            return true;
        }
    }
    std::memmove(buf_ + to, buf_ + beg_, keep);
    tend_ = to + (tend_ - beg_);
    beg_ = to;
    rend_ = PAGE;
    if (!src_end_) {
        long got = src_.read(buf_ + PAGE, cap_);
        if (got < 0) return false;
        if (got == 0) {
            src_end_ = true;
        } else {
            rend_ += static_cast<std::size_t>(got);
            received_ms_ = src_.received_ms();
        }
    }
    return true;
}

// Translates up to want raw bytes from the read position or the end of the
// translated ones. Dropped CRs leave the translated bytes that many places
// to the right, so that they still run straight on into the raw ones.
void piece_reader::translate(std::size_t want) {
    std::uint8_t* b = buf_;
    if (tend_ < beg_) tend_ = beg_;
    std::size_t q = rend_ - tend_ > want ? tend_ + want : rend_;
    if (const void* sub = std::memchr(b + tend_, 0x1A, q - tend_)) {
        q = rend_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(sub) - b);
        stopped_ = true;
    }
    const void* cr = std::memchr(b + tend_, '\r', q - tend_);
    if (cr == nullptr) {
        tend_ = q;
        window_ = WINDOW;
        return;
    }
    std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(cr) - b);
    std::size_t o = i;
    bool held = false;
    for (;;) {
        // b[i] is a CR; the byte after it, even past the window, decides.
        if (i + 1 < rend_) {
            if (b[i + 1] != '\n') b[o++] = '\r';
        } else if (!src_end_ && !stopped_) {
            held = true;  // the next chunk decides whether this CR stays
            break;
        } else {
            b[o++] = '\r';
        }
        ++i;
        const void* next = std::memchr(b + i, '\r', q - i);
        std::size_t to = next ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - b) : q;
        std::memmove(b + o, b + i, to - i);
        o += to - i;
        i = to;
        if (next == nullptr) break;
    }
    if (q == rend_) {
        // Nothing raw after the window: the end moves down instead, a held
        // CR with it.
        if (held) b[o] = '\r';
        tend_ = o;
        rend_ = o + (held ? 1 : 0);
        return;
    }
    std::size_t removed = q - o;
    if (removed != 0 && window_ < WIDE_WINDOW) window_ *= 2;
    std::memmove(b + beg_ + removed, b + beg_, o - beg_);
    beg_ += removed;
    tend_ = q;
}

}  // namespace varnok
