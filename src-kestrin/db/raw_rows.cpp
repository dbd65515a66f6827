#include "db/raw_rows.hpp"

#include <limits>

namespace kestrin::db {

SqlResult<int64_t> execute_raw_sql(Connection& conn, std::string sql) { return conn.execute(sql); }

namespace {

template <class T, class Read>
SqlResult<std::vector<T>> load_rows(Connection& conn, std::string_view sql,
                                    const std::optional<std::string>& bound, Read read) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (bound) {
    if (auto b = st->bind(1, *bound); !b) return std::unexpected(b.error());
  }
  std::vector<T> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto v = read(*st);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

SqlResult<std::vector<std::string>> load_name_rows(Connection& conn, std::string_view sql,
                                                   std::optional<std::string> bound) {
  return load_rows<std::string>(conn, sql, bound,
                                [](const Statement& st) { return st.text_col("name"); });
}

SqlResult<std::vector<int32_t>> load_count_rows(Connection& conn, std::string_view sql,
                                                std::optional<std::string> bound) {
  return load_rows<int32_t>(conn, sql, bound, [](const Statement& st) -> SqlResult<int32_t> {
    auto v = st.int64_col("cnt");
    if (!v) return std::unexpected(v.error());
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
      return std::unexpected(SqlError{
          SQLITE_RANGE,
          "error occurred while decoding column \"cnt\": out of range for a 32-bit integer"});
    }
    return static_cast<int32_t>(*v);
  });
}

}  // namespace kestrin::db
