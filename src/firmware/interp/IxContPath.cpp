// Continuous-path tables.
#include "firmware/interp/IxContPath.h"

void Ix_FreeContPathTable(TIxContPathTable* pTable) { (void)pTable; }
