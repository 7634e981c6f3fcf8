#pragma once
// What a run that publishes to a broker is told: the broker's address, the
// station that names this receiver, and the client's limits. Parsed and
// checked here, before anything is read; the client itself is in client.*.

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok {

struct broker_url {
    bool tls = false;  // mqtts://
    std::string user;  // empty: none
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
    std::string prefix = "varnok";  // the topics' first levels
};

// Why a URL is refused: a short phrase for the message's parenthesis, or
// empty when the URL is good.
std::string_view parse_broker_url(std::string_view text, broker_url& url);
// The URL as it may be shown: a password written into it replaced by ***.
std::string shown_broker_url(std::string_view text);
// Why a station name is refused, or empty when it is good.
std::string_view check_station(std::string_view name);
// The host's name when it makes a good station, else "varnok".
std::string default_station();

// "HOST:PORT", an IPv6 address in brackets.
std::string host_port(const broker_url& url);

// The --json objects' lead when a station is given: "station":"NAME",
// with the name escaped for a JSON string.
std::string station_lead(std::string_view station);

struct broker_settings {
    broker_url url;
    std::string station;
    std::string password;  // from VARNOK_MQTT_PASSWORD or the password file
    bool has_password = false;
    std::string ca_file, cert_file, key_file;  // empty: the system's CAs; no client certificate
    int qos = 1;
    // The queue holds at most so many packets, and their objects at most
    // QUEUE_BYTES_A_PACKET bytes each on average: 64 MiB by default.
    static constexpr std::uint64_t QUEUE_BYTES_A_PACKET = (std::uint64_t{64} << 20) / 100000;
    std::uint64_t queue_packets = 100000;
    std::uint64_t queue_bytes = std::uint64_t{64} << 20;
    unsigned summary_seconds = 60;  // 0: only at the end
    unsigned timeout_seconds = 30;  // the drain at the end

    std::string topic(std::string_view leaf) const {
        std::string t = url.prefix + "/" + station + "/";
        t += leaf;
        return t;
    }
};

// Whether this build has the client (libmosquitto was found).
bool broker_built_in();

}  // namespace varnok
