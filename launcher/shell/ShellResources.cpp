/*
 * Q_INIT_RESOURCE pulls in resource data that linking a static library may drop.
 */
#include "ShellResources.h"

#include <QtGlobal>

void InitShellResources() { Q_INIT_RESOURCE(shell); }
