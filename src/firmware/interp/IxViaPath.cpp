// Via paths.
#include "firmware/interp/IxViaPath.h"

#include "common/FwList.h"

void Ix_FreeViaPath(TIxViaPath* pItem) { FwFree(pItem); }
