#pragma once
// Joining a large call's HTML: the texts it was made of, one after another,
// copied into one string by several threads.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zarvo::util {
class WorkPool;
}

namespace zarvo::commands::renderer {

// `texts` one after another. A large call's HTML runs to over a hundred
// megabytes, whose copy (and the first touch of each page of it) cost the
// calling thread as much as a sixth of the call: from two stretches of
// `stretch` bytes up, stretches go to up to `helpers` tasks of `pool` while
// the caller copies stretches too, waiting at the end only for those begun.
// The string has room for `room` more bytes, so that what the caller appends
// after it (the call's last segment) does not copy the whole again.
std::string joined_text(std::span<const std::string_view> texts, std::size_t stretch, util::WorkPool& pool,
                        std::size_t helpers, std::size_t room = 0);

}  // namespace zarvo::commands::renderer
