// One throwaway PostgreSQL server serves the tests of each process of this
// binary (each case, as CTest runs them).

#include "pgserver.h"

static ::testing::Environment* const g_pgServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new qxtest::PgServerEnvironment);
