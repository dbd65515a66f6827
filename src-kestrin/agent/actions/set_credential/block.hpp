// The set_credential tag: one credential written directly in the block, or several, each in a
// <credential> element. Nothing is validated; an empty block still asks for one credential.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::set_credential {

std::vector<Spanned<research::SetCredentialBlock>> parse_set_credential_blocks(
    std::string_view text);

}  // namespace kestrin::agent::actions::set_credential
