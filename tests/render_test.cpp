// The decoder's plain values, the JSON Lines renderer's bytes, the escaped
// text fields and the run's summary counts, on packets built by hand.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/digits.hpp"
#include "cli/run.hpp"
#include "tests/memory_source.hpp"
#include "packet_fixture.hpp"
#include "report/decode.hpp"
#include "report/report.hpp"
#include "report/times.hpp"

namespace varnok {
namespace {

using namespace varnok::test;

std::string str(packet_view v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

packet_buffer_t worked_email() { return worked_email_packet(); }

TEST(Decode, HeaderSidesAndFields) {
    header_fields h;
    h.state_byte = 0xE3;
    h.time_stamp = 1439;
    decoded_header d = decode_header(packet_view(make_packet(h)));
    EXPECT_EQ(d.man, 258u);
    EXPECT_EQ(d.blocks, 2);
    EXPECT_TRUE(d.flags_apply);  // frame 258 is the sender
    EXPECT_EQ(d.flags, 0x03);
    EXPECT_FALSE(d.state_apply);
    EXPECT_EQ(d.traffic_state, 7);
    EXPECT_EQ(d.time_stamp, 1439u);
    EXPECT_EQ(d.packet_id, 42);

    h.rosi_man = 700;  // now the addressee's frame
    d = decode_header(packet_view(make_packet(h)));
    EXPECT_FALSE(d.flags_apply);
    EXPECT_TRUE(d.state_apply);
}

TEST(Decode, OriginalEmailFields) {
    packet_buffer_t p = worked_email();
    decoded_body b = decode_body(packet_view(p));
    ASSERT_EQ(b.kind, BODY_MIME);
    EXPECT_TRUE(b.has_source);
    EXPECT_EQ(str(b.source), "55");
    EXPECT_EQ(str(b.destination), "77");
    EXPECT_EQ(b.email, EMAIL_ORIGINAL);
    EXPECT_EQ(b.message_type, 0x54);
    EXPECT_EQ(str(b.to), "to");
    EXPECT_EQ(str(b.from), "fr");
    EXPECT_EQ(str(b.subject), "su");
    EXPECT_EQ(str(b.text), "bod");
    EXPECT_FALSE(b.text_missing);
    EXPECT_TRUE(b.dump.empty());
}

TEST(Decode, TextFieldsEndAtTheirLengthOrFirstZero) {
    packet_buffer_t p = worked_email();
    put_field(p, 44, std::string("t\0o", 3));
    p[BLOCK_SIZE + 58] = 0;  // an empty subject
    decoded_body b = decode_body(packet_view(p));
    EXPECT_EQ(str(b.to), "t");
    EXPECT_EQ(str(b.subject), "");
}

TEST(Decode, ForwardedWithoutTextAndEncrypted) {
    packet_buffer_t p = worked_email();
    p[BLOCK_SIZE + 33] = 0x64;
    decoded_body b = decode_body(packet_view(p));
    EXPECT_EQ(b.email, EMAIL_FORWARDED);
    EXPECT_TRUE(b.text_missing);  // the length byte at 58 + 2 + 31 is 0

    p[BLOCK_SIZE + 33] = 0x01;
    b = decode_body(packet_view(p));
    EXPECT_EQ(b.email, EMAIL_ENCRYPTED);
    // everything after the type byte, to the end of the 90-byte body
    ASSERT_EQ(b.dump.size(), 90u - 34u);
    EXPECT_EQ(b.dump.data(), p.data() + BLOCK_SIZE + 34);
}

TEST(Decode, CalendarAndPlainDumpRanges) {
    header_fields h;
    h.data_blocks = 4;
    packet_buffer_t p = make_packet(h);
    put_body(p, 0, "CICAL");
    put_field(p, 9, "123");
    decoded_body b = decode_body(packet_view(p));
    ASSERT_EQ(b.kind, BODY_ICAL);
    EXPECT_EQ(str(b.destination), "123");
    EXPECT_EQ(b.dump.data(), p.data() + BLOCK_SIZE + 25);
    EXPECT_EQ(b.dump.size(), 54u - 25u);

    put_field(p, 9, std::string(40, '9'));  // calendar data would start past the body
    EXPECT_TRUE(decode_body(packet_view(p)).dump.empty());

    packet_buffer_t plain = make_packet(h);
    b = decode_body(packet_view(plain));
    EXPECT_EQ(b.kind, BODY_PLAIN);
    EXPECT_EQ(b.dump.size(), 54u);
}

// ---- JSON Lines, bytes written out by hand ----

// The packet's own blocks are whole unless the marks say otherwise.
std::string json_of(const packet_buffer_t& p, packet_marks m = {}) {
    if (m.own.empty()) m = own_blocks(p[DATA_BLOCKS], m);
    return render([&](out_buffer& out) { json_packet(out, packet_view(p), m); });
}

TEST(Json, WorkedEmailObject) {
    packet_buffer_t p = worked_email();
    EXPECT_EQ(json_of(p, {false, true, 12}),
              "{\"line\":12,\"man\":700,\"frame_id\":3,\"sequence\":7,\"blocks\":6,\"sender\":258,\"addressee\":700,"
              "\"flags\":null,\"traffic_state\":\"Network congested\",\"type\":\"Text\",\"type_code\":1,"
              "\"time\":null,\"received\":null,\"packet_id\":42,\"repeat\":false,\"bad_crc\":true,\"leftover_bytes\":0,"
              "\"body\":{\"kind\":\"email\",\"message_type\":\"original\",\"message_type_code\":84,"
              "\"source\":\"55\",\"destination\":\"77\",\"to\":\"to\",\"from\":\"fr\",\"subject\":\"su\","
              "\"text\":\"bod\"}}\n");
}

TEST(Json, ReceivedIsTheReadTimeInUtcWithMilliseconds) {
    packet_buffer_t p = make_packet(header_fields{});
    struct received_case {
        std::int64_t ms;
        const char* text;  // worked out by hand
    };
    const received_case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {86399999, "1970-01-01T23:59:59.999Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},      // a leap day of a year divisible by 400
        {1797926478123, "2026-12-22T08:01:18.123Z"},
        {4107542399010, "2100-02-28T23:59:59.010Z"},     // 2100 is no leap year
        {4107542400000, "2100-03-01T00:00:00.000Z"},
    };
    for (const received_case& c : cases) {
        packet_marks m;
        m.received_ms = c.ms;
        std::string j = json_of(p, m);
        EXPECT_NE(j.find(std::string(",\"time\":null,\"received\":\"") + c.text + "\",\"packet_id\":"),
                  std::string::npos)
            << j;
    }
    // Against the C library's calendar, a day and a few seconds apart over
    // two centuries.
    for (std::int64_t s = 0; s < 7258118400; s += 86400 * 37 + 4049) {
        std::time_t t = static_cast<std::time_t>(s);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        char want[64];
        std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(s % 1000));
        char got[UTC_MILLIS_SIZE + 8];
        ASSERT_EQ(write_utc_millis(got, s * 1000 + s % 1000) - got, static_cast<std::ptrdiff_t>(UTC_MILLIS_SIZE));
        ASSERT_EQ(std::string(got, UTC_MILLIS_SIZE), want);
    }
    // Without a read time (a finished file): null.
    EXPECT_NE(json_of(p).find(",\"received\":null,"), std::string::npos);
}

TEST(Json, FlagsStatesTimesAndRepeats) {
    header_fields h;
    h.state_byte = 0x18;  // bits 3 and 4 only: no flag
    h.time_stamp = 16777215;
    h.packet_type = 0x54;
    std::string j = json_of(make_packet(h), {true, false, 1ull << 40});
    EXPECT_NE(j.find("\"line\":1099511627776,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"flags\":[],\"traffic_state\":null,\"type\":\"Unknown\",\"type_code\":84,"
                     "\"time\":\"2015-11-24T20:15:00\""),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"repeat\":true,\"bad_crc\":false,\"leftover_bytes\":0,"), std::string::npos);
    h.state_byte = 0x07;
    j = json_of(make_packet(h));
    EXPECT_NE(j.find("\"flags\":[\"Store & forward mail\",\"Delivery confirmation\",\"Use address list\"]"),
              std::string::npos);
}

TEST(Json, StringsAreUtf8WithControlsEscaped) {
    packet_buffer_t p = worked_email();
    // quote, backslash, ESC [, DEL, C1, Latin-1 letters, tab, line feed
    put_field(p, 58, "a\"b\\\x1b[1m\x7f\x80\x9f\xa0\xe9\xff\t\n");
    std::string j = json_of(p);
    EXPECT_NE(j.find("\"subject\":\"a\\\"b\\\\\\u001B[1m\\u007F\\u0080\\u009F\xc2\xa0\xc3\xa9\xc3\xbf\\t\\n\","),
              std::string::npos)
        << j;
}

TEST(Json, EveryKindOfByteAtEveryPlaceOfAString) {
    // Each byte that a string writes otherwise than as itself, and its
    // neighbours that it writes as themselves, in a run of plain letters
    // longer than two words at every place: at the start, the middle and
    // the end of a word, and in the tail after the last whole word.
    struct byte_case {
        char byte;
        const char* want;  // worked out by hand
    };
    const byte_case cases[] = {
        {'\x01', "\\u0001"}, {'\x1f', "\\u001F"}, {' ', " "},         {'"', "\\\""},
        {'\\', "\\\\"},     {'~', "~"},            {'\x7f', "\\u007F"}, {'\x80', "\\u0080"},
        {'\x9f', "\\u009F"}, {'\xa0', "\xc2\xa0"},  {'\xff', "\xc3\xbf"},  {'\n', "\\n"},
    };
    constexpr std::size_t LENGTH = 19;
    for (const byte_case& c : cases) {
        for (std::size_t at = 0; at < LENGTH; ++at) {
            SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(c.byte)) << " at " << at);
            packet_buffer_t p = worked_email();
            std::string subject(LENGTH, 'a');
            subject[at] = c.byte;
            put_field(p, 58, subject);
            std::string want = "\"subject\":\"" + std::string(at, 'a') + c.want + std::string(LENGTH - 1 - at, 'a') + "\",";
            EXPECT_NE(json_of(p).find(want), std::string::npos) << json_of(p);
        }
    }
}

TEST(Json, CalendarAndEncryptedBodies) {
    header_fields h;
    h.data_blocks = 3;
    packet_buffer_t p = make_packet(h);
    put_body(p, 0, "CICAL");
    put_field(p, 9, "7");
    put_body(p, 23, "BEGIN:VCAL\r");
    std::string j = json_of(p);
    EXPECT_NE(j.find("\"body\":{\"kind\":\"icalendar\",\"destination\":\"7\",\"hex\":\"424547494E3A5643414C0D"
                     "0000\",\"text\":\"BEGIN:VCAL\\r\\u0000\\u0000\"}}\n"),
              std::string::npos)
        << j;

    packet_buffer_t e = worked_email();
    e[BLOCK_SIZE + 33] = 0x99;
    e[DATA_BLOCKS] = 3;  // 36 body bytes: after the type byte, 2 remain
    e[BLOCK_SIZE + 34] = 0xAB;
    j = json_of(e);
    EXPECT_NE(j.find("\"message_type\":\"encrypted\",\"message_type_code\":153,\"source\":\"55\","
                     "\"destination\":\"77\",\"hex\":\"AB00\"}}\n"),
              std::string::npos)
        << j;
}

TEST(Json, LargestObjectIsWrittenWhole) {
    // A 255-block calendar whose data are all control bytes: the longest
    // object there is, in one piece and within one buffer.
    header_fields h;
    h.data_blocks = 255;
    packet_buffer_t p = make_packet(h);
    for (std::size_t i = BLOCK_SIZE; i < p.size(); ++i) p[i] = 0x01;
    put_body(p, 0, "CICAL");
    put_field(p, 9, std::string(255, '\x02'));
    std::string j = json_of(p);
    EXPECT_EQ(j.back(), '\n');
    EXPECT_EQ(j.find('\n'), j.size() - 1);
    EXPECT_LT(j.size(), out_buffer::CAPACITY);
}

// ---- numbers ----

TEST(Decimal, EveryLengthAndItsEdges) {
    std::vector<std::uint64_t> values = {0, UINT32_MAX, std::uint64_t{UINT32_MAX} + 1, 1000000000000000000ull,
                                         UINT64_MAX};
    for (std::uint64_t p = 1; p <= 10000000000ull; p *= 10) values.insert(values.end(), {p - 1, p, p + 1});
    for (std::uint64_t v : values) {
        char buf[24];
        std::string got(buf, digits::write_uint64(buf, v));
        EXPECT_EQ(got, std::to_string(v));
        if (v <= UINT32_MAX) {
            std::string small(buf, digits::write_uint(buf, static_cast<std::uint32_t>(v)));
            EXPECT_EQ(small, std::to_string(v));
        }
        if (v < 100000000) {
            std::string eight(buf, digits::write_below_1e8(buf, static_cast<std::uint32_t>(v)));
            EXPECT_EQ(eight, std::to_string(v));
        }
    }
    // Below 10^8 the digits are worked out in lanes: every lane's digit
    // from 0 to 9 in turn, and the 24-bit MANs' whole range stepped through.
    for (std::uint32_t v = 0; v < 100000000; v = v < 16777216 ? v + 7919 : v * 3 + 1) {
        char buf[16];
        ASSERT_EQ(std::string(buf, digits::write_below_1e8(buf, v)), std::to_string(v));
    }
    for (std::uint32_t d = 0; d < 10; ++d) {
        char buf[16];
        std::uint32_t v = d * 11111111;
        EXPECT_EQ(std::string(buf, digits::write_below_1e8(buf, v)), std::to_string(v));
    }
}

// ---- text fields for a terminal ----

TEST(TextField, EscapedOnlyWhenAsked) {
    static const char bytes[] = "a\\b\x1b[2J\x7f\x80\x9f\xa0\x00z";
    std::string raw(bytes, sizeof bytes - 1);
    raw.push_back('\x01');
    packet_view v(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    EXPECT_EQ(render([&](out_buffer& out) { put_text_field(out, v, false); }), raw);
    EXPECT_EQ(render([&](out_buffer& out) { put_text_field(out, v, true); }),
              "a\\\\b\\x1b[2J\\x7f\\x80\\x9f\xa0\\x00z\\x01");
}

// ---- the summary ----

TEST(Stats, CountsLinesPacketsAndTimes) {
    // header (time 1), body, a 120-character remark line closing it, an
    // empty CR LF line, a frame below 2 blocks, a repeat with BAD CRC,
    // short junk closing it, and a last line without a line feed.
    std::string capture =
        "000102030402000102000000010100000107\n"
        "48656C6C6F2C20726164696F20776F726C64\n" +
        std::string(120, 'x') + "\n"
        "\r\n"
        "000102030401000102000000010100000107\n"
        "000102030402000102000000010100059F07 BAD CRC\n"
        "48656C6C6F2C20726164696F20776F726C64\n"
        "zz\n"
        "0000030304020001020000000101000000FF\n"
        "48656C6C6F2C20726164696F20776F726C64";
    memory_source in(capture);
    string_sink out, err;
    run_options o;
    o.format = output_format::JSON;
    o.stats = true;
    run_stats s;
    ASSERT_EQ(run_core(o, in, out, err, &s), EXIT_OK);
    EXPECT_EQ(s.lines, 10u);
    EXPECT_EQ(s.hex_lines, 7u);
    EXPECT_EQ(s.empty_lines, 1u);
    EXPECT_EQ(s.other_lines, 2u);
    EXPECT_EQ(s.packets, 3u);
    EXPECT_EQ(s.reported, 3u);
    EXPECT_EQ(s.repeats, 1u);
    EXPECT_EQ(s.bad_crc, 1u);
    EXPECT_EQ(s.distinct_mans, 2u);
    EXPECT_EQ(s.first_time, 1u);
    EXPECT_EQ(s.last_time, 1439u);
    // The header lines: 1, 6 (after the frame on line 5 it replaces), 9.
    EXPECT_NE(out.text.find("{\"line\":1,"), std::string::npos);
    EXPECT_NE(out.text.find("{\"line\":6,"), std::string::npos);
    EXPECT_NE(out.text.find("{\"line\":9,"), std::string::npos);
    // Packets 1 and 2 are 258's, stamped 1 and 1439 minutes; packet 3 is
    // MAN 3's, unstamped; all are sent by 258 to 0, plain text.
    EXPECT_EQ(err.text,
              "{\"lines\":10,\"hex_lines\":7,\"empty_lines\":1,\"other_lines\":2,\"packets\":3,\"reported\":3,"
              "\"repeats\":1,\"bad_crc\":1,\"distinct_mans\":2,\"first_time\":\"1984-01-01T00:01:00\","
              "\"last_time\":\"1984-01-01T23:59:00\",\"earliest\":\"1984-01-01T00:01:00\","
              "\"latest\":\"1984-01-01T23:59:00\",\"types\":[{\"type\":\"Text\",\"type_code\":1,\"packets\":3}],"
              "\"bodies\":{\"dump\":3,\"email\":0,\"email_original\":0,\"email_forwarded\":0,\"email_encrypted\":0,"
              "\"icalendar\":0},\"mans\":[{\"man\":258,\"packets\":2},{\"man\":3,\"packets\":1}],"
              "\"senders\":[{\"man\":258,\"packets\":3}],\"addressees\":[{\"man\":0,\"packets\":3}],"
              "\"conversations\":[{\"sender\":258,\"addressee\":0,\"packets\":3,\"earliest\":\"1984-01-01T00:01:00\","
              "\"latest\":\"1984-01-01T23:59:00\"}],\"per_hour\":[{\"hour\":\"1984-01-01T00:00:00\",\"packets\":1},"
              "{\"hour\":\"1984-01-01T23:00:00\",\"packets\":1}]}\n");
}

TEST(Stats, LineNumbersCountLongLinesOnce) {
    // A 250-character line is read in three pieces but is one line; the
    // packet after it starts on line 3.
    std::string capture = std::string(250, 'q') + "\n\n"
                          "000102030402000102000000010100000107\n"
                          "48656C6C6F2C20726164696F20776F726C64\n";
    memory_source in(capture);
    string_sink out, err;
    run_options o;
    o.format = output_format::JSON;
    run_stats s;
    ASSERT_EQ(run_core(o, in, out, err, &s), EXIT_OK);
    EXPECT_EQ(out.text.rfind("{\"line\":3,", 0), 0u) << out.text;
    EXPECT_EQ(s.lines, 4u);
    EXPECT_EQ(s.other_lines, 1u);
    EXPECT_TRUE(err.text.empty());
}

TEST(Stats, ReadErrorGoesToStandardErrorInJsonMode) {
    std::string capture = "000102030402000102000000010100000107\n48656C6C6F2C20726164696F20776F726C64\n\n";
    step_source in(capture, 1000, static_cast<long>(capture.size()));
    string_sink out, err;
    run_options o;
    o.format = output_format::JSON;
    o.stats = true;
    EXPECT_EQ(run_core(o, in, out, err), EXIT_FAILURE_RUN);
    EXPECT_EQ(out.text.rfind("{\"line\":1,", 0), 0u);
    EXPECT_EQ(out.text.find("Read error"), std::string::npos);
    EXPECT_EQ(err.text.rfind("\nRead error.\n{\"lines\":3,", 0), 0u) << err.text;
}

}  // namespace
}  // namespace varnok
