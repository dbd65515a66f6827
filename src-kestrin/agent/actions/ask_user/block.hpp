// The ask_user tag: a context and questions, each with an id, a type, a text, an optional
// placeholder and options. Malformed questions or options are skipped, never an error.
#pragma once

#include <string_view>
#include <vector>

#include "agent/actions/spanned.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::ask_user {

std::vector<Spanned<research::AskUserBlock>> parse_ask_user_blocks(std::string_view text);
std::vector<research::QuestionOption> parse_question_options(std::string_view question_body);

}  // namespace kestrin::agent::actions::ask_user
