#pragma once
// libmosquitto, loaded at run time and only by --mqtt: linked in, it and
// the TLS libraries it needs were loaded and bound at every start, which
// doubled the start of a run on a small capture.

#include <mosquitto.h>

#include <string>

namespace varnok {

// The functions the client calls, by the names they have in the library.
struct mosquitto_library {
    decltype(&::mosquitto_lib_init) lib_init;
    decltype(&::mosquitto_new) new_client;
    decltype(&::mosquitto_destroy) destroy;
    decltype(&::mosquitto_connect_callback_set) connect_callback_set;
    decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&::mosquitto_publish_callback_set) publish_callback_set;
    decltype(&::mosquitto_log_callback_set) log_callback_set;
    decltype(&::mosquitto_max_inflight_messages_set) max_inflight_messages_set;
    decltype(&::mosquitto_will_set) will_set;
    decltype(&::mosquitto_username_pw_set) username_pw_set;
    decltype(&::mosquitto_int_option) int_option;
    decltype(&::mosquitto_tls_set) tls_set;
    decltype(&::mosquitto_tls_insecure_set) tls_insecure_set;
    decltype(&::mosquitto_connect_async) connect_async;
    decltype(&::mosquitto_publish) publish;
    decltype(&::mosquitto_disconnect) disconnect;
    decltype(&::mosquitto_loop_read) loop_read;
    decltype(&::mosquitto_loop_write) loop_write;
    decltype(&::mosquitto_loop_misc) loop_misc;
    decltype(&::mosquitto_socket) socket;
    decltype(&::mosquitto_want_write) want_write;
    decltype(&::mosquitto_strerror) strerror;
    decltype(&::mosquitto_connack_string) connack_string;
};

constexpr const char* MOSQUITTO_SONAME = "libmosquitto.so.1";

// Loads the library (once; later calls return the first one's result,
// whatever they name) and initialises it. Null, with the loader's reason,
// when it cannot be loaded or lacks a function.
const mosquitto_library* load_mosquitto(const char* soname, std::string& reason);

// The library once load_mosquitto has succeeded; null before.
const mosquitto_library* loaded_mosquitto();

}  // namespace varnok
