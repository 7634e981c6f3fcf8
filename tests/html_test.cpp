// The --html page's pieces: text from outside made safe for HTML, the
// packet JSON made safe inside its script element, and whole runs with
// their failures. The page's contract is checked whole by html_page.py and
// in a browser by tests/browser.

#include <gtest/gtest.h>

#include <string>

#include "cli/run.hpp"
#include "packet_fixture.hpp"
#include "report/html.hpp"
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
};

class HtmlText : public ::testing::TestWithParam<text_case> {};
TEST_P(HtmlText, EscapesMarkupControlsAndStrayBytes) { EXPECT_EQ(html_text(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(Cases, HtmlText, ::testing::ValuesIn(HTML_TEXT_CASES),
                         [](const ::testing::TestParamInfo<text_case>& p) { return std::string(p.param.name); });

TEST(HtmlAttribute, EscapesWhatEndsOrOpensMarkup) {
    EXPECT_EQ(html_attribute("{\"a\":\"<x>&'\"}"), "{&quot;a&quot;:&quot;&lt;x&gt;&amp;&#39;&quot;}");
}

// What the sink hands on, for writes given one by one.
std::string through_sink(std::initializer_list<std::string> writes) {
    return render([&](out_buffer& out) {
        script_json_sink sink(out);
        for (const std::string& w : writes) EXPECT_TRUE(sink.write(w.data(), w.size()));
    });
}

TEST(ScriptJsonSink, WritesLessThanAndLineSeparatorsEscaped) {
    EXPECT_EQ(through_sink({"{\"s\":\"</script><!--\"}"}), "{\"s\":\"\\u003c/script>\\u003c!--\"}");
    EXPECT_EQ(through_sink({"<<", "a<", "<"}), "\\u003c\\u003ca\\u003c\\u003c");
    EXPECT_EQ(through_sink({"a\xE2\x80\xA8" "b\xE2\x80\xA9<c"}), "a\\u2028b\\u2029\\u003cc");
    // Other characters that start with the same byte pass as they are.
    EXPECT_EQ(through_sink({"\xE2\x82\xAC\xE2\x80\xA7\xE2"}), "\xE2\x82\xAC\xE2\x80\xA7\xE2");
    EXPECT_EQ(through_sink({"", "plain"}), "plain");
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
    EXPECT_EQ(between(page, "id=\"varnok-packets\">", "</script>"), "[" + first + "," + second + "]");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    EXPECT_EQ(between(page, "<span id=\"varnok-capture\">", "<"), "cap.txt");
    EXPECT_EQ(page.find("varnok-selection"), std::string::npos);
}

TEST(HtmlRun, EmptyCaptureGivesAnEmptyArrayAndTheSelectionIsShown) {
    memory_source in("");
    int status = 0;
    std::string err;
    std::string page = run_html(in, status, err, {"<a>", "-m 5"});
    ASSERT_EQ(status, EXIT_OK);
    EXPECT_EQ(between(page, "id=\"varnok-packets\">", "</script>"), "[]");
    EXPECT_EQ(between(page, "<title>", "</title>"), "&lt;a&gt; \xE2\x80\x94 varnok");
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
    EXPECT_EQ(between(page, "id=\"varnok-packets\">", "</script>").rfind("[{\"line\":1,", 0), 0u);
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

}  // namespace
}  // namespace varnok
