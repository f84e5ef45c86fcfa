/*
 * Builds the wrapper from two views of one connection: a Reader over the connection itself, and
 * its extended form for the other calls.
 */
#include "common/bufio/deadline/conn.h"

#include "common/bufio/extended.h"

namespace velkor::common::bufio::deadline {

std::shared_ptr<network::ExtendedConn> NewConn(std::shared_ptr<network::Conn> conn, runtime::Clock& clock) {
  if (auto same = std::dynamic_pointer_cast<Conn>(conn)) return same;
  // Copies conn, since the next line moves it away.
  auto reader = std::make_shared<deadline::Reader>(conn, clock);
  return std::make_shared<Conn>(NewExtendedConn(std::move(conn)), std::move(reader));
}

}  // namespace velkor::common::bufio::deadline
