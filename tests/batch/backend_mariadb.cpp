/*
 * Selects MariaDB as the database that the shared batch fixture runs against.
 */
#include "tests/batch/batch_fixture.h"

namespace kestotest {
const BatchDb kBatchDb = BatchDb::MariaDB;
}
