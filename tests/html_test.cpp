// The --html page's pieces: text from outside made safe for HTML, the
// packet JSON made safe inside its script element, and whole runs with
// their failures. The page's contract is checked whole by html_page.py and
// in a browser by tests/browser.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "packet_fixture.hpp"
#include "report/charts.hpp"
#include "report/html.hpp"
#include "report/markup.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

using namespace varnok::test;

struct text_case {
    const char* name;
    std::string in;
    std::string out;
};

void PrintTo(const text_case& c, std::ostream* os) { *os << c.name; }

const text_case HTML_TEXT_CASES[] = {
    {"plain", "capture.txt", "capture.txt"},
    {"markup", "<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
    {"quotes", "a\"b'c", "a&quot;b&#39;c"},
    {"utf8_kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1"},
    {"controls", std::string("a\x1B[2J\x07\x7F\0z", 9), "a\\x1b[2J\\x07\\x7f\\x00z"},
    {"c1_control_as_its_bytes", "x\xC2\x85y\xC2\xA0", "x\\xc2\\x85y\xC2\xA0"},
    {"stray_bytes", "\xFF\xFE\x80", "\\xff\\xfe\\x80"},
    {"cut_sequence", "ab\xE2\x82", "ab\\xe2\\x82"},
    {"overlong", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
    {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    {"past_unicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"backslash_kept", "C:\\caps\\a.txt", "C:\\caps\\a.txt"},
    // The bidirectional controls, at the edges of their ranges, and
    // their neighbours kept.
    {"bidi_controls", "a\xE2\x80\xAEtxt.exe\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9z",
     "a\\xe2\\x80\\xaetxt.exe\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9z"},
    {"bidi_neighbours", "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
     "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
};

class HtmlText : public ::testing::TestWithParam<text_case> {};
TEST_P(HtmlText, EscapesMarkupControlsAndStrayBytes) { EXPECT_EQ(html_text(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(Cases, HtmlText, ::testing::ValuesIn(HTML_TEXT_CASES),
                         [](const ::testing::TestParamInfo<text_case>& p) { return std::string(p.param.name); });

TEST(HtmlAttribute, EscapesWhatEndsOrOpensMarkup) {
    EXPECT_EQ(html_attribute("{\"a\":\"<x>&'\"}"), "{&quot;a&quot;:&quot;&lt;x&gt;&amp;&#39;&quot;}");
}

// The page's bytes after an object written at its end is escaped.
std::string escaped_for_script(const std::string& before, const std::string& object) {
    return render([&](out_buffer& out) {
        out.put(before);
        char* start = out.reserve(object.size());
        std::memcpy(start, object.data(), object.size());
        out.commit(start + object.size());
        escape_for_script(out, start);
    });
}

TEST(EscapeForScript, WritesLessThanAndLineSeparatorsEscapedInTheObjectOnly) {
    EXPECT_EQ(escaped_for_script("<p>[", "{\"s\":\"</script><!--\"}\n"), "<p>[{\"s\":\"\\u003c/script>\\u003c!--\"}\n");
    EXPECT_EQ(escaped_for_script("", "<<a<"), "\\u003c\\u003ca\\u003c");
    EXPECT_EQ(escaped_for_script(",", "a\xE2\x80\xA8" "b\xE2\x80\xA9<c"), ",a\\u2028b\\u2029\\u003cc");
    // Other characters that start with the same byte pass as they are.
    EXPECT_EQ(escaped_for_script("", "<\xE2\x82\xAC\xE2\x80\xA7\xE2\x80"), "\\u003c\xE2\x82\xAC\xE2\x80\xA7\xE2\x80");
    EXPECT_EQ(escaped_for_script("x", "plain"), "xplain");
    // An object that grows past the buffer's room goes on in the next write.
    std::string big(out_buffer::CAPACITY - 100, 'a');
    EXPECT_EQ(escaped_for_script("", big + std::string(50, '<')), big + [] {
        std::string t;
        for (int i = 0; i < 50; ++i) t += "\\u003c";
        return t;
    }());
}

// The escape looks for "<" alone: it relies on the JSON renderer writing
// no line separator, whatever bytes the text fields hold. Every byte value
// in every text field of an e-mail, and as a calendar's text.
TEST(EscapeForScript, TheJsonRendererWritesNoLineSeparator) {
    for (bool calendar : {false, true}) {
        packet_buffer_t p = worked_email_packet();
        if (calendar) std::memcpy(p.data() + BLOCK_SIZE, "CICAL", 5);
        for (std::size_t i = BLOCK_SIZE + 9; i < PACKET_BUFFER_SIZE; ++i) p[i] = static_cast<std::uint8_t>(i * 7 % 256);
        // Every length byte as long as can be.
        for (std::size_t off : {9, 12, 44, 47, 58}) p[BLOCK_SIZE + off] = 255;
        p[DATA_BLOCKS] = 255;
        std::string json = render([&](out_buffer& out) { json_packet(out, packet_view(p), packet_marks{}); });
        EXPECT_EQ(json.find('\xE2'), std::string::npos) << calendar;
        EXPECT_GT(json.size(), 1000u);
    }
}

TEST(PagePolicy, AllowsTheOwnStyleAndScriptByHashAndNothingElse) {
    std::string p(page_policy());
    EXPECT_EQ(p.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << p;
    EXPECT_NE(p.find("'; style-src 'sha256-"), std::string::npos);
    EXPECT_NE(p.find("; img-src data:"), std::string::npos);
    EXPECT_EQ(p.find("unsafe"), std::string::npos);
    // Two base64 hashes of 44 characters each.
    EXPECT_EQ(p.size(), std::string_view("default-src 'none'; script-src 'sha256-'; style-src 'sha256-'; img-src data:; "
                                         "base-uri 'none'; form-action 'none'")
                                .size() + 88);
}

// A page made by a run goes through the cutting too, on one thread or on
// several alike (the golden cases hold them to the same bytes).
const std::string TWO_PACKETS =
    "000102030402000102000000010100000107\n"
    "3C2F7363726970743E3C212D2D2026272200\n\n"
    "000102030402000102000000010100000107\n"
    "48656C6C6F2C20726164696F20776F726C64\n\n";

std::string run_html(byte_source& in, int& status, std::string& err_text, page_info page = {"cap.txt", ""}) {
    string_sink out, err;
    run_options o;
    o.format = output_format::HTML;
    o.page = page;
    status = run_core(o, in, out, err);
    err_text = err.text;
    return out.text;
}

std::string between(const std::string& s, const std::string& a, const std::string& b) {
    std::size_t start = s.find(a);
    if (start == std::string::npos) return "(no " + a + ")";
    start += a.size();
    return s.substr(start, s.find(b, start) - start);
}

// A page with the cuts between its packet elements taken out again (each
// back to the comma it stands for), and how many elements it had.
std::string without_cuts(const std::string& page, const std::string& cut, std::size_t* elements = nullptr) {
    std::string joined;
    std::size_t n = 1;
    for (std::size_t from = 0;; ++n) {
        std::size_t at = page.find(cut, from);
        joined.append(page, from, at == std::string::npos ? std::string::npos : at - from);
        if (at == std::string::npos) break;
        joined += ',';
        from = at + cut.size();
    }
    if (elements != nullptr) *elements = n;
    return joined;
}

// The page's packet array cut into elements: whatever the writes' sizes,
// the same bytes; with the cuts taken out again, the page as written; each
// element full (but the last) and no larger than it needs to be; and
// nothing cut before or after the array, where "\n," stands too.
TEST(PageParts, CutsTheArrayBetweenPacketsOnly) {
    const std::string head = "<style>a,\n,b</style><script type=\"application/json\" id=\"varnok-packets\" "
                             "class=\"varnok-packets\">[";
    const std::string tail = "]</script>\n<section>x\n,y class=\"varnok-packets\">[\n,z</section>\n";
    const std::string cut = "]</script>\n<script type=\"application/json\" class=\"varnok-packets\">[";
    struct parts_case {
        std::size_t objects, part_bytes;
    };
    for (parts_case c : {parts_case{0, 10}, {1, 10}, {7, 1}, {7, 40}, {50, 100}, {50, 100000}}) {
        std::string array;
        std::size_t largest = 0;
        for (std::size_t i = 0; i < c.objects; ++i) {
            std::string object = "{\"line\":";
            object += std::to_string(i);
            object += ",\"s\":\"";
            object.append(i * 7 % 23, ',');
            object += "\"}\n";
            largest = std::max(largest, object.size() + 1);
            if (i != 0) array += ',';
            array += object;
        }
        std::string page = head + array + tail;
        std::string whole;
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{64}, page.size()}) {
            string_sink out;
            page_parts_sink parts(out, c.part_bytes);
            for (std::size_t at = 0; at < page.size(); at += piece)
                ASSERT_TRUE(parts.write(page.data() + at, std::min(piece, page.size() - at)));
            if (piece == 1) whole = out.text;
            EXPECT_EQ(out.text, whole) << c.objects << " objects in pieces of " << piece;
        }
        std::size_t elements = 0;
        EXPECT_EQ(without_cuts(whole, cut, &elements), page) << c.objects;
        std::string inner = between(whole, "id=\"varnok-packets\" class=\"varnok-packets\">", "</script>\n<section>");
        std::size_t start = 0;
        for (std::size_t e = 0; e < elements; ++e) {
            std::size_t end = e + 1 < elements ? inner.find(cut, start) : inner.size();
            std::size_t size = end - start + 1;  // its "[" and its "]"
            EXPECT_LE(size, std::max<std::size_t>(c.part_bytes, 1) + largest + 1) << c.objects << " objects, element " << e;
            if (e + 1 < elements) {
                EXPECT_GE(size, c.part_bytes) << c.objects << " objects, element " << e;
            }
            start = end + cut.size();
        }
        if (c.part_bytes >= array.size() + 2) {
            EXPECT_EQ(elements, 1u) << c.objects;
        }
    }
}

// The stream finds the list's place and the packets' array by their
// openings in the head, which holds the page's style and script: each
// stands there once, the array's at the head's end.
TEST(PageParts, TheHeadHoldsTheListAndTheArrayOnlyWhereTheyStand) {
    const std::string array = "class=\"varnok-packets\">[";
    const std::string list = "<main id=\"varnok-list\"";
    const std::string both = list + array;  // in the texts from outside too
    for (const page_info& info : {page_info{"cap.txt", ""}, page_info{both, array, {}, {}, both}}) {
        std::string head = render([&](out_buffer& out) { html_page_begin(out, info); });
        ASSERT_GE(head.size(), array.size());
        EXPECT_EQ(head.find(array), head.size() - array.size()) << info.capture_name;
        EXPECT_NE(head.find(list), std::string::npos);
        EXPECT_EQ(head.find(list), head.rfind(list)) << info.capture_name;
    }
}

// A page whose packets pass the bound: the refusal in place of the list
// and the packets where the sink can take back what it has; else after
// the last packet that starts before the bound, its array ended; nothing
// after it; whatever the writes' sizes and the elements' size. Below the
// bound, the page as written.
TEST(PageParts, RefusesAPageWhosePacketsPassTheBound) {
    // A sink that can take back what it holds, as a regular file can.
    struct file_like final : byte_sink {
        std::string text;
        bool write(const char* data, std::size_t len) override {
            text.append(data, len);
            return true;
        }
        bool take_back(std::uint64_t from) override {
            text.resize(static_cast<std::size_t>(from));
            return true;
        }
    };
    const std::string before_list = "<p>a,\n,b</p>";
    const std::string head = before_list + "<main id=\"varnok-list\" aria-label=\"Packets\"></main><script>x</script>"
                             "<script type=\"application/json\" id=\"varnok-packets\" class=\"varnok-packets\">[";
    const std::string tail = "]</script>\n<section>s</section>\n</html>\n";
    const std::string cut = "]</script>\n<script type=\"application/json\" class=\"varnok-packets\">[";
    std::string array;
    std::vector<std::size_t> starts;  // of each packet's object, from the array's first byte after "["
    for (std::size_t i = 0; i < 12; ++i) {
        if (i != 0) array += ',';
        starts.push_back(array.size());
        array += "{\"line\":" + std::to_string(i) + ",\"s\":\"" + std::string(i * 5 % 17, ',') + "\"}\n";
    }
    const std::string page = head + array + tail;
    const std::string refusal = "<p id=\"varnok-refused\" class=\"notice\">Page refused: its packets come to more than ";
    struct bound_case {
        std::uint64_t bound;
        std::size_t part_bytes;
    };
    for (bound_case c : {bound_case{array.size() + 10, 1000}, {array.size() + 10, 30}, {1, 1000}, {starts[5], 1000},
                         {starts[5] + 1, 1000}, {starts[5], 30}, {starts[9] - 3, 20}}) {
        // The packets kept: the first, and each whose comma before it
        // stands before the bound.
        std::size_t kept = 1;
        while (kept < starts.size() && starts[kept] - 1 < c.bound) ++kept;
        bool refused = kept < starts.size();
        for (bool can_take_back : {false, true}) {
            std::string whole;
            for (std::size_t piece : {std::size_t{1}, std::size_t{7}, page.size()}) {
                SCOPED_TRACE("bound " + std::to_string(c.bound) + ", elements of " + std::to_string(c.part_bytes) +
                             (can_take_back ? ", taken back" : "") + ", pieces of " + std::to_string(piece));
                file_like file;
                string_sink pipe;
                byte_sink& to = can_take_back ? static_cast<byte_sink&>(file) : pipe;
                page_parts_sink parts(to, c.part_bytes, c.bound);
                bool all_taken = true;
                for (std::size_t at = 0; at < page.size() && all_taken; at += piece)
                    all_taken = parts.write(page.data() + at, std::min(piece, page.size() - at));
                EXPECT_EQ(all_taken, !refused);
                EXPECT_EQ(parts.refused(), refused ? c.bound : 0);
                std::string out = can_take_back ? file.text : pipe.text;
                if (piece == 1) whole = out;
                EXPECT_EQ(out, whole);
                std::string joined = without_cuts(out, cut);
                if (!refused) {
                    EXPECT_EQ(joined, page);
                    continue;
                }
                std::string before = can_take_back ? before_list : head + array.substr(0, starts[kept] - 1) + "]</script>\n";
                EXPECT_EQ(joined.substr(0, before.size() + refusal.size()), before + refusal);
                EXPECT_EQ(joined.substr(joined.size() - 16), "</body>\n</html>\n");
                if (can_take_back) {
                    EXPECT_EQ(joined.find("<script"), std::string::npos);
                }
            }
        }
    }
}

TEST(HtmlRun, PacketsAsTheJsonRendererWritesThem) {
    memory_source in(TWO_PACKETS);
    int status = 0;
    std::string err;
    std::string page = run_html(in, status, err);
    ASSERT_EQ(status, EXIT_OK);
    EXPECT_EQ(err, "");

    memory_source again(TWO_PACKETS);
    string_sink json, json_err;
    run_options o;
    o.format = output_format::JSON;
    ASSERT_EQ(run_core(o, again, json, json_err), EXIT_OK);
    std::size_t cut = json.text.find('\n') + 1;
    std::string first = json.text.substr(0, cut), second = json.text.substr(cut);
    ASSERT_NE(first.find("\"hex\":\"3C2F"), std::string::npos);
    EXPECT_EQ(between(page, "class=\"varnok-packets\">", "</script>"), "[" + first + "," + second + "]");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    EXPECT_EQ(between(page, "<span id=\"varnok-capture\">", "<"), "cap.txt");
    EXPECT_EQ(page.find("varnok-selection"), std::string::npos);
}

TEST(HtmlRun, EmptyCaptureGivesAnEmptyArrayAndTheSelectionIsShown) {
    memory_source in("");
    int status = 0;
    std::string err;
    // A name with markup and a right-to-left override in it: neither acts
    // in the title or the header.
    std::string page = run_html(in, status, err, {"<a>\xE2\x80\xAEtxt", "-m 5"});
    ASSERT_EQ(status, EXIT_OK);
    EXPECT_EQ(between(page, "class=\"varnok-packets\">", "</script>"), "[]");
    EXPECT_EQ(between(page, "<title>", "</title>"), "&lt;a&gt;\\xe2\\x80\\xaetxt \xE2\x80\x94 varnok");
    EXPECT_EQ(between(page, "<span id=\"varnok-capture\">", "</span>"), "&lt;a&gt;\\xe2\\x80\\xaetxt");
    EXPECT_EQ(between(page, "<p id=\"varnok-selection\">", "</p>"), "Only the packets of <code>-m 5</code>");
}

TEST(HtmlRun, ReadErrorEndsThePageAndIsToldOnStandardError) {
    step_source in(TWO_PACKETS, 1000, static_cast<long>(TWO_PACKETS.size() / 2 + 10));
    int status = 0;
    std::string err;
    std::string page = run_html(in, status, err);
    EXPECT_EQ(status, EXIT_FAILURE_RUN);
    EXPECT_EQ(err, "\nRead error.\n");
    EXPECT_NE(page.find("id=\"varnok-read-error\""), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    // The first packet was read whole; the second was cut off and is
    // reported as the input left it.
    EXPECT_EQ(between(page, "class=\"varnok-packets\">", "</script>").rfind("[{\"line\":1,", 0), 0u);
}

TEST(HtmlRun, WriteFailureIsAWriteError) {
    struct failing_sink final : byte_sink {
        bool write(const char*, std::size_t) override { return false; }
    } out;
    string_sink err;
    memory_source in(TWO_PACKETS);
    run_options o;
    o.format = output_format::HTML;
    EXPECT_EQ(run_core(o, in, out, err), EXIT_FAILURE_RUN);
    EXPECT_EQ(err.text, "\nWrite error.\n");
}

// ---- the charts ----

std::size_t count_of(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(TimeChart, StacksEachBarByTypeOnRoundSteps) {
    std::vector<time_bar> bars(3);
    bars[0] = {"2001-11-23 17:00", "17:00", "2001-11-23", "2001-11-23T17:00", "2001-11-23T17:59", {3, 0, 1, 0, 0}};
    bars[1] = {"2001-11-23 18:00", "18:00", "2001-11-23", "", "", {0, 0, 0, 9, 2}};
    bars[2] = {"2001-11-24 02:00", "02:00", "2001-11-24", "", "", {1, 0, 0, 0, 0}};
    std::string svg = svg_time_chart(bars, "hour");
    EXPECT_EQ(svg.rfind("<svg viewBox=\"0 0 960 250\" role=\"img\" aria-label=\"Packets per hour, by type\">", 0), 0u);
    // One rect per type with packets in a bar: 2 + 2 + 1.
    EXPECT_EQ(count_of(svg, "<rect "), 5u);
    EXPECT_EQ(count_of(svg, "class=\"t1\""), 2u);
    EXPECT_EQ(count_of(svg, "class=\"t0\""), 1u);
    EXPECT_NE(svg.find("<title>2001-11-23 18:00: 11 packets, HP Data 9, other types 2</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>2001-11-24 02:00: 1 packet, Text 1</title>"), std::string::npos);
    // The highest bar holds 11: steps of 5 up to 15.
    for (const char* tick : {">0</text>", ">5</text>", ">10</text>", ">15</text>"}) EXPECT_NE(svg.find(tick), std::string::npos) << tick;
    EXPECT_EQ(svg.find(">20</text>"), std::string::npos);
    // Every time under its bar, the date where it changes.
    EXPECT_EQ(count_of(svg, ">2001-11-23</text>"), 1u);
    EXPECT_EQ(count_of(svg, ">2001-11-24</text>"), 1u);
    EXPECT_EQ(count_of(svg, ">18:00</text>"), 1u);
    // Each of a bar's rects carries its span for the page's filter.
    EXPECT_EQ(count_of(svg, "data-from=\"2001-11-23T17:00\" data-to=\"2001-11-23T17:59\">"), 2u);
    EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
}

TEST(TimeChart, LabelsAboutTwelveOfManyBarsAndSaysWhenThereAreNone) {
    std::vector<time_bar> bars(48);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        bars[i] = {"t", "m", "M", "", "", {1, 0, 0, 0, 0}};
        bars[i].minor += std::to_string(i);
    }
    std::string svg = svg_time_chart(bars, "day");
    EXPECT_EQ(count_of(svg, ">m"), 12u);  // every fourth
    EXPECT_EQ(count_of(svg, ">M</text>"), 1u);
    EXPECT_NE(svg_time_chart({}, "hour").find(">no time stamps</text>"), std::string::npos);
}

TEST(CountChart, OneBarEachLongestFullWidth) {
    std::string svg = svg_count_chart({{"2105678 \xE2\x86\x92 2101242", 120, "bar", "sender:1 \"x\""}, {"<x>", 30, "t1", ""}}, "Top");
    EXPECT_EQ(count_of(svg, "<rect "), 2u);
    EXPECT_NE(svg.find("width=\"128\" height=\"16\" class=\"bar\" data-filter=\"sender:1 &quot;x&quot;\"><title>2105678 \xE2\x86\x92 2101242: 120</title>"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("width=\"32\" height=\"16\" class=\"t1\"><title>&lt;x&gt;: 30</title>"), std::string::npos);
    EXPECT_NE(svg_count_chart({}, "Top").find(">none</text>"), std::string::npos);
    // A bar's filter for the page made safe above; none where it has none.
    EXPECT_NE(svg.find("class=\"t1\"><title>"), std::string::npos);
}

// The unit a tally's chart takes, its number of bins and its first
// bin's first minute; every bin one unit after the one before, the
// empty ones in their place, and every packet with a time stamp in one.
struct bins_case {
    const char* name;
    std::vector<std::uint32_t> stamps;
    bin_unit unit;
    std::size_t bins;
    std::uint32_t first_minute;
};

void PrintTo(const bins_case& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t DAY = 1440;
const bins_case BINS_CASES[] = {
    {"none", {0, 0}, bin_unit::MINUTE, 0, 0},
    {"one", {1000}, bin_unit::MINUTE, 1, 1000},
    {"minutes_with_gaps", {1000, 0, 1050, 1001, 1000}, bin_unit::MINUTE, 51, 1000},
    {"a_hundred_minutes", {1099, 1000}, bin_unit::MINUTE, 100, 1000},
    {"a_minute_more_is_hours", {1000, 1100}, bin_unit::HOUR, 3, 960},
    {"a_hundred_hours", {600, 109 * 60 + 59}, bin_unit::HOUR, 100, 600},
    {"an_hour_more_is_days", {600, 110 * 60}, bin_unit::DAY, 5, 0},
    {"a_hundred_days", {3 * DAY, 102 * DAY + 5}, bin_unit::DAY, 100, 3 * DAY},
    // 1 January 1984 was a Sunday: its week began before the first stamp.
    {"weeks_from_monday", {5, 103 * DAY}, bin_unit::WEEK, 16, 0},
    {"weeks_from_a_monday", {DAY + 5, 103 * DAY}, bin_unit::WEEK, 15, DAY},
    {"months", {40 * DAY, 800 * DAY}, bin_unit::MONTH, 26, 31 * DAY},
    {"years_past_a_hundred_months", {1, 0xFFFFFF}, bin_unit::YEAR, 32, 0},
    {"the_last_stamp_alone", {0xFFFFFF}, bin_unit::MINUTE, 1, 0xFFFFFF},
};

class StackBins : public ::testing::TestWithParam<bins_case> {};
TEST_P(StackBins, TheFinestUnitOfAtMostAHundredBinsGapsIncluded) {
    const bins_case& c = GetParam();
    stack_tally t;
    std::uint64_t stamped = 0;
    for (std::size_t i = 0; i < c.stamps.size(); ++i) {
        t.add(c.stamps[i], static_cast<std::uint8_t>(i % 6));
        stamped += c.stamps[i] != 0;
    }
    stack_tally::bins b = t.chart();
    EXPECT_EQ(b.unit, c.unit);
    ASSERT_EQ(b.each.size(), c.bins);
    if (c.bins == 0) return;
    EXPECT_EQ(b.each[0].first_minute, c.first_minute);
    std::uint64_t packets = 0;
    for (std::size_t i = 0; i < b.each.size(); ++i) {
        for (std::uint64_t n : b.each[i].packets) packets += n;
        if (i != 0) {
            EXPECT_GT(b.each[i].first_minute, b.each[i - 1].first_minute) << i;
        }
    }
    EXPECT_EQ(packets, stamped);
    // Each stamp in the bin that starts at or before it, the last such.
    for (std::uint32_t stamp : c.stamps) {
        if (stamp == 0) continue;
        std::size_t k = 0;
        while (k + 1 < b.each.size() && b.each[k + 1].first_minute <= stamp) ++k;
        std::uint64_t here = 0;
        for (std::uint64_t n : b.each[k].packets) here += n;
        EXPECT_GT(here, 0u) << stamp;
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, StackBins, ::testing::ValuesIn(BINS_CASES),
                         [](const ::testing::TestParamInfo<bins_case>& p) { return std::string(p.param.name); });

TEST(StackTally, CountsByTypeGroupAndMonthsStartOnTheirFirstDay) {
    stack_tally m;
    m.add(31 * DAY, 1);  // 1 February 1984
    m.add(59 * DAY + 7, 9);  // 29 February: a type without a group of its own
    m.add(800 * DAY, 4);
    stack_tally::bins months = m.chart();
    ASSERT_EQ(months.unit, bin_unit::MONTH);
    ASSERT_EQ(months.each.size(), 26u);
    EXPECT_EQ(months.each[0].first_minute, 31 * DAY);
    EXPECT_EQ(months.each[1].first_minute, 60 * DAY);  // March, after a leap year's February
    EXPECT_EQ(months.each[0].packets, (stack_tally::groups{1, 0, 0, 0, 1}));
    EXPECT_EQ(months.each[1].packets, (stack_tally::groups{}));
    EXPECT_EQ(months.each[25].packets, (stack_tally::groups{0, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace varnok
