// Quote: a text in double quotes with backslash escapes, the program's %q;
// Printable: the same escapes without the quotes, for outside text in a log
// line.
//
// `"` and `\` are escaped; \a \b \f \n \r \t \v stand for their control
// characters; other control bytes print as \xHH; bytes that are not valid
// UTF-8 print as \xHH; printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII space) are kept as they are; other
// characters (non-ASCII spaces, format and private-use characters,
// noncharacters) print as \uHHHH or \UHHHHHHHH. Hex digits are lower case.
// Code points not yet assigned by Unicode are treated as printable.
//
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace rdz::base {

std::string Quote(std::string_view s);

// Appends Quote(s) to out.
void AppendQuote(std::string& out, std::string_view s);

// s with the escapes of Quote for every control character, invalid UTF-8
// byte and other character that is not printable, and nothing else: no
// quotes, and printable text (`"` and `\` included) stays as it is. The
// result holds no line break, so text from a sender makes no extra line in
// a log. (A backslash in s is not doubled, so "\n" in the result may also
// be the two characters of s.)
std::string Printable(std::string_view s);

}  // namespace rdz::base

namespace rdz {
using base::Printable;
using base::Quote;
}  // namespace rdz
