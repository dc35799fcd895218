// Reading a long list of triggers in pages: the ids are known first (one
// cheap call), then the records are asked for by id, a page per call, so no
// call grows with the table and each stays well inside the time limit.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "zabbix/triggers.h"

namespace relvane::zabbix {

// Calls at most this many pages at once: the server's frontend serves
// other users too.
inline constexpr int kPagesInFlight = 2;

// Asks for the records of one page of ids (never an empty page).
using PageReader = std::function<Result<std::vector<Trigger>>(std::vector<std::string> ids)>;

// The records of ids, read in pages of pageSize (0: one page) by read, at most
// kPagesInFlight at once, returned in the order of ids whatever order each
// answer holds them in; an id no page returned is left out. Any failed page
// fails the whole read with the error of the first failed page in page
// order, and no further page is asked for. No ids: no call.
Result<std::vector<Trigger>> readInPages(std::span<const std::string> ids, std::size_t pageSize,
                                         const PageReader& read);

}  // namespace relvane::zabbix
