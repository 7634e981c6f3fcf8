#include "cli/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/assemble.hpp"
#include "capture/framing.hpp"
#include "cli/headroom.hpp"
#include "cli/selection.hpp"
#include "cli/signals.hpp"
#include "report/render.hpp"

namespace varnok {
namespace {

// How far a part's start is looked for after its nominal offset.
constexpr std::size_t LOOK = std::size_t{1} << 16;
// Parts on their way at once (framed, rendered, or held until their turn),
// four a worker: on a busy machine a worker is often kept waiting for a
// processor, and the others go on past its part meanwhile. And the report
// they may hold in all: past its share, a part waits for its turn and
// then writes itself.
constexpr std::size_t MAX_WINDOW = 32, WINDOW_A_WORKER = 4;
constexpr std::size_t HELD_IN_ALL = std::size_t{48} << 20;

// A part's bytes in memory sit at the same offset in their page as in
// the file, so that the kernel's copy runs page to page; a page before them
// is the reader's to write (byte_source::LEND_HEADROOM).
constexpr std::size_t PAGE = 4096;
static_assert(byte_source::LEND_HEADROOM == PAGE);
constexpr std::size_t BYTES_SLACK = 3 * PAGE;

// The keys that the parts out may keep for the summary's shards to count,
// before the run's thread counts them too: a window's parts' worth (a
// part keeps at least a batch), which the counting may fall behind by
// while the workers render.
std::uint64_t kept_bound(std::uint64_t window, std::size_t part_size) {
    std::uint64_t batch = traffic_tally::BATCH * sizeof(traffic_tally::packet_keys);
    return window * (part_size / 2 + batch);
}

// The worker a thread is, from 0; NO_WORKER on the run's own thread.
constexpr unsigned NO_WORKER = ~0u;
thread_local unsigned this_worker = NO_WORKER;

// A framing's sink, which assembly hands no packet.
struct framing_sink final : packet_sink {
    void packet(packet_view, const packet_marks&) override {}
};

// A part's bytes in memory as a byte source: copied out, for a framing
// that must leave them as they are, or lent whole, once, to the rendering,
// the last to read them, whose reader translates them in place.
class held_bytes final : public byte_source {
  public:
    held_bytes(std::uint8_t* data, std::size_t size, bool lend) : data_(data), size_(size), lend_(lend) {}
    bool rewind() override {
        at_ = 0;
        return true;
    }
    long read(std::uint8_t* dst, std::size_t cap) override {
        std::size_t n = std::min(cap, size_ - at_);
        std::memcpy(dst, data_ + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }
    bool lends() const override { return lend_; }
    long borrow(std::uint8_t*& chunk) override {
        chunk = data_ + at_;
        long n = static_cast<long>(size_ - at_);
        at_ = size_;
        return n;
    }

  private:
    std::uint8_t* data_;
    std::size_t size_, at_ = 0;
    bool lend_;
};

// At the end of the capture, the packet in progress is assembled too.
void add_last_packet(const assembly_state& end, std::vector<std::uint32_t>& ids) {
    if (end.stored == 0) return;
    packet_view p(end.packet);
    ids.push_back(read_man(p, ROSI_MAN) << 8 | get_u8(p, PACKET_ID));
}

// Bit 0 of each packet's mark: a repeat; bit 1: its MAN was new.
constexpr std::uint8_t REPEAT = 1, NEW_MAN = 2;

// The marks worked out in the chain, in order; past them, the seen set
// itself (one thread going on), if there is one.
class given_repeats final : public repeat_source {
  public:
    given_repeats(const std::vector<std::uint8_t>& marks, seen_set* then) : marks_(marks), then_(then) {}
    bool repeat(std::uint32_t man, std::uint8_t id) override {
        if (next_ < marks_.size()) return (marks_[next_++] & REPEAT) != 0;
        ++next_;
        return then_ != nullptr && then_->test_and_add(man, id);
    }

  private:
    const std::vector<std::uint8_t>& marks_;
    seen_set* then_;
    std::size_t next_ = 0;
};

struct part {
    std::size_t index = 0;
    std::uint64_t from = 0, to = range_part::NO_END;
    bool last = false;

    // Its bytes, read into memory when it is not longer than the plan
    // lets a part be there (else data is null): framed and rendered from
    // there.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool cut_short = false;  // the capture ended before `to`

    // Framed from a clean start, on a worker.
    bool framed = false;
    bool framing_failed = false;  // a read error, or no memory
    bool ended_early = false;  // a 0x1A, or the file ended before `to`
    bool framed_exact = false;  // framed again from the true start
    assembly_state framed_end;
    start_use used;
    std::vector<std::uint32_t> ids;

    // The chain's.
    assembly_state start;
    std::vector<std::uint8_t> marks;
    std::uint64_t distinct_before = 0;

    // Rendered from the true start, on a worker.
    bool rendered = false;
    bool render_failed = false;  // a read error, no memory, or --count reached before its turn
    bool counted_out = false;  // --count reached in it, in its turn
    bool redo = false;  // --count reached in it before its turn
    bool direct = false;  // it went out itself, in its turn
    bool joining = false;  // what it writes next is the first of it to go out
    // Its report, made in this room of the run's: held here until its turn
    // (held bytes of it), or written from here once it fills it.
    std::unique_ptr<char[]> room;
    unsigned room_by = NO_WORKER, bytes_by = NO_WORKER;  // the workers that wrote them
    std::size_t held = 0;
    std::uint64_t reported = 0;
    run_stats stats;  // of its reported packets
    std::unique_ptr<traffic_tally> tally;  // they kept, when the run has a tally
    std::unique_ptr<renderer> render;  // what it counted of its own, once rendered
    assembly_counts counts;  // at its end, from the capture's start
    std::uint64_t packets = 0;  // assembled in it
};

// One writer at a time: the run, or the part whose turn it is.
class tracked_sink final : public byte_sink {
  public:
    explicit tracked_sink(byte_sink& to) : to_(to) {}
    bool write(const char* data, std::size_t len) override {
        if (failed_) {
            last_ = {0, stopped_};
            lost_ += len;
            return false;
        }
        if (!to_.write(data, len)) {
            last_ = to_.last_failure();
            failed_ = true;
            stopped_ = last_.stopped;
            lost_ += len - last_.written;
        }
        return !failed_;
    }
    failure last_failure() const override { return last_; }
    bool drain() override { return !failed_ && to_.drain(); }
    bool failed() const { return failed_; }
    // The failure was a stop that gave a write up.
    bool stopped() const { return stopped_; }
    // Bytes handed to it that never got out.
    std::uint64_t lost() const { return lost_; }

  private:
    byte_sink& to_;
    bool failed_ = false, stopped_ = false;
    failure last_;
    std::uint64_t lost_ = 0;
};

class workers {
  public:
    explicit workers(unsigned n) {
        try {
            for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~workers() { stop(); }
    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;

    // An urgent job goes before every job that is not: a rendering, which
    // the part at the head of the window may be waiting for, before the
    // framing of a part far behind it.
    void add(std::function<void()> job, bool urgent = false) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (closed_) return;
            (urgent ? urgent_ : jobs_).push_back(std::move(job));
        }
        cv_.notify_one();
    }
    // Drops the jobs not begun, and waits for those under way; the jobs
    // these add on their way are dropped too.
    void cancel() {
        std::unique_lock<std::mutex> lock(m_);
        closed_ = true;
        jobs_.clear();
        urgent_.clear();
        idle_cv_.wait(lock, [this] { return busy_ == 0; });
        closed_ = false;
    }
    // Until every job given is done.
    void finish() {
        std::unique_lock<std::mutex> lock(m_);
        idle_cv_.wait(lock, [this] { return busy_ == 0 && jobs_.empty() && urgent_.empty(); });
    }

  private:
    void loop(unsigned index) {
        this_worker = index;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return quit_ || !urgent_.empty() || !jobs_.empty(); });
            if (quit_) return;
            std::deque<std::function<void()>>& from = urgent_.empty() ? jobs_ : urgent_;
            std::function<void()> job = std::move(from.front());
            from.pop_front();
            ++busy_;
            lock.unlock();
            job();
            lock.lock();
            if (--busy_ == 0) idle_cv_.notify_all();
        }
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
            jobs_.clear();
            urgent_.clear();
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    std::mutex m_;
    std::condition_variable cv_, idle_cv_;
    std::deque<std::function<void()>> jobs_, urgent_;
    std::vector<std::thread> threads_;
    unsigned busy_ = 0;
    bool quit_ = false, closed_ = false;
};

class threaded_run;

// A part's report: held until its turn, or, once it outgrows its share,
// written by the part itself in its turn.
class part_sink final : public byte_sink {
  public:
    part_sink(threaded_run& run, part& p) : run_(run), p_(p) {}
    void attach(selection& select) { select_ = &select; }
    bool write(const char* data, std::size_t len) override;

  private:
    threaded_run& run_;
    part& p_;
    selection* select_ = nullptr;
};

class threaded_run final : public run_end {
  public:
    // stream: the format's, which out is, or null.
    threaded_run(const run_options& options, range_source& in, const thread_plan& plan, byte_sink& out,
                 const format_stream* stream, error_sink& errors, run_stats& stats)
        : run_end(options, errors, stats, list_), options_(options), in_(in), plan_(plan), stream_(stream), sink_(out),
          context_{options.escape_controls, &options.page, options.station_lead, options.watch != nullptr}, main_(options.format, sink_, "-", context_, 0, false),
          out_(main_.out()), stats_(stats),
          window_(std::min<std::size_t>(MAX_WINDOW, WINDOW_A_WORKER * std::size_t{plan.threads})),
          held_share_(plan.held != 0 ? plan.held : HELD_IN_ALL / window_),
          in_memory_(plan.in_memory != 0 ? plan.in_memory : plan.part_size + LOOK) {}

    int run();

    // For a part's sink, in a worker.
    bool aborted() const { return aborted_ || cancelled_; }
    std::size_t held_share() const { return held_share_; }
    bool wait_turn(part& p, selection& select);
    bool put(const char* data, std::size_t len);
    // The first bytes of a part to go out, as they join the report.
    std::string_view join(std::string_view first) const { return render_->join(first, reported_ != 0); }

  private:
    using lock_t = std::unique_lock<std::mutex>;

    std::unique_ptr<part> plan_next();
    // Where the run must decide, on its own thread.
    enum class ending { NONE, ONE_THREAD, OUT_OF_MEMORY, DONE, ABORTED };
    void advance(lock_t& lock);
    ending commit_head(part& h);
    void frame(part& p);
    bool read_in(part& p);
    bool frame_by_assembler(part& p, const assembly_state& start);
    void render(part& p);
    bool chain(part& p);
    void reframe(part& p);
    bool commit(part& p);
    void count_in(part& p);
    bool put_held(part& p);
    void take_room(part& p);
    void take_bytes(part& p);
    void give_back_bytes(part& p);
    void give_back(part& p);
    // Stops the workers, once every part out is counted.
    void stop_workers();
    // The packets of the parts out, counted in one shard of the run's
    // tally; here: until every part out is, else until the shard is busy
    // or has counted every part out.
    void count_shard(std::size_t shard, bool here);
    // Jobs for the shards with parts to count and none on its way.
    void schedule_counts();
    // Every part out counted, here where no worker counts it.
    void count_all_here();
    int rest_on_one_thread();
    // The parts write past the buffer: their sink saw every failure.
    output_fate fate(const run_output& output) const override {
        output_fate f = output.fate();
        f.failed = f.failed || sink_.failed();
        f.stopped = sink_.stopped();
        f.lost = sink_.lost();
        if (stream_ != nullptr) f.refused_at = stream_->refused();
        return f;
    }
    void take_counts(const assembly_counts& c, std::uint64_t distinct);
    void take_tail_counts(const part& p, const std::vector<std::uint8_t>& marks, const assembler& a);
    std::uint64_t distinct_after(const part& p, const std::vector<std::uint8_t>& marks, std::uint64_t packets) const;

    const run_options& options_;
    range_source& in_;
    const thread_plan& plan_;
    const format_stream* stream_;
    tracked_sink sink_;
    render_context context_;
    rendered_output main_;
    run_output* list_[1] = {&main_};
    out_buffer& out_;
    run_stats& stats_;
    renderer* render_ = &main_.render();
    // The run's tally, with --stats or a page, in shards (half as many as
    // workers). A part keeps its packets' keys; once it is out (and only
    // then: a part rendered but never written counts nothing), every
    // shard counts them on a worker, one worker at a time, the shards side
    // by side and the parts in any order (the counts do not depend on
    // it). No tally is ever added to another.
    std::unique_ptr<traffic_tally> tally_;
    struct shard_state {
        std::size_t next = 0;  // the number of the next part out it counts
        bool busy = false;  // counting
        bool queued = false;  // a job for it is on its way
    };
    std::mutex count_m_;
    std::condition_variable count_cv_;
    // Under count_m_: the parts out that some shard has still to count,
    // from part out number kept_from_ on.
    std::deque<std::unique_ptr<traffic_tally>> kept_;
    std::size_t kept_from_ = 0;
    std::size_t kept_bytes_ = 0;  // of them
    std::vector<shard_state> shards_;
    std::atomic<bool> add_failed_{false};  // no memory to count one
    const std::size_t window_;
    const std::size_t held_share_;
    const std::size_t in_memory_;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<part>> parts_;  // from the oldest one not yet out
    // Rooms and rooms for bytes to use again, each with the worker that
    // wrote it last.
    std::vector<std::pair<std::unique_ptr<char[]>, unsigned>> rooms_;
    std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, unsigned>> spare_bytes_;
    std::size_t next_index_ = 0;  // of the next part to plan
    std::uint64_t next_from_ = 0;
    bool planned_all_ = false;
    std::size_t committed_ = 0;  // parts out, in order
    // The steps in capture order, each under way on one thread at a time
    // (see advance); all under m_.
    bool planning_ = false, chaining_ = false, committing_ = false;
    bool rest_here_ = false;  // the chain or the planning failed: the rest on one thread
    ending end_ = ending::NONE;
    std::condition_variable end_cv_;  // the run's thread waits on it for end_
    // Read by the workers at every write, without the lock.
    std::atomic<bool> aborted_{false};  // the output failed
    std::atomic<bool> cancelled_{false};  // the workers are to stop
    std::unique_ptr<workers> pool_;

    seen_set seen_;
    std::size_t chained_ = 0;  // parts through the chain, in order (under m_)
    bool chained_last_ = false;  // the last of them ends the capture
    bool no_memory_ = false;  // for the counts of a part out
    assembly_state next_start_ = clean_state();
    std::uint64_t reported_ = 0;  // by the parts out
    assembly_counts counts_;  // at the end of the last part out
    std::uint64_t distinct_ = 0;
};

bool part_sink::write(const char* data, std::size_t len) {
    if (run_.aborted()) return false;
    if (!p_.direct && !run_.wait_turn(p_, *select_)) return false;
    if (p_.joining && len != 0) {
        p_.joining = false;
        std::string_view joined = run_.join(std::string_view(data, len));
        data = joined.data();
        len = joined.size();
    }
    return len == 0 || run_.put(data, len);
}

// Plans one more part: it starts where the last one planned ends, which is
// after the first empty line (or line feed) from the next multiple of the
// part size on.
std::unique_ptr<part> threaded_run::plan_next() {
    auto p = std::make_unique<part>();
    p->index = next_index_++;
    p->from = next_from_;
    std::uint64_t to = range_part::NO_END;
    for (std::uint64_t at = (p->from / plan_.part_size + 1) * plan_.part_size;; at += plan_.part_size) {
        // A read that ends early or fails here just makes this the last
        // part; its own reads find out what happened.
        std::uint8_t probe;
        if (in_.read_at(at, &probe, 1) != 1) break;
        to = part_start(in_, at, LOOK);
        if (to != range_part::NO_END) break;
    }
    p->to = to;
    p->last = to == range_part::NO_END;
    next_from_ = to;
    return p;
}

// The part's bytes into memory. False on a read error; with data null
// when the part is longer than a part may be there.
bool threaded_run::read_in(part& p) {
    if (p.to != range_part::NO_END && p.to - p.from > in_memory_) return true;
    take_bytes(p);
    // Past the next page start, a page for the reader, then where the
    // file's page would have them.
    std::size_t to_page = PAGE - reinterpret_cast<std::uintptr_t>(p.bytes.get()) % PAGE;
    std::uint8_t* data = p.bytes.get() + to_page + PAGE + p.from % PAGE;
    std::size_t want = p.to == range_part::NO_END ? in_memory_ : p.to - p.from, got = 0;
    while (got < want) {
        long n = in_.read_at(p.from + got, data + got, want - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (p.to == range_part::NO_END && got == want) {
        std::uint8_t more;
        long n = in_.read_at(p.from + got, &more, 1);
        if (n < 0) return false;
        if (n > 0) {
            give_back_bytes(p);
            return true;
        }
    }
    p.data = data;
    p.size = got;
    p.cut_short = p.to != range_part::NO_END && got < want;
    return true;
}

// Framing through the assembler, from start: a part with lines the quick
// framing does not take, or one framed again from its true start. Sets
// ended_early; false on a read error.
bool threaded_run::frame_by_assembler(part& p, const assembly_state& start) {
    framing_sink sink;
    assembler a(sink, p.ids, start);
    bool ok;
    if (p.data != nullptr) {
        held_bytes src(p.data, p.size, false);
        piece_reader reader(src);
        ok = a.run(reader, false) == assembler::END;
        p.ended_early = reader.ended_by_sub() || p.cut_short;
    } else {
        range_part src(in_, p.from, p.to);
        piece_reader reader(src);
        ok = a.run(reader, false) == assembler::END;
        p.ended_early = reader.ended_by_sub() || src.ended_early();
    }
    p.framed_end = a.state();
    p.used = a.used();
    return ok;
}

// Framing from a clean start: the packets' MANs and IDs, and the state at
// the end as the part left it.
void threaded_run::frame(part& p) {
    bool failed = false;
    try {
        if (!read_in(p)) {
            failed = true;
        } else if (p.data != nullptr && frame_common_lines(std::span(p.data, p.size), p.ids, p.framed_end, p.used)) {
            p.ended_early = p.cut_short;
        } else {
            failed = !frame_by_assembler(p, clean_state());
        }
        if (!failed && (p.last || p.ended_early)) add_last_packet(p.framed_end, p.ids);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    lock_t lock(m_);
    p.framing_failed = failed;
    p.framed = true;
    advance(lock);
}

// A framing that does not hold, done again from the true start, here.
void threaded_run::reframe(part& p) {
    p.ids.clear();
    p.framing_failed = !frame_by_assembler(p, p.start);
    p.framed_exact = true;
    if (p.last || p.ended_early) add_last_packet(p.framed_end, p.ids);
}

// The part in capture order: its framing checked against the true state
// before it, the state after it, and its packets' repeat marks. False when
// the rest must go on one thread from this part (its framing failed, or
// memory ran out); the marks made so far are kept.
bool threaded_run::chain(part& p) {
    p.start = next_start_;
    p.distinct_before = seen_.distinct_mans();
    if (p.framing_failed) return false;
    if (p.index != 0 && (!starts_clean(p.start) || p.used.took_start_area)) {
        try {
            reframe(p);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (p.framing_failed) return false;
    }
    next_start_ = p.framed_exact ? p.framed_end : continue_from(p.start, p.framed_end, p.used);
    try {
        p.marks.reserve(p.ids.size());
        // The keys are known ahead: the set's reads for those to come are
        // started early, so that its cache misses overlap.
        constexpr std::size_t AHEAD = 8;
        const std::size_t n = p.ids.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 2 * AHEAD < n) seen_.prefetch_slot(p.ids[i + 2 * AHEAD] >> 8);
            if (i + AHEAD < n) seen_.prefetch_record(p.ids[i + AHEAD] >> 8);
            std::uint32_t id = p.ids[i];
            std::size_t before = seen_.distinct_mans();
            bool repeat = seen_.test_and_add(id >> 8, static_cast<std::uint8_t>(id));
            p.marks.push_back(static_cast<std::uint8_t>((repeat ? REPEAT : 0) | (seen_.distinct_mans() > before ? NEW_MAN : 0)));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vector<std::uint32_t>().swap(p.ids);
    // Nothing after a part that ended early counts: it ends the capture.
    if (p.ended_early) p.last = true;
    return true;
}

// Assembly from the true start with the chain's marks, into the part's
// report.
void threaded_run::render(part& p) {
    bool failed = false;
    try {
        take_room(p);
        part_sink sink(*this, p);
        out_buffer out(sink, p.room.get(), held_share_);
        std::unique_ptr<renderer> r = make_renderer(options_.format, out, context_);
        r->after_packets();
        if (tally_) p.tally = tally_->for_part();
        selection select(options_.man_filter, options_.select, 0, *r, p.stats, p.tally.get(), options_.watch);
        sink.attach(select);
        given_repeats marks(p.marks, nullptr);
        assembler a(select, marks, p.start);
        assembler::result result;
        if (p.data != nullptr) {
            held_bytes src(p.data, p.size, true);
            piece_reader reader(src, 2 * PIECE_MAX);
            result = a.run(reader, p.last);
        } else {
            range_part src(in_, p.from, p.to);
            piece_reader reader(src);
            result = a.run(reader, p.last);
        }
        give_back_bytes(p);
        if (p.direct) {
            out.flush();
        } else {
            p.held = out.pending();
        }
        p.counts = a.counts();
        p.packets = a.counts().packets - p.start.counts.packets;
        p.reported = select.reported();
        p.counted_out = select.counted_out();
        p.render = std::move(r);
        failed = result == assembler::READ_ERROR || p.redo || (result == assembler::STOPPED && !p.counted_out);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    lock_t lock(m_);
    p.render_failed = failed;
    p.rendered = true;
    advance(lock);
}

bool threaded_run::put(const char* data, std::size_t len) {
    if (sink_.write(data, len)) return true;
    lock_t lock(m_);
    aborted_ = true;
    if (end_ == ending::NONE) end_ = ending::ABORTED;
    cv_.notify_all();
    end_cv_.notify_all();
    return false;
}

// What the part held goes out, after the parts before it.
bool threaded_run::put_held(part& p) {
    std::string_view held = p.held != 0 ? join(std::string_view(p.room.get(), p.held)) : std::string_view();
    bool ok = held.empty() || put(held.data(), held.size());
    give_back(p);
    return ok;
}

// Of what is to be used again, the one this worker wrote last, if any,
// for what of it is still in its caches; else the one given back last.
template <typename T> T take_mine(std::vector<std::pair<T, unsigned>>& from) {
    auto it = from.end() - 1;
    for (auto i = from.begin(); i != from.end(); ++i)
        if (i->second == this_worker) it = i;
    T t = std::move(it->first);
    from.erase(it);
    return t;
}

// A part's room, used again from part to part: a fresh one would have its
// pages mapped and cleared again each time.
void threaded_run::take_room(part& p) {
    p.room_by = this_worker;
    {
        lock_t lock(m_);
        if (!rooms_.empty()) {
            p.room = take_mine(rooms_);
            return;
        }
    }
    p.room = std::make_unique_for_overwrite<char[]>(std::max(held_share_, out_buffer::CAPACITY));
}

// A room for a part's bytes, used again from part to part as the rooms
// are.
void threaded_run::take_bytes(part& p) {
    p.bytes_by = this_worker;
    {
        lock_t lock(m_);
        if (!spare_bytes_.empty()) {
            p.bytes = take_mine(spare_bytes_);
            return;
        }
    }
    p.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(in_memory_ + BYTES_SLACK);
}

void threaded_run::give_back_bytes(part& p) {
    p.data = nullptr;
    if (!p.bytes) return;
    lock_t lock(m_);
    spare_bytes_.emplace_back(std::move(p.bytes), p.bytes_by);
}

void threaded_run::give_back(part& p) {
    if (!p.room) return;
    lock_t lock(m_);
    rooms_.emplace_back(std::move(p.room), p.room_by);
}

// A part that outgrew its share waits for its turn, then writes itself.
// With --count, the packets it may still report are known then; when it
// reported as many already, the count is reached before its turn and the
// rest goes on one thread from it. False when it is not to go on.
bool threaded_run::wait_turn(part& p, selection& select) {
    lock_t lock(m_);
    cv_.wait(lock, [&] { return committed_ == p.index || aborted_ || cancelled_; });
    if (aborted_ || cancelled_) return false;
    std::uint64_t before = reported_;
    if (options_.select.count != 0) {
        std::uint64_t left = options_.select.count - before;
        if (select.reported() >= left) {
            p.redo = true;
            return false;
        }
        select.set_limit(left);
    }
    // What it fills its room with goes out from here on, the first of it
    // as it joins the report.
    p.joining = true;
    p.direct = true;
    return true;
}

std::uint64_t threaded_run::distinct_after(const part& p, const std::vector<std::uint8_t>& marks,
                                           std::uint64_t packets) const {
    std::uint64_t n = p.distinct_before;
    for (std::size_t i = 0; i < packets && i < marks.size(); ++i) n += (marks[i] & NEW_MAN) != 0;
    return n;
}

void threaded_run::take_counts(const assembly_counts& c, std::uint64_t distinct) {
    stats_.lines = c.lines;
    stats_.hex_lines = c.hex_lines;
    stats_.empty_lines = c.empty_lines;
    stats_.other_lines = c.other_lines;
    stats_.packets = c.packets;
    stats_.distinct_mans = distinct;
}

// The head part, rendered, goes out. False when it must be done again on
// one thread: --count is reached in it.
bool threaded_run::commit(part& p) {
    std::uint64_t count = options_.select.count;
    // A failed write ends the run; the part's packets count all the same,
    // as some of them went out.
    bool written = true;
    if (!p.direct) {
        if (count != 0 && p.reported >= count - reported_) return false;
        written = put_held(p);
    } else {
        give_back(p);
    }
    count_in(p);
    if (!written) return true;
    lock_t lock(m_);
    // After the last part, no later one may take a turn.
    if (p.last || p.counted_out) cancelled_ = true;
    committed_ = p.index + 1;
    cv_.notify_all();
    return true;
}

// The part's packets and counts added to the run's.
void threaded_run::count_in(part& p) {
    add_reported(stats_, p.stats);
    // Without the memory to add its counts, the run ends as when memory
    // runs out on one thread.
    try {
        if (p.tally) {
            std::size_t waiting;
            {
                std::lock_guard<std::mutex> lock(count_m_);
                kept_bytes_ += p.tally->kept_bytes();
                kept_.push_back(std::move(p.tally));
                waiting = kept_bytes_;
            }
            // Where the counting falls far behind, the run counts too: the
            // keys kept, and their memory, stay bounded.
            if (waiting > kept_bound(window_, plan_.part_size)) {
                count_all_here();
            } else {
                schedule_counts();
            }
        }
        if (p.render) render_->add_part(*p.render);
    } catch (const std::bad_alloc&) {
        no_memory_ = true;
    }
    if (add_failed_) no_memory_ = true;
    p.tally.reset();
    p.render.reset();
    counts_ = p.counts;
    distinct_ = distinct_after(p, p.marks, p.packets);
    lock_t lock(m_);
    reported_ += p.reported;
}

// The steps in capture order, as far as they go now: the chain of the
// parts framed, the parts at the head out in turn, and the next parts
// planned as they leave room. Whichever thread comes to them takes them,
// with m_ held: a worker whose part was framed or rendered, or the run's
// own thread; each step goes on one thread at a time, the others taking
// up what it leaves as they come. Where the run must decide (end_), its
// own thread is woken.
void threaded_run::advance(lock_t& lock) {
    for (bool progress = true; progress && end_ == ending::NONE && !cancelled_;) {
        progress = false;
        // Indexed from the oldest part held, not from committed_: a part
        // out stays held until its commit has ended.
        if (!chaining_ && !rest_here_ && !chained_last_ && !parts_.empty() &&
            chained_ < parts_.front()->index + parts_.size() && parts_[chained_ - parts_.front()->index]->framed) {
            part& c = *parts_[chained_ - parts_.front()->index];
            chaining_ = true;
            lock.unlock();
            bool ok = chain(c);
            lock.lock();
            chaining_ = false;
            // Its rendering is handed out with m_ held: it may be out before
            // the lock is let go, and then no longer held.
            if (ok) {
                try {
                    pool_->add([this, &c] { render(c); }, true);
                } catch (const std::bad_alloc&) {
                    ok = false;
                }
            }
            if (ok) {
                ++chained_;
                chained_last_ = c.last;
                if (c.ended_early) planned_all_ = true;
            } else {
                rest_here_ = true;
            }
            progress = true;
        }
        if (!committing_ && !parts_.empty() && committed_ == parts_.front()->index) {
            part& h = *parts_.front();
            if (h.rendered) {
                committing_ = true;
                lock.unlock();
                ending e = commit_head(h);
                lock.lock();
                committing_ = false;
                if (e != ending::NONE) {
                    end_ = e;
                    break;
                }
                parts_.pop_front();
                progress = true;
            } else if (rest_here_ && chained_ == committed_) {
                end_ = ending::ONE_THREAD;  // the chain stopped at it
                break;
            }
        }
        if (!planning_ && !rest_here_ && !planned_all_ && parts_.size() < window_) {
            planning_ = true;
            lock.unlock();
            std::unique_ptr<part> p;
            try {
                p = plan_next();
            } catch (const std::bad_alloc&) {
            }
            lock.lock();
            planning_ = false;
            if (!p) {
                rest_here_ = true;
            } else if (!planned_all_) {  // else a part chained meanwhile ended the capture
                planned_all_ = p->last;
                part* raw = p.get();
                parts_.push_back(std::move(p));
                try {
                    pool_->add([this, raw] { frame(*raw); });
                } catch (const std::bad_alloc&) {
                    raw->framing_failed = true;  // framed, as far as the chain goes: it stops there
                    raw->framed = true;
                }
            }
            progress = true;
        }
    }
    if (end_ != ending::NONE) end_cv_.notify_all();
}

// The head part, rendered, out; where the run ends or goes on one thread.
threaded_run::ending threaded_run::commit_head(part& h) {
    // Its own write failed (a part that wrote itself): counted at the end.
    if (aborted_) return ending::ABORTED;
    if (h.render_failed || !commit(h)) return ending::ONE_THREAD;
    if (aborted_) return ending::ABORTED;
    if (no_memory_) return ending::OUT_OF_MEMORY;
    if (h.last || h.counted_out) return ending::DONE;
    return ending::NONE;
}

void threaded_run::stop_workers() {
    {
        lock_t lock(m_);
        cancelled_ = true;
        cv_.notify_all();
    }
    if (!pool_) return;
    pool_->cancel();
    if (!tally_) return;
    // The counting dropped with the jobs not begun, on the workers still.
    {
        std::lock_guard<std::mutex> lock(count_m_);
        for (shard_state& sh : shards_) sh.queued = false;
    }
    try {
        schedule_counts();
        pool_->finish();
    } catch (const std::bad_alloc&) {
        pool_->cancel();
    }
    count_all_here();
}

void threaded_run::schedule_counts() {
    std::vector<std::size_t> due;
    {
        std::lock_guard<std::mutex> lock(count_m_);
        for (std::size_t s = 0; s < shards_.size(); ++s) {
            if (shards_[s].queued || shards_[s].next == kept_from_ + kept_.size()) continue;
            shards_[s].queued = true;
            due.push_back(s);
        }
    }
    for (std::size_t s : due) pool_->add([this, s] { count_shard(s, false); });
}

void threaded_run::count_all_here() {
    for (std::size_t s = 0; s < shards_.size(); ++s) count_shard(s, true);
}

void threaded_run::count_shard(std::size_t shard, bool here) {
    std::unique_lock<std::mutex> lock(count_m_);
    shard_state& sh = shards_[shard];
    if (here) {
        count_cv_.wait(lock, [&sh] { return !sh.busy; });
    } else if (sh.busy) {
        // Counted where it is busy, up to the last part out.
        sh.queued = false;
        return;
    }
    sh.busy = true;
    while (sh.next != kept_from_ + kept_.size() && !add_failed_) {
        const traffic_tally& part = *kept_[sh.next - kept_from_];
        lock.unlock();
        try {
            tally_->count_part(part, shard);
        } catch (const std::bad_alloc&) {
            add_failed_ = true;
        }
        lock.lock();
        ++sh.next;
        // The parts every shard has counted are let go.
        std::size_t counted = sh.next;
        for (const shard_state& other : shards_) counted = std::min(counted, other.next);
        for (; kept_from_ < counted; ++kept_from_) {
            kept_bytes_ -= kept_.front()->kept_bytes();
            kept_.pop_front();
        }
    }
    sh.busy = false;
    if (!here) sh.queued = false;
    count_cv_.notify_all();
}

// From part `first` on, the run goes on here as one thread runs it: from
// the part's true start, with the marks the chain made (which may reach
// into the parts after it) and then the seen set itself.
int threaded_run::rest_on_one_thread() {
    stop_workers();
    if (add_failed_) {
        take_counts(counts_, distinct_);
        return out_of_memory();
    }
    part& p = *parts_.front();
    std::vector<std::uint8_t> marks;
    for (const std::unique_ptr<part>& q : parts_) {
        if (q->index >= chained_ && q->index != p.index) break;
        marks.insert(marks.end(), q->marks.begin(), q->marks.end());
        if (q->index >= chained_) break;
    }
    std::unique_ptr<assembler> a;
    try {
        if (reported_ != 0) render_->after_packets();
        std::uint64_t count = options_.select.count;
        selection select(options_.man_filter, options_.select, count != 0 ? count - reported_ : 0, *render_, stats_,
                         tally_.get(), options_.watch);
        given_repeats repeats(marks, &seen_);
        a = std::make_unique<assembler>(select, repeats, p.start);
        range_part src(in_, p.from, range_part::NO_END);
        piece_reader reader(src);
        assembler::result result = a->run(reader);
        if (result == assembler::STOPPED && select.counted_out()) result = assembler::END;
        take_tail_counts(p, marks, *a);
        return input_ended(result);
    } catch (const std::bad_alloc&) {
        if (a) take_tail_counts(p, marks, *a);
        return out_of_memory();
    }
}

void threaded_run::take_tail_counts(const part& p, const std::vector<std::uint8_t>& marks, const assembler& a) {
    std::uint64_t packets = a.counts().packets - p.start.counts.packets;
    take_counts(a.counts(), packets <= marks.size() ? distinct_after(p, marks, packets) : seen_.distinct_mans());
}

int threaded_run::run() {
    // The page always shows the summary; the text and JSON Lines only
    // with --stats.
    // More workers than parts on their way would find nothing to do.
    std::size_t threads = std::min<std::size_t>(plan_.threads, window_);
    if (options_.stats || main_.shows_summary()) {
        // Each shard reads every part's keys and counts its own share of
        // them: half as many shards as workers waste less on the reading
        // and still count side by side.
        std::size_t shards = (threads + 1) / 2;
        tally_ = std::make_unique<traffic_tally>(false, true, shards);
        shards_.resize(shards);
    }
    if (options_.stats) set_tally(tally_.get());
    if (main_.shows_summary()) main_.summarise(stats_, tally_.get());
    pool_ = std::make_unique<workers>(static_cast<unsigned>(threads));
    main_.begin(options_.man_filter);
    out_.flush();
    lock_t lock(m_);
    advance(lock);
    for (;;) {
        // Woken now and then for a summary asked for on the way, taken
        // while no part goes out.
        end_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return end_ != ending::NONE; });
        if (end_ != ending::NONE) break;
        if (!summary_requested()) continue;
        while (committing_) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        if (end_ != ending::NONE) break;
        committing_ = true;
        lock.unlock();
        if (tally_) count_all_here();  // every part out in it
        take_counts(counts_, distinct_);
        summary();
        lock.lock();
        committing_ = false;
        advance(lock);
    }
    ending end = end_;
    lock.unlock();
    switch (end) {
        case ending::ONE_THREAD:
            return rest_on_one_thread();
        case ending::OUT_OF_MEMORY:
            stop_workers();
            take_counts(counts_, distinct_);
            return out_of_memory();
        case ending::DONE:
            stop_workers();
            take_counts(counts_, distinct_);
            return add_failed_ ? out_of_memory() : input_ended(assembler::END);
        default:
            break;
    }
    stop_workers();
    // A part that was writing itself in its turn when the output failed:
    // what it wrote counts (its render has ended with the workers).
    for (const std::unique_ptr<part>& p : parts_)
        if (p->index == committed_ && p->direct && p->rendered) count_in(*p);
    // Its packets counted before the summary reads the tally.
    if (tally_) count_all_here();
    take_counts(counts_, distinct_);
    return finish(EXIT_FAILURE_RUN);
}

}  // namespace

std::uint64_t threaded_space(const thread_plan& plan) {
    std::uint64_t window = std::min<std::size_t>(MAX_WINDOW, WINDOW_A_WORKER * std::size_t{plan.threads});
    std::uint64_t workers = std::min<std::uint64_t>(plan.threads, window);
    std::uint64_t share = plan.held != 0 ? plan.held : HELD_IN_ALL / window;
    // Each part on its way: its room, its bytes, and its packet IDs, marks
    // and tally, which come to less than its bytes.
    std::uint64_t in_memory = plan.in_memory != 0 ? plan.in_memory : std::uint64_t{plan.part_size} + LOOK;
    std::uint64_t part = std::max<std::uint64_t>(share, out_buffer::CAPACITY) + in_memory + BYTES_SLACK +
                         std::uint64_t{plan.part_size};
    return workers * thread_space(true) + window * part + kept_bound(window, plan.part_size);
}

int run_threaded(const run_options& options, range_source& in, const thread_plan& plan, byte_sink& out,
                 byte_sink& err, run_stats* stats) {
    run_stats local;
    error_sink errors(err, options.terminal_errors);
    try {
        // The parts' reports go out past the buffer: the format's stream
        // is under both.
        std::unique_ptr<format_stream> stream = make_format_stream(options.format, out, &options.page);
        threaded_run run(options, in, plan, stream ? *stream : out, stream.get(), errors, stats ? *stats : local);
        return run.run();
    } catch (const std::bad_alloc&) {
        errors.out_of_memory();
        return EXIT_FAILURE_RUN;
    }
}

}  // namespace varnok
