// The MIME form of a letter: RFC 2047 encoded words for header texts, Base64
// bodies in lines of 76 characters, and the whole multipart/alternative
// message as it goes after DATA.
#pragma once

#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/mail/mail.h"

namespace rilo::mail {

// A header text as RFC 2047 "Q" encoded words in UTF-8, folded onto
// continuation lines; the text unchanged when it is printable ASCII. A
// header is one line: line breaks and other control characters in the text
// become blanks, so no text can start a header of its own.
std::string encode_word(std::string_view text);

// A display name for an address header, made one line the same way:
// encoded words when it is not printable ASCII, a quoted string when it
// holds a character that would end the name, else unchanged.
std::string encode_name(std::string_view name);

// Base64 text cut into lines of 76 characters joined by CR LF; the last line
// has no line end of its own.
std::string wrap(std::string_view text);

// The message with its headers, the plain-text part and (when the HTML is
// not blank) the HTML part, every line ending in CR LF. `now` gives the
// boundary and the date.
std::string compose(const Config& c, const Message& m, Time now);

// The message as DATA carries it: a line starting with "." gets another one,
// and the closing "." line follows.
std::string dot_stuffed(std::string_view message);

}  // namespace rilo::mail
