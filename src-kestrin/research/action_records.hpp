// The leaf records inside action blocks: the payload of the three code blocks, the questions of
// an ask_user block with their options, and the credentials a set_credential block asks for.
// Reading follows read_result.hpp; writing always emits every key (null for none, [] for empty).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "research/read_result.hpp"

namespace kestrin::research {

struct CodeBlockFields {
  std::string title;
  std::optional<std::string> filename;
  std::string code;
  bool operator==(const CodeBlockFields&) const = default;
};

struct QuestionOption {
  std::string value;
  std::string label;
  bool operator==(const QuestionOption&) const = default;
};

struct Question {
  std::string id;
  // Kept as written: the prompt teaches "radio", "checkbox" and "text", nothing here checks it.
  std::string type;
  std::string text;
  std::optional<std::string> placeholder;
  std::vector<QuestionOption> options;
  bool operator==(const Question&) const = default;
};

struct CredentialField {
  std::string key;
  std::string context;
  bool operator==(const CredentialField&) const = default;
};

// Found by argument-dependent lookup from the list and optional readers of the record reader.
json::FieldResult convert(const nlohmann::json& v, CodeBlockFields& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, QuestionOption& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, Question& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, CredentialField& out, std::string_view key);

// Writers for both key orders: `nlohmann::json` keeps keys sorted (stored form),
// `nlohmann::ordered_json` keeps the declaration order (written form).
template <class J>
void put_fields(J& o, const CodeBlockFields& r);
template <class J>
J to_json_value(const QuestionOption& r);
template <class J>
J to_json_value(const Question& r);
template <class J>
J to_json_value(const CredentialField& r);

}  // namespace kestrin::research
