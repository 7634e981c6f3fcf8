#include "cli/file_writer.hpp"

#include <algorithm>
#include <cstring>

namespace varnok {

bool file_writer::write(const char* data, std::size_t len) {
    while (len != 0) {
        if (failed_) return false;
        std::size_t n = std::min(len, BLOCK - fill_);
        std::memcpy(blocks_[current_].get() + fill_, data, n);
        fill_ += n;
        data += n;
        len -= n;
        if (fill_ == BLOCK) hand_over();
    }
    return !failed_;
}

bool file_writer::drain() {
    if (fill_ != 0) hand_over();
    idle_.acquire();  // the block under way is written
    idle_.release();
    return !failed_;
}

void file_writer::hand_over() {
    idle_.acquire();
    if (!failed_) {
        job_ = blocks_[current_].get();
        job_size_ = fill_;
        asked_.release();
        current_ ^= 1;
    } else {
        idle_.release();
    }
    fill_ = 0;
}

void file_writer::loop() {
    for (;;) {
        asked_.acquire();
        if (quit_) return;
        if (!out_.write(job_, job_size_)) failed_ = true;
        idle_.release();
    }
}

}  // namespace varnok
