// Placeholder definition until the connection worker lands; it replaces this file.
#include "download/task.h"

namespace dl {

void ConnectionWorker(Connection*) {}

}  // namespace dl
