// The built program against hostile inputs and broken streams: paths that
// cannot be read, pipes, full and closed output, huge and degenerate files.
// Every case checks both streams byte for byte and the exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "packet_fixture.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string HINT = "\nUse 'varnok -h' for help\n";
const std::string SEPARATOR = "\n\n" + std::string(75, '=') + "\n";

using namespace varnok::test;

class Fault : public temp_folder_test {
  protected:
    Fault() : temp_folder_test("varnok_fault") {}
};

// The worked two-line packet: MAN 258, 2 blocks, packet ID 42, with the
// given data_blocks byte in place of 02.
std::string header_line(const char* blocks_hex, const char* id_hex = "2A") {
    return std::string("0001020307") + blocks_hex + "0001020002BCA501000000" + id_hex + "\n";
}
const std::string HELLO_LINE = "48656C6C6F2C20726164696F20776F726C64\n";
const std::string HELLO_ROW = "48 65 6C 6C 6F 2C 20 72 61  64 69 6F 20 77 6F 72 6C 64   Hello, radio world";
const std::string ZERO_ROW = "00 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 00   ..................";

std::string repeat(const std::string& s, std::size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
}

// --- the entry's own faults ------------------------------------------------

TEST_F(Fault, FileSizeLimitIsAWriteError) {
    // ulimit -f: the write past the limit fails instead of SIGXFSZ ending
    // the process without a word.
    std::string capture = repeat(header_line("02") + HELLO_LINE + "\n", 2000);
    write_file(path("big.txt"), capture);
    launch l{{path("big.txt")}};
    l.file_size = 4096;
    result r = run(l);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nWrite error.\n");
    EXPECT_LE(r.out.size(), 4096u);
}

TEST_F(Fault, ReportToAFileGoesOutWholeAndInOrder) {
    // A report to a regular file is written on a thread of its own, in
    // blocks of a MiB: several of them here, and a file-size limit that
    // falls inside the third keeps exactly the bytes before it.
    std::string capture, want;
    char id[3];
    for (int i = 0; i < 256; ++i) {
        std::snprintf(id, sizeof id, "%02X", i);
        capture += header_line("02", id) + HELLO_LINE + "\n";
        want += SEPARATOR + header_text{.blocks = "2", .id = std::to_string(i)}.str() + dump_rows({HELLO_ROW});
    }
    for (int i = 0; i < 24000; ++i) {
        std::snprintf(id, sizeof id, "%02X", i % 256);
        capture += header_line("02", id) + HELLO_LINE + "\n";
        want += SEPARATOR + "\n" + HELLO_ROW;
    }
    want += "\n";
    ASSERT_GT(want.size(), std::size_t{3} << 20);
    write_file(path("many.txt"), capture);
    result whole = run({{path("many.txt")}});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "");
    EXPECT_TRUE(whole.out == want) << "the report differs (" << whole.out.size() << " bytes)";

    launch l{{path("many.txt")}};
    l.file_size = (std::size_t{5} << 19) + 1234;
    result cut = run(l);
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "\nWrite error.\n");
    EXPECT_TRUE(cut.out == want.substr(0, l.file_size)) << cut.out.size() << " bytes";
}

TEST_F(Fault, FailedCloseOfStandardOutputIsAWriteError) {
    // A stand-in for a file system that reports an error only at close.
    if (std::string(FCLOSE_FAILS_LIB).empty()) GTEST_SKIP() << "no shim library in this build";
    write_file(path("one.txt"), header_line("02") + HELLO_LINE + "\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{path("one.txt")}, {"--json", path("one.txt")}, {"-h"}, {"--version"}}) {
        launch l{args};
        l.out_path = path("out.fails-at-close");
        l.env = {std::string("LD_PRELOAD=") + FCLOSE_FAILS_LIB};
        result r = run(l);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "\nWrite error.\n") << args[0];
        EXPECT_FALSE(r.out.empty()) << args[0];
    }
}

TEST_F(Fault, FailedCloseOfAnOutputFileFailsItAlone) {
    if (std::string(FCLOSE_FAILS_LIB).empty()) GTEST_SKIP() << "no shim library in this build";
    const std::string capture = header_line("02") + HELLO_LINE + "\n";
    write_file(path("one.txt"), capture);
    const std::string failing = path("a.fails-at-close");
    for (const char* format : {"json", "html", "stats"}) {
        SCOPED_TRACE(format);
        launch l{{"--output=" + std::string(format) + ":" + failing, "--output=json:" + path("b.jsonl"),
                    "--output=text:-", path("one.txt")}};
        l.env = {std::string("LD_PRELOAD=") + FCLOSE_FAILS_LIB};
        result r = run(l);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nvarnok: " + failing + ": " + std::strerror(EIO) + "\n");
        EXPECT_EQ(r.out, run(launch{{path("one.txt")}}).out);
        EXPECT_EQ(read_file(path("b.jsonl")), run(launch{{"--json", path("one.txt")}}).out);
    }
}

TEST_F(Fault, CaptureThatIsTheOutputIsRefused) {
    const std::string capture = header_line("02") + HELLO_LINE + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{path("self.txt")}, {"--json", "-m", "258", path("self.txt")}}) {
        write_file(path("self.txt"), capture);
        launch l{args};
        l.out = out_mode::append;
        l.out_path = path("self.txt");
        result r = run(l);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nInput file is output file.\n");
        EXPECT_EQ(read_file(path("self.txt")), capture) << "the capture was written to";
    }
    // Another file that only shares the name's folder is fine.
    write_file(path("self.txt"), capture);
    write_file(path("other.txt"), "");
    launch l{{path("self.txt")}};
    l.out = out_mode::append;
    l.out_path = path("other.txt");
    EXPECT_EQ(run(l).status, 0);
    EXPECT_EQ(read_file(path("other.txt")).substr(0, SEPARATOR.size()), SEPARATOR);
}

// --- terminal safety -------------------------------------------------------

// An original e-mail on the addressee's frame whose subject and text carry
// what a hostile sender would put there: ESC sequences, a C1 CSI, DEL,
// a backslash. Built from the e-mail layout, field by field.
std::string hostile_email_capture() {
    std::string body = "CMIME" + std::string(4, '\0');
    auto field = [&body](const std::string& t) { body += static_cast<char>(t.size()) + t; };
    field("55");
    body += '\0';
    field("77");
    body += std::string(17, '\0') + "\x54" + std::string(10, '\0');
    field("to");
    body += '\0';
    field("fr");
    body += std::string(7, '\0');
    field("\x1b]0;owned\x07\x1b[2J");
    body += std::string(15, '\0');
    field("a\\b\x9b" "31m\x7f\xe9");
    body.resize(108, '\0');
    auto line = [](const std::string& bytes) {
        return hex_line(varnok::packet_view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) + "\n";
    };
    std::string head = std::string("\x00\x02\xbc\x03\x07\x07\x00\x01\x02\x00\x02\xbc\xa5\x01\x00\x00\x00\x2a", 18);
    std::string capture = line(head);
    for (std::size_t i = 0; i < body.size(); i += 18) capture += line(body.substr(i, 18));
    return capture + "\n";
}

TEST_F(Fault, ControlBytesOfTextFieldsAreEscapedOnATerminal) {
    write_file(path("hostile.txt"), hostile_email_capture());
    launch l{{path("hostile.txt")}};
    l.out = out_mode::pty;
    result r = run(l);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.pty.find("\nSubject: \\x1b]0;owned\\x07\\x1b[2J\nBody: a\\\\b\\x9b31m\\x7f\xe9\n"), std::string::npos)
        << ::testing::PrintToString(r.pty);
    EXPECT_EQ(r.pty.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.pty.find('\x9b'), std::string::npos);

    // To a file the bytes stay exactly as they came.
    result f = run({{path("hostile.txt")}});
    EXPECT_EQ(f.status, 0);
    EXPECT_NE(f.out.find("\nSubject: \x1b]0;owned\x07\x1b[2J\nBody: a\\b\x9b" "31m\x7f\xe9\n"), std::string::npos)
        << ::testing::PrintToString(f.out);

    // JSON escapes them everywhere.
    launch j{{"--json", path("hostile.txt")}};
    j.out = out_mode::pty;
    result jr = run(j);
    EXPECT_NE(jr.pty.find("\"subject\":\"\\u001B]0;owned\\u0007\\u001B[2J\",\"text\":\"a\\\\b\\u009B31m\\u007F\xc3\xa9\"}"),
              std::string::npos)
        << ::testing::PrintToString(jr.pty);

    // So do the list and the CSV, and an output whose file is a terminal.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list"}, {"--csv"}, {"--output=text:/dev/stdout"}, {"--output=csv:/dev/stdout"}}) {
        launch o{args};
        o.args.push_back(path("hostile.txt"));
        o.out = out_mode::pty;
        result t = run(o);
        EXPECT_EQ(t.status, 0) << args[0];
        EXPECT_NE(t.pty.find("owned"), std::string::npos) << args[0];
        // ESC, and the CSI of C1 as a byte or in UTF-8.
        EXPECT_EQ(t.pty.find('\x1b'), std::string::npos) << args[0] << ": " << ::testing::PrintToString(t.pty);
        EXPECT_EQ(t.pty.find('\x9b'), std::string::npos) << args[0] << ": " << ::testing::PrintToString(t.pty);
    }
}

// The first byte that a terminal could take as (part of) a control
// sequence: C0 other than the line feed, DEL, C1. npos when there is none.
std::size_t first_control(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) return i;
    }
    return std::string::npos;
}

TEST_F(Fault, NoControlByteFromInputReachesATerminalOnEitherStream) {
    // A plain body with DEL and C0/C1 bytes in its dump, then the hostile
    // e-mail of the case above and its repeat (a dump again).
    std::string plain_body("a\x7f\x1b[2J\x9b\x07\x7f\x7f" "bcdefghi", 18);
    static const char hex[] = "0123456789ABCDEF";
    std::string plain = "0001020307020001020002BCA501000000" "2B\n";
    for (unsigned char c : plain_body) plain += {hex[c >> 4], hex[c & 15]};
    plain += "\n\n";
    write_file(path("hostile.txt"), plain + hostile_email_capture() + hostile_email_capture());
    launch l{{path("hostile.txt")}};
    l.out = out_mode::pty;
    l.err_to_pty = true;
    result r = run(l);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(first_control(r.pty), std::string::npos) << ::testing::PrintToString(r.pty);
    // DEL shows as "." on the terminal, and stays as it is in a file.
    const std::string row = "61 7F 1B 5B 32 4A 9B 07 7F  7F 62 63 64 65 66 67 68 69   a..[2J....bcdefghi";
    EXPECT_NE(r.pty.find(row), std::string::npos) << ::testing::PrintToString(r.pty);
    std::string file_row = row;
    for (std::size_t at : {58, 65, 66}) file_row[at] = '\x7f';
    EXPECT_NE(run({{path("hostile.txt")}}).out.find(file_row), std::string::npos);

    // Arguments and paths in the messages: on a terminal escaped as the
    // report's text fields are, and as they are in a file.
    const std::string title = "\x1b]0;PWN\x07", title_shown = "\\x1b]0;PWN\\x07";
    const std::string program = "var\x9bnok\\", program_shown = "var\\x9bnok\\\\";
    struct message_case {
        std::vector<std::string> args;
        std::string on_terminal, in_file;
    };
    const message_case cases[] = {
        {{path("x" + title)},
         "\nUnable to open " + path("x" + title_shown) + "\n\nUse '" + program_shown + " -h' for help\n",
         "\nUnable to open " + path("x" + title) + "\n\nUse '" + program + " -h' for help\n"},
        {{"--x" + title, "a.txt"},
         "\nUnknown option --x" + title_shown + "\n\nUse '" + program_shown + " -h' for help\n",
         "\nUnknown option --x" + title + "\n\nUse '" + program + " -h' for help\n"},
        {{}, "\nUse '" + program_shown + " -h' for help\n", "\nUse '" + program + " -h' for help\n"},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        launch t{c.args};
        t.argv0 = program;
        t.out = out_mode::pty;
        t.err_to_pty = true;
        result on_terminal = run(t);
        EXPECT_EQ(on_terminal.pty, c.on_terminal);
        EXPECT_EQ(first_control(on_terminal.pty), std::string::npos);
        launch f{c.args};
        f.argv0 = program;
        result in_file = run(f);
        EXPECT_EQ(in_file.err, c.in_file);
        EXPECT_EQ(in_file.status, on_terminal.status);
    }
}

// --- paths that cannot be read -------------------------------------------

TEST_F(Fault, ThreadsZeroCountsTheProcessorsTheProcessMayUse) {
    // Held up by a full pipe, the run's threads are all there to count:
    // --threads=0 on N processors of the mask starts as many as
    // --threads=N does, whatever the machine has.
    std::string capture = repeat(header_line("02") + HELLO_LINE + "\n", 120000);  // over 4 MiB
    write_file(path("big.txt"), capture);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
    auto threads_of = [&](const std::string& option, std::vector<int> processors) {
        launch l{{option, path("big.txt")}};
        l.out = out_mode::pipe;
        l.processors = std::move(processors);
        process p(l);
        // The pipe full, and a little while for the run to wait on it.
        int held = 0;
        for (int i = 0; i < 500 && ioctl(p.out(), FIONREAD, &held) == 0 && held < fcntl(p.out(), F_GETPIPE_SZ) - 4096; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task")) ++n;
        return n;
    };
    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (allowed.size() < n) continue;
        std::vector<int> some(allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(threads_of("--threads=0", some), threads_of("--threads=" + std::to_string(n), {})) << n;
    }
}

TEST_F(Fault, DirectoryAsPathFailsWithStatusOne) {
    result r = run({{dir_}});
    EXPECT_EQ(r.status, 1);
    // Either the open or the first read may refuse a directory.
    bool read_error = r.out == "\nRead error.\n" && r.err.empty();
    bool open_error = r.out.empty() && r.err == "\nUnable to open " + dir_ + "\n" + HINT;
    EXPECT_TRUE(read_error || open_error) << "stdout: " << r.out << "\nstderr: " << r.err;
}

TEST_F(Fault, PathsThatCannotBeOpenedAreNamedAsGiven) {
    const std::string capture = header_line("02") + HELLO_LINE + "\n";
    write_file(path("plain.txt"), capture);
    // A file named by the first 259 characters of a 300-character path: the
    // path must be used whole, so it is not this file that opens.
    std::string cut = path("");
    ASSERT_LT(cut.size(), 259u) << "temporary folder too deep for this case";
    cut += std::string(259 - cut.size(), 'c');
    write_file(cut, capture);
    ASSERT_TRUE(fs::exists(cut));
    const std::vector<std::string> paths = {
        path("missing.txt"),
        path("plain.txt") + "/inside",  // through a regular file
        path(std::string(5000, 'x')),   // longer than any path may be
        cut + std::string(41, 'c'),
    };
    for (const std::string& p : paths) {
        result r = run({{"-m", "258", p}});
        EXPECT_EQ(r.status, 1) << p;
        EXPECT_EQ(r.out, "") << p;
        EXPECT_EQ(r.err, "\nUnable to open " + p + "\n" + HINT) << p;
    }
}

TEST_F(Fault, UnreadableFileCannotBeOpened) {
    std::string p = path("locked.txt");
    write_file(p, header_line("02") + HELLO_LINE + "\n");
    ASSERT_EQ(chmod(p.c_str(), 0), 0);
    // Root reads any file, so as root the program runs as nobody.
    result r = run({.args = {p}, .as_nobody = geteuid() == 0});
    if (r.status == START_FAILED) GTEST_SKIP() << "cannot run the program as an unprivileged user";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nUnable to open " + p + "\n" + HINT);
}

// --- a capture that cannot seek --------------------------------------------

TEST_F(Fault, PipeAsCaptureFailsTheSeek) {
    const std::string capture = header_line("02") + HELLO_LINE + "\n";
    result plain = run({.args = {"/dev/stdin"}, .in = in_mode::bytes, .in_bytes = capture});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "\nFile seek failed.\n");

    result filtered = run({.args = {"-m", "258", "/dev/stdin"}, .in = in_mode::bytes, .in_bytes = capture});
    EXPECT_EQ(filtered.status, 1);
    EXPECT_EQ(filtered.out, "\nOnly parsing Mobitex Access Number (MAN): 258");
    EXPECT_EQ(filtered.err, "\nFile seek failed.\n");
}

// --- standard output that cannot be written --------------------------------

TEST_F(Fault, FailedOutputIsAWriteError) {
    write_file(path("one.txt"), header_line("02") + HELLO_LINE + "\n");
    // Far more report than one output buffer holds, so the failure comes in
    // the middle of the run and not only at its end.
    write_file(path("many.txt"), repeat(header_line("02") + HELLO_LINE + "\n", 20000));
    struct case_t {
        std::vector<std::string> args;
        out_mode out;
    };
    const std::vector<case_t> cases = {
        {{path("one.txt")}, out_mode::dev_full},
        {{path("many.txt")}, out_mode::dev_full},
        {{"-m", "258", path("many.txt")}, out_mode::dev_full},
        {{"-h"}, out_mode::dev_full},
        {{path("one.txt")}, out_mode::closed},
        {{path("many.txt")}, out_mode::closed},
        {{"-h"}, out_mode::closed},
    };
    for (const case_t& c : cases) {
        result r = run({c.args, c.out});
        std::string what = c.args.back() + (c.out == out_mode::closed ? " closed" : " full");
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, "\nWrite error.\n") << what;
    }
}

TEST_F(Fault, ClosedOutputWithNothingWrittenToItIsNoWriteError) {
    // The run ends before any report byte: nothing was lost, so only the
    // message and its own status.
    struct case_t {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<case_t> cases = {
        {{"-m"}, 2, HINT},
        {{path("nosuch.txt")}, 1, "\nUnable to open " + path("nosuch.txt") + "\n" + HINT},
        {{"--bogus", "x"}, 2, "\nUnknown option --bogus\n" + HINT},
    };
    for (const case_t& c : cases) {
        result r = run({c.args, out_mode::closed});
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST_F(Fault, LostSummaryFailsTheRun) {
    write_file(path("one.txt"), header_line("02") + HELLO_LINE + "\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--stats", path("one.txt")}, {"--stats", "--json", path("one.txt")}}) {
        launch l{args, out_mode::dev_null};
        l.err_path = "/dev/full";
        EXPECT_EQ(run(l).status, 1) << args[1];
    }
    // Without --stats nothing is written there, and the run succeeds.
    launch l{{path("one.txt")}, out_mode::dev_null};
    l.err_path = "/dev/full";
    EXPECT_EQ(run(l).status, 0);
}

TEST_F(Fault, SeekFailureKeepsItsStatusWhenOutputFailsToo) {
    const std::string capture = header_line("02") + HELLO_LINE + "\n";
    result r = run({{"-m", "258", "/dev/stdin"}, out_mode::dev_full, in_mode::bytes, capture});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nFile seek failed.\n\nWrite error.\n");
}

// --- packets of the largest size --------------------------------------------

TEST_F(Fault, PacketOf255BlocksIsReportedWhole) {
    write_file(path("whole.txt"), header_line("FF") + repeat(HELLO_LINE, 254) + "\n");
    result r = run({{path("whole.txt")}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> rows(254, HELLO_ROW);
    EXPECT_TRUE(same(r.out, SEPARATOR + header_text{.blocks = "255"}.str() + dump_rows(rows) + "\n"));
}

TEST_F(Fault, PacketOf255BlocksCutOffByTheEndOfTheFile) {
    // 100 of 254 body lines came; the rest of the buffer is still all zero.
    write_file(path("cut.txt"), header_line("FF") + repeat(HELLO_LINE, 100));
    std::vector<std::string> rows(100, HELLO_ROW);
    rows.insert(rows.end(), 154, ZERO_ROW);
    result r = run({{path("cut.txt")}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same(r.out, SEPARATOR + header_text{.blocks = "255"}.str() + dump_rows(rows) + "\n"));

    // The same cut after a whole packet: the missing blocks show what the
    // whole one left behind, and a repeat of ID 42 shows its dump alone.
    write_file(path("both.txt"), header_line("FF") + repeat(HELLO_LINE, 254) + "\n" +
                                     header_line("FF") + repeat("00\n", 10));
    std::vector<std::string> hello_rows(254, HELLO_ROW);
    std::vector<std::string> mixed = hello_rows;
    // "00" sets the first byte of each of the 10 blocks and leaves the other
    // 17 as the header line before it left the conversion area.
    const std::string HEADER_TAIL_ROW =
        "00 01 02 03 07 FF 00 01 02  00 02 BC A5 01 00 00 00 2A   " + std::string(17, '.') + "*";
    for (int i = 0; i < 10; ++i) mixed[static_cast<std::size_t>(i)] = HEADER_TAIL_ROW;
    std::string want =
        SEPARATOR + header_text{.blocks = "255"}.str() + dump_rows(hello_rows) + SEPARATOR + dump_rows(mixed);
    r = run({{path("both.txt")}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same(r.out, want + "\n"));
}

// --- degenerate files --------------------------------------------------------

TEST_F(Fault, DegenerateFilesReportNothing) {
    // Sizes cross the reader's 1 MiB chunks, where a held CR or a cut piece
    // would show.
    const std::size_t big = (std::size_t{5} << 19) + 7;
    struct case_t {
        const char* name;
        std::string bytes;
    };
    const std::vector<case_t> cases = {
        {"empty", ""},
        {"all_1a", std::string(big, '\x1A')},
        {"all_cr", std::string(big, '\r')},
        {"all_zero", std::string(big, '\0')},
        {"all_lf", std::string(big, '\n')},
    };
    for (const case_t& c : cases) {
        write_file(path(c.name), c.bytes);
        result r = run({{path(c.name)}});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "\n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        r = run({{"-m", "-5", path(c.name)}});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "\nOnly parsing Mobitex Access Number (MAN): -5\n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(Fault, PacketAfterDegenerateBytesIsStillFound) {
    const std::string packet = header_line("02") + HELLO_LINE + "\n";
    const std::string report = SEPARATOR + header_text{.blocks = "2"}.str() + dump_rows({HELLO_ROW}) + "\n";
    struct case_t {
        const char* name;
        std::string bytes;
        std::string out;
    };
    const std::vector<case_t> cases = {
        // Zero bytes end each piece's text: the pieces are frames of no
        // packet, then the packet's lines come as usual.
        {"zeros", std::string(300000, '\0') + "\n" + packet, report},
        // Lone CRs stay and are not hex digits: frames again.
        {"crs", std::string(300000, '\r') + "\n" + packet, report},
        // The first 0x1A ends the input, whatever follows.
        {"sub", "\x1A" + packet, "\n"},
        {"sub_inside", packet.substr(0, 10) + "\x1A" + packet.substr(10), "\n"},
    };
    for (const case_t& c : cases) {
        write_file(path(c.name), c.bytes);
        result r = run({{path(c.name)}});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

// --- huge files: memory must stay flat ----------------------------------------

constexpr std::size_t GIB = std::size_t{1} << 30;
constexpr long FLAT_RSS_KB = 16 * 1024;

// Fills a file chunk by chunk, so the test itself stays small too.
void write_big(const std::string& p, std::size_t size, bool random) {
    std::ofstream f(p, std::ios::binary);
    std::vector<char> chunk(std::size_t{1} << 20, '0');
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t done = 0; done < size; done += chunk.size()) {
        if (random) {
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(chunk.data() + i, &state, 8);
            }
            // A 0x1A would end the input within a few hundred bytes.
            for (char& c : chunk)
                if (c == '\x1A') c = '\x1B';
        }
        f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

// Peak memory and memory limits: labelled "memory" in CTest, left out of the
// sanitizer build, whose shadow memory would swamp both.
class FaultMemory : public Fault {};

TEST_F(FaultMemory, GigabyteLineWithoutLineFeedRunsInFlatMemory) {
    // All '0': every piece is a frame of no packet, so nothing is reported.
    write_big(path("line.txt"), GIB, false);
    result r = run({{path("line.txt")}});
    std::remove(path("line.txt").c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "");
    RecordProperty("peak_rss_kb", static_cast<int>(r.peak_rss_kb));
    EXPECT_LT(r.peak_rss_kb, FLAT_RSS_KB);
}

TEST_F(FaultMemory, GigabyteOfRandomBytesRunsInFlatMemory) {
    write_big(path("random.bin"), GIB, true);
    result r = run({{path("random.bin")}, out_mode::dev_null});
    std::remove(path("random.bin").c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    RecordProperty("peak_rss_kb", static_cast<int>(r.peak_rss_kb));
    EXPECT_LT(r.peak_rss_kb, FLAT_RSS_KB);
}

TEST_F(FaultMemory, SeenSetBeyondTheMemoryLimitIsOutOfMemory) {
    // A million MANs, one packet each: the seen set needs about 45 MB, well
    // over the 32 MiB the program may map (a small capture runs in 8 MiB).
    // The filter matches none of them, so the report stays empty and only
    // the seen set grows.
    {
        std::ofstream f(path("mans.txt"), std::ios::binary);
        char header[40];
        for (unsigned man = 0; man < (1u << 20); ++man) {
            std::snprintf(header, sizeof header, "%06X030702000000000000000000000000\n", man);
            f << header << HELLO_LINE << "\n";
        }
    }
    launch l{{"-m", "-1", path("mans.txt")}};
    l.address_space = rlim_t{32} << 20;
    result r = run(l);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nOut of memory.\n");
    // What was written before the failure still goes out.
    EXPECT_EQ(r.out, "\nOnly parsing Mobitex Access Number (MAN): -1");
}

TEST_F(FaultMemory, AHigherMemoryLimitPassesWhereALowerOnePasses) {
    // Under address-space limits stepped up from below the one the program
    // loads at: a thread (a worker, the summary's counting thread, the
    // writer's) takes its stack and an allocator arena, so one that starts
    // where the run then runs short would fail it at a limit where a lower
    // one, which kept the thread from starting, passes. Once a limit
    // passes, every higher one must pass with the same report; the summary
    // may give its sections up at the tightest limits, but once whole it
    // stays whole. Parts of 16 KiB put the small capture on threads.
    {
        std::ofstream f(path("mans.txt"), std::ios::binary);
        char header[40];
        for (unsigned man = 1; man <= 6000; ++man) {
            std::snprintf(header, sizeof header, "%06X030702000000000000000000000000\n", man);
            f << header << HELLO_LINE << "\n";
        }
    }
    const std::vector<std::vector<std::string>> runs = {
        {}, {"--stats"}, {"--threads=4"}, {"--threads=4", "--stats"}, {"--threads=8", "--html"},
    };
    std::vector<rlim_t> limits;
    for (rlim_t mb = 8; mb < 32; ++mb) limits.push_back(mb << 20);
    for (rlim_t mb = 32; mb <= 400; mb += 8) limits.push_back(mb << 20);
    // What a run at a limit came to, against the run without one.
    struct step {
        bool loaded, passed, oom, same_out, same_err;
    };
    std::vector<std::vector<step>> steps(runs.size());
    std::vector<result> wanted(runs.size());
    // Each command line's sweep on a thread of its own: the limits are
    // the children's.
    std::vector<std::thread> sweeps;
    for (std::size_t i = 0; i < runs.size(); ++i)
        sweeps.emplace_back([&, i] {
            launch l{runs[i]};
            l.args.push_back(path("mans.txt"));
            l.env = {"VARNOK_THREAD_PART=16384"};
            const result want = run(l);
            for (rlim_t limit : limits) {
                l.address_space = limit;
                result r = run(l);
                // Below the limit it loads at, the loader fails, or the
                // kernel ends it before it has written a byte.
                bool loaded = r.status != START_FAILED && r.status != 127 &&
                              !(r.status == 128 + SIGSEGV && r.out.empty() && r.err.empty());
                steps[i].push_back({loaded, r.status == 0, r.status == 1 && r.err.find("\nOut of memory.\n") != std::string::npos,
                                    r.out == want.out, r.err == want.err});
            }
            wanted[i] = want;
        });
    for (std::thread& t : sweeps) t.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::string what;
        for (const std::string& a : runs[i]) what += a + " ";
        ASSERT_EQ(wanted[i].status, 0) << what << wanted[i].err;
        bool passed = false, whole = false;
        for (std::size_t k = 0; k < limits.size(); ++k) {
            const step& s = steps[i][k];
            std::string at = what + "at " + std::to_string(limits[k] >> 20) + " MiB";
            if (!passed && !s.loaded) continue;
            if (passed) {
                EXPECT_TRUE(s.passed) << at;
            }
            if (!s.passed) {
                EXPECT_TRUE(s.oom) << at;
                continue;
            }
            passed = true;
            EXPECT_TRUE(s.same_out) << at;
            if (whole) {
                EXPECT_TRUE(s.same_err) << at;
            }
            whole = whole || s.same_err;
        }
        EXPECT_TRUE(whole) << what << "never passed whole";
    }
}

TEST_F(FaultMemory, OutOfMemoryInTheCommandLineIsReported) {
    // A long path under address-space limits stepped up in small steps from
    // the smallest one the program loads at: somewhere its strings, or the
    // exception that says so, fail to allocate. Every step must end in a
    // message and status 1, never in an abort.
    const std::string long_path = path(std::string(120000, 'x'));
    const std::string oom = "\nOut of memory.\n";
    auto run_at = [&](rlim_t limit) {
        launch l{{"-m", "5", long_path}};
        l.address_space = limit;
        return run(l);
    };
    auto loads = [](const result& r) { return r.status != START_FAILED && r.status != 127; };
    // Below the limit it loads at, the loader says so (127), or, where the
    // long argument leaves it no room, the kernel ends the program by
    // SIGSEGV before it has run a line of its own or written a byte.
    auto starts = [&loads](const result& r) {
        return loads(r) && !(r.status == 128 + SIGSEGV && r.out.empty() && r.err.empty());
    };
    rlim_t low = rlim_t{1} << 20, high = rlim_t{256} << 20;
    ASSERT_FALSE(starts(run_at(low)));
    ASSERT_TRUE(starts(run_at(high)));
    while (high - low > 4096) {
        rlim_t mid = low + (high - low) / 2;
        (starts(run_at(mid)) ? high : low) = mid;
    }
    // From there on a SIGSEGV is the program's own: the checks below fail.
    int reported = 0;
    for (rlim_t limit = high; limit < high + (rlim_t{4} << 20); limit += 16384) {
        result r = run_at(limit);
        if (!loads(r)) continue;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << limit << ": " << r.err;
        EXPECT_NE(r.status, 134) << limit;
        if (r.err == oom) {
            EXPECT_EQ(r.status, 1) << limit;
            ++reported;
        } else {
            EXPECT_EQ(r.status, 1) << limit;
            EXPECT_EQ(r.err, "\nUnable to open " + long_path + "\n" + HINT) << limit;
        }
    }
    EXPECT_GT(reported, 0) << "no limit made the command line run out of memory";
}

}  // namespace
