// The SQL text of an archive run: one SELECT and one DELETE over a watermark range.
//
// Only identifiers quoted by the connection's dialect and the dialect's parameter
// placeholder enter the text; every value (the cursor, the upper bound) goes to the
// driver as a statement parameter.
#pragma once

#include <string>
#include <string_view>

namespace qz7::archiver {

// True when name can be quoted with the quote text q: it holds neither q (a quote
// character inside a name is refused, never doubled) nor NUL.
bool identifier_allowed(std::string_view name, std::string_view q);

// q + name + q. REQUIRES: identifier_allowed(name, q).
std::string quote_identifier(std::string_view name, std::string_view q);

// A quoted identifier for a statement whose placeholders are "%s": every "%" doubled,
// the literal percent sign of the drivers that format parameters this way, so that a
// "%" in a name is never read as a placeholder.
std::string escape_percent(std::string_view quoted);

// The range condition: wq < ph without a cursor, wq > ph AND wq < ph with one (both
// bounds strict); the parameters are [before] and [cursor, before].
std::string range_condition(std::string_view wq, std::string_view ph, bool has_cursor);

// "SELECT * FROM tq WHERE <condition> ORDER BY wq".
std::string select_statement(std::string_view tq, std::string_view wq, std::string_view ph, bool has_cursor);

// "SELECT * FROM tq WHERE wq >= ph AND wq <= ph": the rows of a closed range [low,
// high], its parameters [low, high]; lock (" FOR SHARE", " LOCK IN SHARE MODE") is
// appended: a locking read waits for the transactions that hold its rows.
std::string closed_range_statement(std::string_view tq, std::string_view wq, std::string_view ph,
                                   std::string_view lock = {});

// "DELETE FROM tq WHERE <condition>".
std::string delete_statement(std::string_view tq, std::string_view wq, std::string_view ph, bool has_cursor);

// The rows of the range read again before the delete: "SELECT locator, tq.* FROM tq
// WHERE <condition>" (without "locator, " when it is empty), followed by " FOR UPDATE"
// when lock is set, which holds the rows read until the transaction ends. locator is
// the select list of what finds a row again (a row id).
std::string recheck_statement(std::string_view tq, std::string_view wq, std::string_view ph, bool has_cursor,
                              std::string_view locator, bool lock);

// "DELETE FROM tq WHERE <id> = ph": one row by the row id that id names (SQLite's rowid).
std::string delete_row_statement(std::string_view tq, std::string_view id, std::string_view ph);

// PostgreSQL: "DELETE FROM tq WHERE tableoid = ph::oid AND ctid = ANY(ph::tid[])", the
// rows of one table (a partition, an inheriting table) by their tuple ids.
std::string delete_tuples_statement(std::string_view tq, std::string_view ph);

}  // namespace qz7::archiver
