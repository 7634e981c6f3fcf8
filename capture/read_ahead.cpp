/*
 * Runs a thread that fills a ring of slots while the borrower empties them in the same order. A
 * slot's entry in size_ says whose it is and changes only under m_; the bytes are read and used
 * outside the lock. The first borrow sets the thread going, and read() is a copying front over
 * borrow and give_back.
 */
#include "capture/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace varnok {

void read_ahead_source::ring_free::operator()(std::uint8_t* p) const {
    ::operator delete[](p, std::align_val_t(LEND_HEADROOM));
}

// A chunk of 10000 is rounded down to 8192, which with its headroom makes a stride of 12288 and
// keeps each chunk aligned. The thread comes last because loop() uses the members set before it.
read_ahead_source::read_ahead_source(byte_source& in, std::size_t chunk, std::size_t slots)
    : in_(in),
      chunk_(std::max<std::size_t>(chunk / LEND_HEADROOM, 1) * LEND_HEADROOM),
      slots_(std::max<std::size_t>(slots, 3)),
      stride_(LEND_HEADROOM + chunk_),
      ring_(static_cast<std::uint8_t*>(::operator new[](slots_ * stride_, std::align_val_t(LEND_HEADROOM)))),
      size_(slots_, EMPTY),
      free_(slots_),
      thread_([this] { loop(); }) {}

// The join waits out a read in progress, so the source must outlive this object and the ring is
// freed only afterwards.
read_ahead_source::~read_ahead_source() {
    {
        std::lock_guard<std::mutex> lock(m_);
        quit_ = true;
    }
    freed_.notify_one();
    thread_.join();
}

bool read_ahead_source::rewind() {
    std::lock_guard<std::mutex> lock(m_);
    // Once started, the thread reads in_ without the lock, so its position may no longer be moved
    // from here.
    return !started_ && in_.rewind();
}

// Fills the slots in turn until the end or an error, which is the last
// slot it fills. Once the ring is full it waits until half of it is free
// again, so that the borrower wakes it once per half ring, not per chunk.
void read_ahead_source::loop() {
    std::unique_lock<std::mutex> lock(m_);
    freed_.wait(lock, [this] { return started_ || quit_; });
    for (std::size_t slot = 0; !quit_; slot = (slot + 1) % slots_) {
        if (free_ == 0) {
            reader_waits_ = true;
            // give_back clears reader_waits_ at half: 4 free slots of 8, or 2 of 3.
            freed_.wait(lock, [this] { return !reader_waits_ || quit_; });
            if (quit_) return;
        }
        // The slot is still EMPTY, so the borrower keeps off it during the read.
        lock.unlock();
        long got = in_.read(chunk_of(slot), chunk_);
        lock.lock();
        size_[slot] = got < 0 ? -1 : got;
        --free_;
        if (borrower_waits_) filled_.notify_one();
        if (got <= 0) return;
    }
}

long read_ahead_source::borrow(std::uint8_t*& chunk) {
    chunk = nullptr;
    // The slot with the end is never given back, and the thread has finished by then, so the
    // answer is repeated without waiting.
    if (ended_) return last_;
    long got;
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!started_) {
            started_ = true;
            freed_.notify_one();
        }
        if (size_[next_] == EMPTY) {
            borrower_waits_ = true;
            filled_.wait(lock, [this] { return size_[next_] != EMPTY; });
            borrower_waits_ = false;
        }
        got = size_[next_];
    }
    if (got <= 0) {
        ended_ = true;
        last_ = got;
        return got;
    }
    chunk = chunk_of(next_);
    next_ = (next_ + 1) % slots_;
    ++held_;
    return got;
}

void read_ahead_source::give_back() {
    if (held_ == 0) return;
    std::size_t slot = oldest_;
    oldest_ = (oldest_ + 1) % slots_;
    --held_;
    // The ring positions above belong to the borrower alone; only what the thread also sees needs
    // the lock.
    std::lock_guard<std::mutex> lock(m_);
    size_[slot] = EMPTY;
    ++free_;
    if (reader_waits_ && 2 * free_ >= slots_) {
        reader_waits_ = false;
        freed_.notify_one();
    }
}

long read_ahead_source::read(std::uint8_t* dst, std::size_t cap) {
    if (copy_left_ == 0) {
        // The used-up chunk goes back first, so read() holds one at most; on the first call
        // nothing is held and this does nothing. A chunk of 131072 read with a cap of 50000 comes
        // out as 50000, 50000 and 31072.
        give_back();
        std::uint8_t* chunk = nullptr;
        long got = borrow(chunk);
        if (got <= 0) return got;
        copy_from_ = chunk;
        copy_left_ = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(cap, copy_left_);
    std::memcpy(dst, copy_from_, n);
    copy_from_ += n;
    copy_left_ -= n;
    return static_cast<long>(n);
}

}  // namespace varnok
