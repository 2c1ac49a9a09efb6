#include "tasks/CatalogueLocks.h"

namespace Rovanel {

// Made when the library is loaded, kept until the process ends.
ReadWriteLock ProductsLock;
ReadWriteLock BuildsLock;
ReadWriteLock DepotsLock;
ReadWriteLock FilesLock;

}  // namespace Rovanel
