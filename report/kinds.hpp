#pragma once
// The kinds of body a packet carries and the classes the outputs count
// them in (an e-mail is original, forwarded or encrypted), with every name
// they go by: declared here and nowhere else.
//
// Adding a kind: give body_kind a value (and body_class one for each
// class of it) before the end of the enum, its case in kind_info (and
// class_info, class_of), then build: every switch over a kind or a class
// (the tag search, the decoder, the renderers, the selection, the tally)
// is a warning, and so an error, until it knows the new one. The page's
// script reads the names from the page; the summary walks the classes in
// order.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnok {

enum body_kind : std::uint8_t { BODY_PLAIN, BODY_MIME, BODY_ICAL };
enum email_kind : std::uint8_t { EMAIL_ORIGINAL, EMAIL_FORWARDED, EMAIL_ENCRYPTED };
// A body as the counts tell bodies apart: its kind, and an e-mail's kind.
enum body_class : std::uint8_t { CLASS_DUMP, CLASS_ORIGINAL, CLASS_FORWARDED, CLASS_ENCRYPTED, CLASS_ICAL };

struct body_kind_info {
    std::string_view tag;  // the message tag in the body area that settles it; empty: the kind of a body without one
    std::string_view name;  // its "kind" in the JSON, and its name for --body
    std::string_view label;  // what the summary calls it
};

constexpr body_kind_info kind_info(body_kind k) {
    switch (k) {
        case BODY_PLAIN: return {"", "dump", "dump"};
        case BODY_MIME: return {"CMIME", "email", "e-mail"};
        case BODY_ICAL: return {"CICAL", "icalendar", "iCalendar"};
    }
    return {};  // not a kind: the end of the enum
}

struct body_class_info {
    body_kind kind;
    // An e-mail's class: its "message_type" in the JSON (and the summary's
    // word for it); empty for the other kinds, which have one class each.
    std::string_view sort;
    std::string_view label;  // what the page's list and chart call it
    std::string_view message_type;  // the text report's "Message Type"; empty: none shown
    std::string_view page_class;  // its colour on the page (page.css)
};

constexpr body_class_info class_info(body_class c) {
    switch (c) {
        case CLASS_DUMP: return {BODY_PLAIN, "", "dump", "", "b-dump"};
        case CLASS_ORIGINAL: return {BODY_MIME, "original", "e-mail original", "E-Mail Original (MIME)", "b-original"};
        case CLASS_FORWARDED:
            return {BODY_MIME, "forwarded", "e-mail forwarded", "E-Mail Forwarded (MIME)", "b-forwarded"};
        case CLASS_ENCRYPTED:
            return {BODY_MIME, "encrypted", "e-mail encrypted", "E-Mail Encrypted (MIME)", "b-encrypted"};
        case CLASS_ICAL: return {BODY_ICAL, "", "iCalendar", "iCalendar (ICAL)", "b-icalendar"};
    }
    return {};  // not a class: the end of the enum
}

constexpr body_class class_of(body_kind k, email_kind e) {
    switch (k) {
        case BODY_PLAIN: return CLASS_DUMP;
        case BODY_ICAL: return CLASS_ICAL;
        case BODY_MIME:
            switch (e) {
                case EMAIL_ORIGINAL: return CLASS_ORIGINAL;
                case EMAIL_FORWARDED: return CLASS_FORWARDED;
                case EMAIL_ENCRYPTED: return CLASS_ENCRYPTED;
            }
            break;
    }
    return CLASS_DUMP;  // not reached for the values of the enums
}

// How many there are: the values from 0 that the switches above know.
constexpr std::size_t BODY_KINDS = [] {
    std::size_t n = 0;
    while (!kind_info(static_cast<body_kind>(n)).name.empty()) ++n;
    return n;
}();
constexpr std::size_t BODY_CLASSES = [] {
    std::size_t n = 0;
    while (!class_info(static_cast<body_class>(n)).label.empty()) ++n;
    return n;
}();

// Each class belongs to the kind it is of, and the classes of a kind are
// listed together, in the order of the kinds: the summary walks them so.
static_assert([] {
    std::size_t kind = 0;
    for (std::size_t c = 0; c < BODY_CLASSES; ++c) {
        std::size_t k = class_info(static_cast<body_class>(c)).kind;
        if (k != (c == 0 ? 0 : kind) && k != kind + 1) return false;
        kind = k;
    }
    return kind + 1 == BODY_KINDS;
}());

}  // namespace varnok
