// --output as a process: every pair of formats on the golden captures,
// each file holding what the format alone writes; a failing output beside
// complete ones; the paths refused before reading; a followed capture's
// page and summary written at the stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "report/formats.hpp"
#include "tests/process.hpp"

namespace varnok {
namespace {

using test::launch;
using test::process;
using test::read_file;
using test::result;
using test::run;
using test::same;
using test::write_file;

class OutputFiles : public test::temp_folder_test {
  protected:
    OutputFiles() : temp_folder_test("varnok-outputs") {}
};

std::vector<std::string> captures() {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(GOLDEN_DIR))
        if (e.path().extension() == ".txt") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    v.push_back(EXAMPLE_CAPTURE);
    return v;
}

std::string name_of(output_format f) { return std::string(format_of(f).name); }

// What a run with the format alone writes: its report, or for stats the
// summary that --json --stats writes on standard error.
std::string alone(output_format f, const std::string& capture, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = more;
    if (f == output_format::STATS) {
        args.insert(args.end(), {"--json", "--stats"});
    } else if (!format_of(f).option.empty()) {
        args.emplace_back(format_of(f).option);
    }
    args.push_back(capture);
    result r = run(launch{args});
    EXPECT_EQ(r.status, 0) << capture;
    return f == output_format::STATS ? r.err : r.out;
}

TEST_F(OutputFiles, EveryPairGivesEachFormatsOwnBytes) {
    // Each pair of two formats, and every format at once, on each capture
    // (a format twice and the pairs in either order: outputs_test).
    std::vector<std::vector<output_format>> runs;
    for (std::size_t a = 0; a < std::size(FORMATS); ++a)
        for (std::size_t b = a + 1; b < std::size(FORMATS); ++b) runs.push_back({FORMATS[a].format, FORMATS[b].format});
    runs.emplace_back();
    for (const format_info& f : FORMATS) runs.back().push_back(f.format);
    for (const std::string& capture : captures()) {
        std::map<output_format, std::string> want;
        for (const format_info& f : FORMATS) want[f.format] = alone(f.format, capture);
        for (const std::vector<output_format>& formats : runs) {
            std::vector<std::string> args;
            std::string trace = capture;
            for (std::size_t i = 0; i < formats.size(); ++i) {
                args.push_back("--output=" + name_of(formats[i]) + ":" + path(std::to_string(i)));
                trace += ' ';
                trace += name_of(formats[i]);
            }
            args.push_back(capture);
            SCOPED_TRACE(trace);
            result r = run(launch{args});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "") << "nothing asked for standard output";
            EXPECT_EQ(r.err, "");
            for (std::size_t i = 0; i < formats.size(); ++i)
                EXPECT_TRUE(same(read_file(path(std::to_string(i))), want[formats[i]])) << name_of(formats[i]);
        }
    }
}

TEST_F(OutputFiles, OneToStandardOutputWithASelection) {
    const std::vector<std::string> selection = {"--no-repeats", "--count=3"};
    for (const format_info& a : FORMATS) {
        for (const format_info& b : FORMATS) {
            SCOPED_TRACE(name_of(a.format) + " to -, " + name_of(b.format) + " to a file");
            std::vector<std::string> args = selection;
            args.insert(args.end(), {"--output=" + name_of(a.format) + ":-",
                                     "--output=" + name_of(b.format) + ":" + path("b"), EXAMPLE_CAPTURE});
            result r = run(launch{args});
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(same(r.out, alone(a.format, EXAMPLE_CAPTURE, selection)));
            EXPECT_TRUE(same(read_file(path("b")), alone(b.format, EXAMPLE_CAPTURE, selection)));
        }
    }
    // A format option is the output to standard output.
    result r = run(launch{{"--json", "--output=html:" + path("page.html"), EXAMPLE_CAPTURE}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same(r.out, alone(output_format::JSON, EXAMPLE_CAPTURE)));
    EXPECT_TRUE(same(read_file(path("page.html")), alone(output_format::HTML, EXAMPLE_CAPTURE)));
}

TEST_F(OutputFiles, AFailingOutputFailsAloneTheOthersComplete) {
    struct failing {
        std::string path, message;
    };
    const std::vector<failing> cases = {
        {"/dev/full", "\nvarnok: /dev/full: No space left on device\n"},
        {path("missing/a.json"), "\nvarnok: " + path("missing/a.json") + ": No such file or directory\n"},
    };
    for (const failing& f : cases) {
        for (const format_info& format : FORMATS) {
            SCOPED_TRACE(f.path + " as " + name_of(format.format));
            result r = run(launch{{"--output=text:" + path("t.txt"), "--output=" + name_of(format.format) + ":" + f.path,
                                   "--output=json:-", EXAMPLE_CAPTURE}});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, f.message);
            EXPECT_TRUE(same(read_file(path("t.txt")), alone(output_format::TEXT, EXAMPLE_CAPTURE)));
            EXPECT_TRUE(same(r.out, alone(output_format::JSON, EXAMPLE_CAPTURE)));
        }
    }
}

TEST_F(OutputFiles, PathsThatCannotBeOutputsAreRefusedBeforeReading) {
    const std::string capture = read_file(EXAMPLE_CAPTURE);
    write_file(path("capture.txt"), capture);
    write_file(path("kept.json"), "kept");
    std::filesystem::create_symlink(path("capture.txt"), path("link.txt"));
    struct refused {
        std::vector<std::string> outputs;
        std::string message;
    };
    const std::string cap = path("capture.txt");
    const std::vector<refused> cases = {
        {{"json:" + cap}, "--output: \"json:" + cap +
                              "\" is not a file other than the capture (the capture is never written to)"},
        {{"text:" + path("link.txt")}, "--output: \"text:" + path("link.txt") +
                                           "\" is not a file other than the capture (the capture is never written to)"},
        {{"json:" + path("kept.json"), "html:" + dir_ + "/./kept.json"},
         "--output: \"html:" + dir_ + "/./kept.json\" is not a file of its own (another output goes to it)"},
        {{"json:" + path("new.json"), "stats:" + dir_ + "//new.json"},
         "--output: \"stats:" + dir_ + "//new.json\" is not a file of its own (another output goes to it)"},
        {{"json:-", "text:-"}, "--output: \"text:-\" is not a second output to standard output (at most one output "
                               "goes to -: the others to files)"},
    };
    for (const refused& c : cases) {
        std::vector<std::string> args;
        for (const std::string& o : c.outputs) args.push_back("--output=" + o);
        args.push_back(cap);
        SCOPED_TRACE(args[0] + " " + args[1]);
        result r = run(launch{args});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "\n" + c.message + "\n\nUse 'varnok -h' for help\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(cap), capture);
        EXPECT_EQ(read_file(path("kept.json")), "kept");
        EXPECT_FALSE(std::filesystem::exists(path("new.json")));
    }
    // Standard output in the same file as an output.
    launch l{{"--output=json:" + path("kept.json"), "--output=text:-", cap}};
    l.out = test::out_mode::append;
    l.out_path = path("kept.json");
    result r = run(l);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(path("kept.json")), "kept");
}

// A followed run stopped (SIGINT) once its JSON Lines file holds the
// packets' lines: they go out at every wait, the last packet's maybe only
// at the stop, when its closing line is sure.
result stopped_once_written(process& p, const std::string& json_file, std::ptrdiff_t lines) {
    auto all_there = [&] {
        std::string now = read_file(json_file);
        return std::count(now.begin(), now.end(), '\n') >= lines - 1;
    };
    for (int i = 0; i < 1000 && !all_there(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(all_there());
    EXPECT_TRUE(p.signal(SIGINT));
    EXPECT_TRUE(p.wait(std::chrono::seconds(10)));
    return p.collect();
}

// A page whose packets pass the bound (lowered for the test by its knob):
// refused with status 1 and a message, the file cut back to what it held
// before the run and a page that says so, whether it is standard output
// or an --output, on one thread or several and under --follow; the other
// outputs complete.
TEST_F(OutputFiles, APagePastItsBoundIsRefusedTheOthersComplete) {
    const std::string capture = path("capture.txt");
    write_file(capture, read_file(EXAMPLE_CAPTURE));
    const std::string json = alone(output_format::JSON, capture);
    const std::string whole = alone(output_format::HTML, capture);
    const std::string reason = "page refused: its packets come to more than 2000 bytes, too large for a browser; "
                               "narrow the run with --since, --until, --party, --man, --type, --body, --grep, "
                               "--no-repeats or --count\n";
    // The page's head up to its list, then the refusal alone.
    const std::string head = whole.substr(0, whole.find("<main id=\"varnok-list\""));
    auto refused_page = [&](const std::string& page) {
        EXPECT_EQ(page.substr(0, head.size()), head);
        const std::string end = "<p id=\"varnok-refused\" class=\"notice\">";
        EXPECT_EQ(page.substr(head.size(), end.size()), end);
        EXPECT_EQ(page.find("<script>"), std::string::npos);
        EXPECT_EQ(page.find("varnok-packets\">"), std::string::npos);
        EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
    };
    const std::vector<std::string> knob = {"VARNOK_PAGE_LIMIT=2000"};
    struct page_case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    for (const page_case& c : {page_case{"one thread", {}, {}},
                               page_case{"threads", {"--threads=3"}, {"VARNOK_THREAD_PART=700"}}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = knob;
        env.insert(env.end(), c.env.begin(), c.env.end());
        // Standard output, a file emptied and one appended to.
        for (bool append : {false, true}) {
            write_file(path("out.html"), "kept\n");
            launch l{c.args, append ? test::out_mode::append : test::out_mode::file};
            l.args.insert(l.args.end(), {"--html", capture});
            l.out_path = path("out.html");
            l.env = env;
            result r = run(l);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "\nvarnok: standard output: " + reason);
            std::string page = read_file(path("out.html"));
            if (append) {
                EXPECT_EQ(page.substr(0, 5), "kept\n");
                page.erase(0, 5);
            }
            refused_page(page);
        }
        // Bounds the page does not pass.
        for (const char* bound : {"VARNOK_PAGE_LIMIT=4000", "VARNOK_PAGE_LIMIT=x"}) {
            launch l{c.args};
            l.args.insert(l.args.end(), {"--html", capture});
            l.env = {bound};
            result r = run(l);
            EXPECT_EQ(r.status, 0) << bound;
            EXPECT_TRUE(same(r.out, whole)) << bound;
        }
    }
    // An --output beside others.
    launch l{{"--output=html:" + path("page.html"), "--output=json:-", capture}};
    l.env = knob;
    result r = run(l);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nvarnok: " + path("page.html") + ": " + reason);
    EXPECT_TRUE(same(r.out, json));
    refused_page(read_file(path("page.html")));
    // Under --follow: refused as the packets come, the others written on
    // until the stop.
    launch f{{"--follow", "--output=html:" + path("page.html"), "--output=json:" + path("packets.json"), capture}};
    f.env = knob;
    process p(f);
    const auto lines = std::count(json.begin(), json.end(), '\n');
    r = stopped_once_written(p, path("packets.json"), lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nvarnok: " + path("page.html") + ": " + reason);
    refused_page(read_file(path("page.html")));
    std::string packets = read_file(path("packets.json"));
    EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), lines);
}

TEST_F(OutputFiles, AFollowedCapturesPageAndSummaryAreWrittenAtTheStop) {
    // Standard output, which has nothing to write, a file; then a pipe
    // whose reader has gone: it does not end the run.
    for (bool reader_gone : {false, true}) {
        SCOPED_TRACE(reader_gone ? "standard output's reader gone" : "standard output a file");
        const std::string capture = path("capture.txt");
        write_file(capture, read_file(EXAMPLE_CAPTURE));
        for (const char* name : {"page.html", "summary.json", "packets.json"}) write_file(path(name), "");
        launch l{{"--follow", "--output=html:" + path("page.html"), "--output=stats:" + path("summary.json"),
                  "--output=json:" + path("packets.json"), capture}};
        if (reader_gone) l.out = test::out_mode::pipe;
        process p(l);
        if (reader_gone) p.close_out();
        // The JSON Lines go out at every wait: once all are there (the last
        // packet may wait for its closing line until the stop), the stop.
        const std::string packets = alone(output_format::JSON, capture);
        result r = stopped_once_written(p, path("packets.json"), std::count(packets.begin(), packets.end(), '\n'));
        EXPECT_EQ(r.status, 0);
        // What was read when is the only difference from a batch run.
        // (By hand: the sanitizer build's compiler warns inside <regex>.)
        auto unstamped = [](const std::string& text) {
            static const std::string KEY = "\"received\":\"";
            std::string plain;
            std::size_t from = 0;
            for (std::size_t at; (at = text.find(KEY, from)) != std::string::npos;) {
                std::size_t close = text.find('"', at + KEY.size());
                if (close == std::string::npos) break;
                plain += text.substr(from, at - from) + "\"received\":null";
                from = close + 1;
            }
            return plain + text.substr(from);
        };
        EXPECT_TRUE(same(unstamped(read_file(path("packets.json"))), packets));
        EXPECT_TRUE(same(unstamped(read_file(path("page.html"))), alone(output_format::HTML, capture)));
        EXPECT_TRUE(same(read_file(path("summary.json")), alone(output_format::STATS, capture)));
    }
}

}  // namespace
}  // namespace varnok
