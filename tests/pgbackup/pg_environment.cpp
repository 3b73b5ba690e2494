// One throwaway PostgreSQL server serves every test of this binary.

#include "pgserver.h"

static ::testing::Environment* const g_pgServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new qxtest::PgServerEnvironment);
