#include "scoring/forward_threads.h"

#include <cstdlib>
#include <string>

#include "base/thread_count.h"
