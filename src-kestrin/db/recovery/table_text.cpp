#include "db/recovery/table_text.hpp"

#include <cctype>
#include <set>

#include "db/recovery/schema.hpp"

namespace kestrin::db::recovery {
namespace {

// SQLite's own limit on a table's columns.
constexpr size_t kMaxColumns = 2000;

struct Token {
  enum class Kind { Word, Quoted, String, Number, Mark } kind;
  std::string text;  // a quoted name or string without its quotes
  std::string word;  // a word in upper case
  bool is(std::string_view w) const { return kind == Kind::Word && word == w; }
  bool mark(char c) const { return kind == Kind::Mark && text.size() == 1 && text[0] == c; }
  bool names() const { return kind == Kind::Word || kind == Kind::Quoted || kind == Kind::String; }
};

bool word_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool word_part(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// The tokens of `sql`; none when a quote or a comment does not end.
std::optional<std::vector<Token>> tokens(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  // A quoted text that ends at `close`, which it doubles to hold.
  auto quoted = [&](char close, Token::Kind kind) -> bool {
    std::string text;
    for (++i; i < sql.size(); ++i) {
      if (sql[i] != close) {
        text += sql[i];
      } else if (i + 1 < sql.size() && sql[i + 1] == close && close != ']') {
        text += close;
        ++i;
      } else {
        ++i;
        out.push_back({kind, std::move(text), {}});
        return true;
      }
    }
    return false;
  };
  while (i < sql.size()) {
    const auto c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (c == '"' || c == '`' || c == '[') {
      if (!quoted(c == '[' ? ']' : static_cast<char>(c), Token::Kind::Quoted)) return std::nullopt;
    } else if (c == '\'') {
      if (!quoted('\'', Token::Kind::String)) return std::nullopt;
    } else if (word_start(c)) {
      std::string text;
      while (i < sql.size() && word_part(static_cast<unsigned char>(sql[i]))) text += sql[i++];
      out.push_back({Token::Kind::Word, text, upper(text)});
    } else if (std::isdigit(c) || c == '.') {
      std::string text;
      while (i < sql.size() && (word_part(static_cast<unsigned char>(sql[i])) || sql[i] == '.')) {
        text += sql[i++];
      }
      out.push_back({text == "." ? Token::Kind::Mark : Token::Kind::Number, std::move(text), {}});
    } else {
      out.push_back({Token::Kind::Mark, std::string(1, static_cast<char>(c)), {}});
      ++i;
    }
  }
  return out;
}

// The words that end a column's type: its constraints begin with them.
bool starts_constraint(const Token& t) {
  static const std::set<std::string, std::less<>> kWords = {
      "CONSTRAINT", "PRIMARY", "NOT",        "NULL",      "UNIQUE", "CHECK",
      "DEFAULT",    "COLLATE", "REFERENCES", "GENERATED", "AS"};
  return t.kind == Token::Kind::Word && kWords.contains(t.word);
}

bool starts_table_constraint(const Token& t) {
  return t.is("CONSTRAINT") || t.is("PRIMARY") || t.is("UNIQUE") || t.is("CHECK") ||
         t.is("FOREIGN");
}

}  // namespace

std::optional<DeclaredTable> parse_create_table(std::string_view sql) {
  if (sql.size() > kMaxTableText) return std::nullopt;
  auto all = tokens(sql);
  if (!all) return std::nullopt;
  const std::vector<Token>& t = *all;
  size_t i = 0;
  auto at = [&](size_t k) -> const Token* { return k < t.size() ? &t[k] : nullptr; };
  auto word = [&](std::string_view w) {
    if (at(i) == nullptr || !at(i)->is(w)) return false;
    ++i;
    return true;
  };
  if (!word("CREATE")) return std::nullopt;
  if (!word("TEMP")) (void)word("TEMPORARY");
  if (!word("TABLE")) return std::nullopt;
  if (word("IF")) {
    if (!word("NOT") || !word("EXISTS")) return std::nullopt;
  }
  DeclaredTable out;
  if (at(i) == nullptr || !at(i)->names()) return std::nullopt;
  out.name = t[i++].text;
  if (at(i) != nullptr && at(i)->mark('.')) {
    ++i;
    if (at(i) == nullptr || !at(i)->names()) return std::nullopt;
    out.name = t[i++].text;
  }
  // A list of columns, never a query.
  if (at(i) == nullptr || !at(i)->mark('(')) return std::nullopt;
  ++i;
  // Moves past what stands up to the comma or closing parenthesis that ends the current part,
  // parentheses inside it balanced; false when the text ends first.
  auto skip_to_end_of_part = [&]() {
    size_t depth = 0;
    for (; i < t.size(); ++i) {
      if (t[i].mark('(')) {
        ++depth;
      } else if (t[i].mark(')')) {
        if (depth == 0) return true;
        --depth;
      } else if (t[i].mark(',') && depth == 0) {
        return true;
      }
    }
    return false;
  };
  std::set<std::string> key_columns;
  bool columns_done = false;
  while (true) {
    const Token* first = at(i);
    if (first == nullptr) return std::nullopt;
    if (!columns_done && starts_table_constraint(*first)) columns_done = true;
    if (columns_done) {
      if (first->is("CONSTRAINT")) {
        i += 2;  // its name
        if (at(i) == nullptr) return std::nullopt;
      }
      if (at(i) != nullptr && at(i)->is("PRIMARY")) {
        i += 2;  // PRIMARY KEY
        if (at(i) == nullptr || !at(i)->mark('(')) return std::nullopt;
        ++i;
        // Each part of the key: a column name, then its COLLATE and order.
        while (at(i) != nullptr && !at(i)->mark(')')) {
          if (!at(i)->names()) return std::nullopt;
          key_columns.insert(upper(t[i].text));
          ++i;
          while (at(i) != nullptr && !at(i)->mark(',') && !at(i)->mark(')')) ++i;
          if (at(i) != nullptr && at(i)->mark(',')) ++i;
        }
        if (at(i) == nullptr) return std::nullopt;
        ++i;
      }
      if (!skip_to_end_of_part()) return std::nullopt;
    } else {
      if (!first->names() || out.columns.size() >= kMaxColumns) return std::nullopt;
      DeclaredColumn column;
      column.name = first->text;
      ++i;
      // The type: words up to the first constraint, and a size in parentheses.
      while (at(i) != nullptr && at(i)->names() && !starts_constraint(*at(i))) {
        column.type += (column.type.empty() ? "" : " ") + t[i++].text;
      }
      if (!column.type.empty() && at(i) != nullptr && at(i)->mark('(')) {
        column.type += "(";
        for (++i; at(i) != nullptr && !at(i)->mark(')'); ++i) {
          if (at(i)->mark('(')) return std::nullopt;
          column.type += t[i].text;
        }
        if (at(i) == nullptr) return std::nullopt;
        column.type += ")";
        ++i;
      }
      // Its constraints, read for what they say of the values held.
      size_t depth = 0;
      for (; i < t.size(); ++i) {
        if (t[i].mark('(')) {
          ++depth;
        } else if (t[i].mark(')')) {
          if (depth == 0) break;
          --depth;
        } else if (depth == 0 && t[i].mark(',')) {
          break;
        } else if (depth == 0 && t[i].is("NOT") && at(i + 1) != nullptr && at(i + 1)->is("NULL")) {
          column.not_null = true;
        } else if (depth == 0 && t[i].is("PRIMARY") && at(i + 1) != nullptr &&
                   at(i + 1)->is("KEY")) {
          column.primary_key = true;
        } else if (depth == 0 && (t[i].is("GENERATED") || t[i].is("AS"))) {
          out.has_generated = true;
        }
      }
      if (i >= t.size()) return std::nullopt;
      out.columns.push_back(std::move(column));
    }
    if (t[i].mark(')')) {
      ++i;
      break;
    }
    ++i;  // the comma
  }
  if (out.columns.empty()) return std::nullopt;
  for (auto& c : out.columns) {
    if (key_columns.contains(upper(c.name))) c.primary_key = true;
  }
  // The table's options, then nothing but the statement's end.
  while (at(i) != nullptr && !at(i)->mark(';')) {
    if (word("WITHOUT")) {
      if (!word("ROWID")) return std::nullopt;
      out.without_rowid = true;
    } else if (!word("STRICT") && !(at(i)->mark(',') && ++i)) {
      return std::nullopt;
    }
  }
  if (at(i) != nullptr) ++i;
  if (at(i) != nullptr) return std::nullopt;
  // A table without a rowid holds no NULL in its key.
  for (auto& c : out.columns) c.not_null = c.not_null || (out.without_rowid && c.primary_key);
  return out;
}

}  // namespace kestrin::db::recovery
