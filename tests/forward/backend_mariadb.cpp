/*
 * Makes the forward tests built with it use MariaDB.
 */
#include "tests/forward/forward_fixture.h"

namespace kestotest {
const Backend kForwardBackend = Backend::MariaDB;
}
