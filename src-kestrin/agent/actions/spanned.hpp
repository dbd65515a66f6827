// What a per-tag parser of a reply hands the reply parser: the byte span of the whole tag in the
// searched text and the block's payload.
#pragma once

#include <cstddef>

namespace kestrin::agent::actions {

template <class P>
struct Spanned {
  std::size_t start = 0;
  std::size_t end = 0;
  P payload;
};

}  // namespace kestrin::agent::actions
