#pragma once
// A failed database call with the server's error number (1062 duplicate key,
// 1451/1452 foreign keys, 2006 gone away, ...). The data layer raises it; the
// error translation reads the number. Its message is the driver's text and is
// for logs only, never for clients.
#include <string>

#include "kernel/error.hpp"

namespace kernel {

class DatabaseError final : public ErrorNode {
 public:
  DatabaseError(unsigned number, std::string sqlstate, std::string message)
      : number_(number), sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}
  unsigned number() const { return number_; }
  const std::string& sqlstate() const { return sqlstate_; }
  std::string Message() const override { return "Error " + std::to_string(number_) + ": " + message_; }

 private:
  unsigned number_;
  std::string sqlstate_;
  std::string message_;
};

// The data layer's "record not found": a required row that a read did not
// find, or a guarded update or delete that changed no row. Compared by identity.
const Error& ErrRecordNotFound();

// The server number of the first DatabaseError along err's chain, or 0.
inline unsigned DatabaseErrorNumber(const Error& err) {
  const auto* db = err.As<DatabaseError>();
  return db ? db->number() : 0;
}

}  // namespace kernel
