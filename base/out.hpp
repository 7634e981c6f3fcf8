#pragma once
// All report text goes through one large buffer that is handed to a sink in
// big writes; callers reserve room and write bytes directly.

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

    // After a failed write: how many of its bytes had got out, and whether
    // a stop gave it up (the output itself did not fail).
    struct failure {
        std::size_t written = 0;
        bool stopped = false;
        int error = 0;  // the system's error number, where there is one
    };
    virtual failure last_failure() const { return {}; }
    // For a sink that writes on a thread of its own: waits until every
    // byte handed to it is out; false when any of it could not be written.
    virtual bool drain() { return true; }
    // Drops every byte written from the `from`th on (counted from the
    // first byte ever written to it), the next write going there; false
    // where that cannot be done (a pipe, a terminal, a string).
    virtual bool take_back(std::uint64_t /*from*/) { return false; }

  protected:
    ~byte_sink() = default;
};

class out_buffer {
  public:
    // Each write costs a system call of about half a microsecond, more
    // than a few percent of a run in 64 KiB writes; the buffer still fits
    // the processor's second-level cache beside the read chunk.
    static constexpr std::size_t CAPACITY = std::size_t{1} << 18;
    // A writer that reserves a fixed room checks it against the capacity
    // with this, at compile time.
    static constexpr bool holds(std::size_t room) { return room <= CAPACITY; }

    explicit out_buffer(byte_sink& sink) : sink_(sink), own_(new char[CAPACITY]), data_(own_.get()), limit_(CAPACITY) {}
    // Over storage of the caller's, of at least CAPACITY bytes, handed to
    // the sink once more than `limit` bytes are in it: what is in it when
    // the writing ends can be had from there (data(), pending()).
    out_buffer(byte_sink& sink, char* storage, std::size_t limit) : sink_(sink), data_(storage), limit_(limit) {}
    out_buffer(const out_buffer&) = delete;
    out_buffer& operator=(const out_buffer&) = delete;
    ~out_buffer() = default;

    // Returns a pointer with room for at least n (<= CAPACITY) bytes; the
    // caller writes and then calls commit with the end of what it wrote.
    char* reserve(std::size_t n) {
        if (len_ + n > limit_) flush();
        return data_ + len_;
    }
    void commit(char* end) { len_ = static_cast<std::size_t>(end - data_); }
    // Where the next byte goes: the end of what is written, as it stands.
    char* end() { return data_ + len_; }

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
        if (s.empty()) return;  // its data may be null
        char* w = reserve(s.size());
        std::memcpy(w, s.data(), s.size());
        commit(w + s.size());
    }

    // Bytes written but not yet handed to the sink, from data().
    std::size_t pending() const { return len_; }
    const char* data() const { return data_; }
    void flush() {
        if (len_ != 0) {
            if (failed_) {
                lost_ += len_;
            } else if (!sink_.write(data_, len_)) {
                byte_sink::failure f = sink_.last_failure();
                failed_ = true;
                stopped_ = f.stopped;
                error_ = f.error;
                lost_ += len_ - f.written;
            }
        }
        len_ = 0;
    }
    // flush(), and then everything written is out of the sink too: before
    // a run's status is decided, or a message goes to standard error.
    void drain() {
        flush();
        if (!failed_ && !sink_.drain()) failed_ = true;
    }
    // True once any write to the sink has failed; later output is dropped.
    bool failed() const { return failed_; }
    // The sink is known to take nothing more (its reader has gone).
    void give_up() { failed_ = true; }
    // The failure was a stop that gave a write up.
    bool stopped() const { return stopped_; }
    // Bytes that never reached the sink since it failed.
    std::uint64_t lost() const { return lost_; }
    // The failed write's error number; 0 when the sink gave none.
    int error() const { return error_; }

  private:
    byte_sink& sink_;
    std::unique_ptr<char[]> own_;
    char* data_;
    std::size_t limit_;
    std::size_t len_ = 0;
    bool failed_ = false;
    bool stopped_ = false;
    int error_ = 0;
    std::uint64_t lost_ = 0;
};

}  // namespace varnok
