#pragma once
// Configuration of the local platform in one include: the registry
// (`QXPlatformInfo`), the installation facts (`QXPI_*`, `QXHivemark`), the
// application manager's configuration objects (`ApplicationId`, `QXClient`,
// `Subclient`, ...) and the subclient's job-result file names
// (`subclientFiles`).

#include "qx/appconfig.h"
#include "qx/installation.h"
#include "qx/registry.h"
#include "qx/subclient.h"
