#pragma once
// UTF-16 surrogate escapes in the JSON data of stream events.
//
// Servers that stream token by token cut their text between UTF-16 code
// units, so a character outside the Basic Multilingual Plane can arrive as
// "\ud83d" at the end of one event's text and "\ude00" at the start of the
// next. Each event alone then holds a lone surrogate escape, which our JSON
// reader refuses (its strings are UTF-8). These functions mend the event data
// before it is parsed: a pair split over two events is joined into the later
// one, and every surrogate escape that stays lone becomes "\ufffd". Strings
// are matched by where they sit in the event (the keys and array positions
// down to them), so only the same field of the next event can complete a pair.
//
// The scan does not validate: data that is not JSON is left for the parse to
// refuse, and only the six bytes of a lone escape are ever changed or moved.
#include <string>
#include <string_view>

namespace zarvo::providers {

// Whether `data` may hold a surrogate escape at all; false for nearly every
// event, which then needs none of the rest.
bool may_hold_surrogate_escape(std::string_view data);

// Whether a string of `data` ends with a lone high surrogate escape, which the
// next event may complete.
bool ends_with_split_surrogate(std::string_view data);

// Moves the lone high surrogate escape that ends a string of `earlier` to the
// start of the string at the same place in `later`, when that one begins with
// a lone low surrogate escape.
void join_split_surrogates(std::string& earlier, std::string& later);

// Writes every lone surrogate escape of `data` as "\ufffd" (the same length).
void replace_lone_surrogates(std::string& data);

}  // namespace zarvo::providers
