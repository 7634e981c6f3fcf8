// The broker's settings: the URL, the station name, and the command line
// that carries them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/settings.hpp"
#include "cli/options.hpp"

namespace varnok {
namespace {

struct url_case {
    const char* name;
    std::string text;
    bool tls;
    std::string user, host;
    std::uint16_t port;
    std::string prefix;
};

void PrintTo(const url_case& c, std::ostream* os) { *os << c.name; }

const url_case GOOD_URLS[] = {
    {"host_alone", "mqtt://broker", false, "", "broker", 1883, "varnok"},
    {"tls_default_port", "mqtts://broker.example", true, "", "broker.example", 8883, "varnok"},
    {"scheme_in_capitals", "MQTT://h", false, "", "h", 1883, "varnok"},
    {"port_and_prefix", "mqtt://10.0.0.1:1884/radio", false, "", "10.0.0.1", 1884, "radio"},
    {"prefix_of_levels", "mqtt://h/site/radio", false, "", "h", 1883, "site/radio"},
    {"trailing_slash_left_out", "mqtt://h/radio/", false, "", "h", 1883, "radio"},
    {"slash_alone_is_the_default", "mqtt://h/", false, "", "h", 1883, "varnok"},
    {"user", "mqtts://rx@h:8884", true, "rx", "h", 8884, "varnok"},
    {"ipv6", "mqtt://[::1]:1999/p", false, "", "::1", 1999, "p"},
    {"ipv6_default_port", "mqtt://rx@[fe80::1]", false, "rx", "fe80::1", 1883, "varnok"},
    {"highest_port", "mqtt://h:65535", false, "", "h", 65535, "varnok"},
    {"leading_zeros_in_port", "mqtt://h:00080", false, "", "h", 80, "varnok"},
    {"utf8_prefix", "mqtt://h/r\xC3\xA4" "dio", false, "", "h", 1883, "r\xC3\xA4" "dio"},
};

class BrokerUrl : public ::testing::TestWithParam<url_case> {};

TEST_P(BrokerUrl, GivesItsParts) {
    const url_case& c = GetParam();
    broker_url url;
    ASSERT_EQ(parse_broker_url(c.text, url), "");
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.prefix, c.prefix);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerUrl, ::testing::ValuesIn(GOOD_URLS),
                         [](const ::testing::TestParamInfo<url_case>& p) { return std::string(p.param.name); });

struct bad_url_case {
    const char* name;
    std::string text;
    std::string reason;  // a part of the reason given
};

void PrintTo(const bad_url_case& c, std::ostream* os) { *os << c.name; }

const bad_url_case BAD_URLS[] = {
    {"no_scheme", "broker:1883", "scheme"},
    {"other_scheme", "http://broker", "scheme"},
    {"empty", "", "scheme"},
    {"no_host", "mqtt://", "host is missing"},
    {"no_host_with_port", "mqtt://:1883", "host is missing"},
    {"port_zero", "mqtt://h:0", "port"},
    {"port_too_large", "mqtt://h:65536", "port"},
    {"port_far_too_large", "mqtt://h:99999999999999999999", "port"},
    {"port_empty", "mqtt://h:", "port"},
    {"port_not_a_number", "mqtt://h:x", "port"},
    {"port_signed", "mqtt://h:+1", "port"},
    {"host_with_blank", "mqtt://my host", "host"},
    {"host_with_control", "mqtt://h\x1b[2J", "host"},
    {"ipv6_unclosed", "mqtt://[::1", "IPv6"},
    {"ipv6_empty", "mqtt://[]", "IPv6"},
    {"ipv6_not_hex", "mqtt://[::g]", "IPv6"},
    {"ipv6_then_garbage", "mqtt://[::1]x", "followed by"},
    {"password", "mqtt://rx:secret@h", "VARNOK_MQTT_PASSWORD"},
    {"empty_password", "mqtt://rx:@h", "--mqtt-password-file"},
    {"empty_user", "mqtt://@h", "user"},
    {"prefix_plus", "mqtt://h/a+b", "+, #"},
    {"prefix_hash", "mqtt://h/a/#", "+, #"},
    {"prefix_control", "mqtt://h/a\nb", "control"},
    {"prefix_c1_control", "mqtt://h/a\xC2\x85", "control"},
    {"prefix_not_utf8", "mqtt://h/\xFF", "control"},
    {"prefix_empty_level", "mqtt://h/a//b", "empty level"},
    {"prefix_leading_slash", "mqtt://h//a", "empty level"},
    {"prefix_two_ending_slashes", "mqtt://h/a//", "empty level"},
    {"prefix_of_the_broker", "mqtt://h/$SYS", "$"},
};

class BrokerUrlRefused : public ::testing::TestWithParam<bad_url_case> {};

TEST_P(BrokerUrlRefused, WithItsReason) {
    const bad_url_case& c = GetParam();
    broker_url url;
    std::string reason(parse_broker_url(c.text, url));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerUrlRefused, ::testing::ValuesIn(BAD_URLS),
                         [](const ::testing::TestParamInfo<bad_url_case>& p) { return std::string(p.param.name); });

TEST(BrokerUrl, PasswordIsNeverShown) {
    EXPECT_EQ(shown_broker_url("mqtt://rx:s3cret@h:1/p"), "mqtt://rx:***@h:1/p");
    EXPECT_EQ(shown_broker_url("mqtts://rx:a@b@h"), "mqtts://rx:***@h");
    EXPECT_EQ(shown_broker_url("mqtt://rx@h"), "mqtt://rx@h");
    EXPECT_EQ(shown_broker_url("mqtt://h/a:b@c"), "mqtt://h/a:b@c");  // in the prefix, not a password
    // Refused for its scheme, and shown in the message that says so.
    EXPECT_EQ(shown_broker_url("http://rx:s3cret@h/p"), "http://rx:***@h/p");
    // The password's text also in the user name: only the password goes.
    EXPECT_EQ(shown_broker_url("mqtt://@@a:@@@h"), "mqtt://@@a:***@h");
}

TEST(BrokerUrl, HostAndPortAsMessagesShowThem) {
    broker_url url;
    ASSERT_EQ(parse_broker_url("mqtt://[::1]:1999", url), "");
    EXPECT_EQ(host_port(url), "[::1]:1999");
    ASSERT_EQ(parse_broker_url("mqtts://h", url), "");
    EXPECT_EQ(host_port(url), "h:8883");
}

TEST(Station, NamesThatAreRefused) {
    for (std::string good : {std::string("rx1"), std::string("a"), std::string(64, 'x'), std::string("K\xC3\xB6ln"), std::string("a b.c-d")})
        EXPECT_EQ(check_station(good), "") << good;
    for (std::string bad : {std::string(), std::string(65, 'x'), std::string("a/b"), std::string("a+"),
                            std::string("#"), std::string("a\tb"), std::string("\x7f"), std::string("\xC3"),
                            std::string("\xC0\xAF"), std::string("\xC2\x9B"), std::string("a\0b", 3)})
        EXPECT_NE(check_station(bad), "") << bad;
    EXPECT_EQ(check_station(default_station()), "");
}

TEST(Station, LeadIsAJsonKey) {
    EXPECT_EQ(station_lead("rx1"), "\"station\":\"rx1\",");
    EXPECT_EQ(station_lead("a\"b\\c"), "\"station\":\"a\\\"b\\\\c\",");
}

// ---- on the command line ----

command_line parse(std::vector<std::string> args) {
    std::vector<const char*> argv = {"varnok"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(BrokerOptions, TakeTheirValues) {
    command_line cl = parse({"--mqtt", "mqtts://rx@h:9/p", "--station=north", "--mqtt-qos=0", "--mqtt-queue",
                             "5", "--mqtt-summary=0", "--mqtt-timeout", "2", "--mqtt-ca=ca.pem",
                             "--mqtt-cert", "c.pem", "--mqtt-key=k.pem", "--mqtt-password-file=pw", "a.txt"});
    if (!broker_built_in()) {
        EXPECT_EQ(cl.action, command_line::NOT_BUILT_IN);
        EXPECT_EQ(cl.not_built_in, "--mqtt");
        return;
    }
    ASSERT_EQ(cl.action, command_line::RUN);
    const broker_settings& b = cl.broker;
    EXPECT_TRUE(cl.mqtt);
    EXPECT_TRUE(cl.station_given);
    EXPECT_EQ(b.url.host, "h");
    EXPECT_EQ(b.url.user, "rx");
    EXPECT_EQ(b.topic("packets"), "p/north/packets");
    EXPECT_EQ(b.qos, 0);
    EXPECT_EQ(b.queue_packets, 5u);
    EXPECT_EQ(b.queue_bytes, 5u * 671);
    EXPECT_EQ(b.summary_seconds, 0u);
    EXPECT_EQ(b.timeout_seconds, 2u);
    EXPECT_EQ(b.ca_file, "ca.pem");
    EXPECT_EQ(b.cert_file, "c.pem");
    EXPECT_EQ(b.key_file, "k.pem");
    EXPECT_EQ(cl.password_file, "pw");
    // The defaults.
    command_line plain = parse({"--mqtt=mqtt://h", "a.txt"});
    ASSERT_EQ(plain.action, command_line::RUN);
    EXPECT_FALSE(plain.station_given);
    EXPECT_EQ(plain.broker.qos, 1);
    EXPECT_EQ(plain.broker.queue_packets, 100000u);
    EXPECT_EQ(plain.broker.queue_bytes, std::uint64_t{64} << 20);
    EXPECT_EQ(plain.broker.summary_seconds, 60u);
    EXPECT_EQ(plain.broker.timeout_seconds, 30u);
}

TEST(BrokerOptions, StationGoesWithoutTheBroker) {
    command_line cl = parse({"--station", "rx", "--json", "a.txt"});
    ASSERT_EQ(cl.action, command_line::RUN);
    EXPECT_TRUE(cl.station_given);
    EXPECT_FALSE(cl.mqtt);
    EXPECT_EQ(cl.broker.station, "rx");
}

struct bad_option_case {
    const char* name;
    std::vector<std::string> args;
    std::string option, value;  // as the message names them
    bool needs_client = false;  // checked only where the client is built in
};

void PrintTo(const bad_option_case& c, std::ostream* os) { *os << c.name; }

const bad_option_case BAD_OPTIONS[] = {
    {"station_slash", {"--station=a/b", "a.txt"}, "--station", "a/b"},
    {"station_empty", {"--station=", "a.txt"}, "--station", ""},
    {"station_missing", {"a.txt", "--station"}, "--station", ""},
    {"qos_two", {"--mqtt-qos=2", "a.txt"}, "--mqtt-qos", "2"},
    {"queue_zero", {"--mqtt-queue", "0", "a.txt"}, "--mqtt-queue", "0"},
    {"queue_too_long", {"--mqtt-queue=100000001", "a.txt"}, "--mqtt-queue", "100000001"},
    {"timeout_negative", {"--mqtt-timeout=-1", "a.txt"}, "--mqtt-timeout", "-1"},
    {"summary_too_long", {"--mqtt-summary=86401", "a.txt"}, "--mqtt-summary", "86401"},
    {"empty_ca", {"--mqtt-ca=", "a.txt"}, "--mqtt-ca", ""},
    {"bad_url", {"--mqtt=http://h", "a.txt"}, "--mqtt", "http://h", true},
    {"password_not_echoed", {"--mqtt=mqtt://u:pw@h", "a.txt"}, "--mqtt", "mqtt://u:***@h", true},
    {"ca_without_tls", {"--mqtt=mqtt://h", "--mqtt-ca=ca.pem", "a.txt"}, "--mqtt-ca", "ca.pem", true},
    {"cert_without_key", {"--mqtt=mqtts://h", "--mqtt-cert=c.pem", "a.txt"}, "--mqtt-cert", "c.pem", true},
    {"key_without_cert", {"--mqtt=mqtts://h", "--mqtt-key=k.pem", "a.txt"}, "--mqtt-key", "k.pem", true},
};

class BrokerOptionRefused : public ::testing::TestWithParam<bad_option_case> {};

TEST_P(BrokerOptionRefused, NamingTheOptionAndValue) {
    const bad_option_case& c = GetParam();
    command_line cl = parse(c.args);
    // Without the client, --mqtt is refused as not built in, its value unread.
    if (c.needs_client && !broker_built_in()) {
        EXPECT_EQ(cl.action, command_line::NOT_BUILT_IN);
        return;
    }
    ASSERT_EQ(cl.action, command_line::BAD_VALUE);
    EXPECT_EQ(cl.bad.option, c.option);
    EXPECT_EQ(cl.bad.value, c.value);
    EXPECT_FALSE(cl.bad.noun.empty());
    EXPECT_FALSE(cl.bad.forms.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerOptionRefused, ::testing::ValuesIn(BAD_OPTIONS),
                         [](const ::testing::TestParamInfo<bad_option_case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnok
