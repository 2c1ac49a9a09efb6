#pragma once
// The four locks of the catalogue maps. Whoever holds several takes them in this
// order (reader or writer alike), then a branch record's or a store's own lock,
// and releases them in reverse.

#include "tasks/ReadWriteLock.h"

namespace Rovanel {

extern ReadWriteLock ProductsLock;  // product list and product records
extern ReadWriteLock BuildsLock;    // build list and build records
extern ReadWriteLock DepotsLock;    // depot map and depot records
extern ReadWriteLock FilesLock;     // file map and file records

}  // namespace Rovanel
